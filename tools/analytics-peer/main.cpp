// analytics-peer [--port N] [--record FILE]: records the requests it gets on
// 127.0.0.1 and answers 204, until SIGINT or SIGTERM. The first line of
// standard output is the port it listens on; with --record, every request is
// appended to FILE as one JSON line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tools/analytics-peer/AnalyticsPeer.h"

int main(int argc, char** argv) {
    int port = 0;
    std::string record;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
            record = argv[++i];
        } else {
            std::fprintf(stderr, "usage: analytics-peer [--port N] [--record FILE]\n");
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
        zn::test::AnalyticsPeer peer(port, record);
        std::printf("%d\n", peer.port());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
        peer.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "analytics-peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
