// http-peer --root DIR [--port N]: serves the peer's routes on 127.0.0.1 until
// SIGINT or SIGTERM. The first line of standard output is the port it listens on.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tools/http-peer/HttpPeer.h"

int main(int argc, char** argv) {
    std::string root;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: http-peer --root DIR [--port N]\n");
            return 2;
        }
    }
    // Block the stop signals before any thread starts, so that sigwait gets them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        zn::test::HttpPeer peer(root, port);
        std::printf("%d\n", peer.port());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
        peer.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "http-peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
