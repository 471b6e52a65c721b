// nginx-peer [--root DIR]: runs nginx on 127.0.0.1 serving DIR (or an empty
// temporary folder) until SIGINT or SIGTERM. The first line of standard output is
// the port, the second the served folder.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "tools/nginx-peer/NginxPeer.h"
#include "tools/testsupport/PeerSupport.h"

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
    return zn::test::RunPeerUntilStopped("nginx-peer", [&] {
        auto peer = std::make_shared<zn::test::NginxPeer>(root);
        std::printf("%d\n%s\n", peer->port(), peer->root().c_str());
        return std::function<void()>([peer] { peer->Stop(); });
    });
}
