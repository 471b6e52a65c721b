// patch-peer [--port N] --build B --manifest URL [--script FILE] [--record FILE]
// Answers the patch service's version query (POST .../patch) on 127.0.0.1 with
// the Agent build B and the manifest URL, each attempt shaped by the script
// (tools/patch-peer/PatchPeer.h), and appends every request to the record file
// as one JSON line, until SIGINT or SIGTERM. The first line of standard output
// is the port it listens on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "tools/patch-peer/PatchPeer.h"
#include "tools/testsupport/PeerSupport.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: patch-peer [--port N] --build B --manifest URL [--script FILE] [--record FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zn::test::PatchPeerOptions options;
    bool haveBuild = false;
    bool haveManifest = false;
    std::string scriptFile;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
            options.port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--build") == 0 && hasValue) {
            options.build = argv[++i];
            haveBuild = true;
        } else if (std::strcmp(argv[i], "--manifest") == 0 && hasValue) {
            options.manifest = argv[++i];
            haveManifest = true;
        } else if (std::strcmp(argv[i], "--script") == 0 && hasValue) {
            scriptFile = argv[++i];
        } else if (std::strcmp(argv[i], "--record") == 0 && hasValue) {
            options.recordFile = argv[++i];
        } else {
            return Usage();
        }
    }
    if (!haveBuild || !haveManifest)
        return Usage();
    if (!scriptFile.empty()) {
        std::ifstream in(scriptFile, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "patch-peer: cannot read the script %s\n", scriptFile.c_str());
            return 2;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string bad;
        if (!zn::test::ParsePatchScript(text.str(), &options.script, &bad)) {
            std::fprintf(stderr, "patch-peer: unreadable script line: %s\n", bad.c_str());
            return 2;
        }
    }
    return zn::test::RunPeerUntilStopped("patch-peer", [&] {
        auto peer = std::make_shared<zn::test::PatchPeer>(options);
        std::printf("%d\n", peer->port());
        return std::function<void()>([peer] { peer->Stop(); });
    });
}
