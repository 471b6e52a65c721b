// geoip-peer [--port N] [--region R] [--country C]
// Answers GET /geoip on 127.0.0.1 with 204 and the headers "X-Geoip-Region: R"
// and "X-Geoip-Country: C" (each only when given), until SIGINT or SIGTERM. The
// first line of standard output is the port it listens on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "tools/geoip-peer/GeoIpPeer.h"
#include "tools/testsupport/PeerSupport.h"

int main(int argc, char** argv) {
    int port = 0;
    std::string region;
    std::string country;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--region") == 0 && hasValue) {
            region = argv[++i];
        } else if (std::strcmp(argv[i], "--country") == 0 && hasValue) {
            country = argv[++i];
        } else {
            std::fprintf(stderr, "usage: geoip-peer [--port N] [--region R] [--country C]\n");
            return 2;
        }
    }
    return zn::test::RunPeerUntilStopped("geoip-peer", [&] {
        auto peer = std::make_shared<zn::test::GeoIpPeer>(zn::test::GeoIpAnswer::Of(region, country), port);
        std::printf("%d\n", peer->port());
        return std::function<void()>([peer] { peer->Stop(); });
    });
}
