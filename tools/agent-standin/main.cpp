// agent-standin: the stand-in Agent (AgentStandin.h) as a program.
//
// By hand (the demo):
//   agent-standin --app DIR/Agent.app [--scenario FILE] [--port N] [--record FILE]
// prints its port as the first line and serves until SIGINT or SIGTERM.
//
// As the Agent program, started without --app from inside an Agent.app (the
// client launches it with "--locale=...", "--session=..." and a switch
// argument): it finds its bundle from its own executable and reads its scenario
// from the bundle's Contents/Resources/scenario.json, never from the
// environment, which an elevation helper may have cleared. Beside the Agent.app
// it keeps the folder Agent.standin/ with
//   argv.jsonl       one line per start: pid, real uid, argv
//   requests.jsonl   one line per request
//   state.json       the state a later copy carries on from
// It waits "start_delay_ms" before listening, then writes the port file and
// serves; it ends after the farewell when "exit_on_farewell" says so, on
// SIGINT or SIGTERM, and always after "lifetime_ms" (10 minutes by default).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Bundle.h"
#include "tools/agent-standin/AgentStandin.h"
#include "tools/testsupport/PeerSupport.h"

namespace {

using Json = nlohmann::ordered_json;

Json ReadScenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    Json scenario = Json::parse(text.str(), nullptr, false);
    return scenario.is_object() ? scenario : Json::object();
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

int RunAsAgent(int argc, char** argv) {
    const std::string bundle = zn::platform::MainBundlePath();
    if (bundle.size() < 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) {
        std::fprintf(stderr, "agent-standin: not inside an Agent.app; use --app\n");
        return 2;
    }
    const Json scenario = ReadScenario(zn::platform::BundleResourcesPath(bundle) + "/scenario.json");
    const std::string folder = ParentOf(bundle) + "/Agent.standin";
    mkdir(folder.c_str(), 0777);

    zn::test::StandinOptions options;
    options.appPath = bundle;
    options.port = scenario.value("port", 0);
    options.stateFile = folder + "/state.json";
    options.recordFile = folder + "/requests.jsonl";
    options.scenario = scenario;
    Json args = Json::array();
    for (int i = 0; i < argc; ++i) {
        args.push_back(argv[i]);
        if (std::strncmp(argv[i], "--session=", 10) == 0)
            options.session = argv[i] + 10;
    }
    {
        std::ofstream out(folder + "/argv.jsonl", std::ios::app);
        out << Json{{"pid", getpid()}, {"uid", getuid()}, {"argv", args}}.dump() << "\n";
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        Clock::now() + std::chrono::milliseconds(scenario.value("lifetime_ms", 600000));
    // Waits for a stop signal until `until`; true when one came.
    auto stopSignal = [&](Clock::time_point until) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return false;
            const int64_t slice = std::min<int64_t>(left, 100);
            timespec wait{static_cast<time_t>(slice / 1000), static_cast<long>((slice % 1000) * 1000000)};
            if (sigtimedwait(&stop, nullptr, &wait) > 0)
                return true;
        }
    };
    if (stopSignal(Clock::now() + std::chrono::milliseconds(scenario.value("start_delay_ms", 0))))
        return 0;

    try {
        zn::test::AgentStandin agent(options);
        const bool exitOnFarewell = scenario.value("exit_on_farewell", false);
        for (;;) {
            const Clock::time_point slice = std::min(end, Clock::now() + std::chrono::milliseconds(100));
            if (stopSignal(slice))
                break;
            if (Clock::now() >= end)
                break;
            if (exitOnFarewell && agent.FarewellSeen())
                break;
        }
        agent.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "agent-standin: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    zn::test::StandinOptions options;
    bool byHand = false;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (std::strcmp(argv[i], "--app") == 0 && more) {
            options.appPath = argv[++i];
            byHand = true;
        } else if (std::strcmp(argv[i], "--scenario") == 0 && more) {
            options.scenario = ReadScenario(argv[++i]);
        } else if (std::strcmp(argv[i], "--port") == 0 && more) {
            options.port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--record") == 0 && more) {
            options.recordFile = argv[++i];
        }
    }
    if (!byHand)
        return RunAsAgent(argc, argv);
    return zn::test::RunPeerUntilStopped("agent-standin", [&] {
        auto agent = std::make_shared<zn::test::AgentStandin>(options);
        std::printf("%d\n", agent->port());
        return std::function<void()>([agent] { agent->Stop(); });
    });
}
