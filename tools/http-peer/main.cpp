// http-peer --root DIR [--port N]: serves the peer's routes on 127.0.0.1 until
// SIGINT or SIGTERM. The first line of standard output is the port it listens on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "tools/http-peer/HttpPeer.h"
#include "tools/testsupport/PeerSupport.h"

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
    return zn::test::RunPeerUntilStopped("http-peer", [&] {
        auto peer = std::make_shared<zn::test::HttpPeer>(root, port);
        std::printf("%d\n", peer->port());
        return std::function<void()>([peer] { peer->Stop(); });
    });
}
