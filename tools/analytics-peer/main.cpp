// analytics-peer [--port N] [--record FILE]: records the requests it gets on
// 127.0.0.1 and answers 204, until SIGINT or SIGTERM. The first line of
// standard output is the port it listens on; with --record, every request is
// appended to FILE as one JSON line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "tools/analytics-peer/AnalyticsPeer.h"
#include "tools/testsupport/PeerSupport.h"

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
    return zn::test::RunPeerUntilStopped("analytics-peer", [&] {
        auto peer = std::make_shared<zn::test::AnalyticsPeer>(port, record);
        std::printf("%d\n", peer->port());
        return std::function<void()>([peer] { peer->Stop(); });
    });
}
