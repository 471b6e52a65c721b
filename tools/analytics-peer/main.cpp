// analytics-peer [--port N] [--record FILE] [--delay-ms MS]
//                [--answer-body TEXT | --never-answer]
// Records the requests it gets on 127.0.0.1 and answers 204, until SIGINT or
// SIGTERM. The first line of standard output is the port it listens on; with
// --record, every request is appended to FILE as one JSON line. --delay-ms waits
// before each answer, --answer-body answers 200 with TEXT, and --never-answer
// records each request and holds its connection without answering.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "tools/analytics-peer/AnalyticsPeer.h"
#include "tools/testsupport/PeerSupport.h"

int main(int argc, char** argv) {
    zn::test::AnalyticsPeerOptions options;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
            options.port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--record") == 0 && hasValue) {
            options.recordFile = argv[++i];
        } else if (std::strcmp(argv[i], "--delay-ms") == 0 && hasValue) {
            options.answerDelayMs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--answer-body") == 0 && hasValue) {
            options.answer = zn::test::AnalyticsPeerOptions::Answer::kOkWithBody;
            options.body = argv[++i];
        } else if (std::strcmp(argv[i], "--never-answer") == 0) {
            options.answer = zn::test::AnalyticsPeerOptions::Answer::kNever;
        } else {
            std::fprintf(stderr,
                         "usage: analytics-peer [--port N] [--record FILE] [--delay-ms MS]\n"
                         "                      [--answer-body TEXT | --never-answer]\n");
            return 2;
        }
    }
    return zn::test::RunPeerUntilStopped("analytics-peer", [&] {
        auto peer = std::make_shared<zn::test::AnalyticsPeer>(options);
        std::printf("%d\n", peer->port());
        return std::function<void()>([peer] { peer->Stop(); });
    });
}
