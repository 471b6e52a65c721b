// nginx-peer [--root DIR]: runs nginx on 127.0.0.1 serving DIR (or an empty
// temporary folder) until SIGINT or SIGTERM. The first line of standard output is
// the port, the second the served folder.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tools/nginx-peer/NginxPeer.h"

int main(int argc, char** argv) {
    std::string root;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else {
            std::fprintf(stderr, "usage: nginx-peer [--root DIR]\n");
            return 2;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        zn::test::NginxPeer peer(root);
        std::printf("%d\n%s\n", peer.port(), peer.root().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
        peer.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nginx-peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
