// Probes of the local Agent per second: AsyncStatusCheck::ProbeOnce (a GET of
// "/agent" through DownloadURL, then reading the answer) against the stand-in
// Agent, and curl fetching the same URL the same number of times in one run
// (one process, one connection a request, as the stand-in closes each).
// Prints probes per second of each, best of the rounds, and the ratio
// ours / curl.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/AsyncStatusCheck.h"
#include "tools/agent-standin/AgentStandin.h"

// Times two ways of making the same batch of requests to one in-process HTTP server and compares
// their best rates. main builds a temporary directory tree, starts the server on it, writes curl's
// request list and creates the checker before any benchmark runs, since the benchmark functions
// receive only a State and find their inputs in the globals. Each successful round passes its
// seconds to Report, which keeps the highest rate in gBest, and main reads both slots at the end
// for the ratio.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProbes = 1000;

std::string gRoot, gUrl, gConfig;
std::unique_ptr<Agent::AsyncStatusCheck> gCheck;
double gBest[2] = {};  // ours, curl

// A batch of 1000 that took 0.5 s gives 2000 probes per second. The time goes to SetIterationTime
// because both benchmarks are registered with UseManualTime, and best only ever rises.
void Report(benchmark::State& state, double seconds, double* best) {
    state.SetIterationTime(seconds);
    const double rate = kProbes / seconds;
    state.counters["probes_per_s"] = rate;
    *best = std::max(*best, rate);
}

void BM_ProbeOnce(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kProbes; ++i) {
            if (!gCheck->ProbeOnce()) {
                state.SkipWithError("a probe failed");
                return;
            }
        }
        Report(state, std::chrono::duration<double>(Clock::now() - start).count(), &gBest[0]);
    }
}

void BM_Curl(benchmark::State& state) {
    for (auto _ : state) {
        // One curl process works through the whole batch from the config file, so its start is
        // paid once per round and not once per request.
        const char* argv[] = {"curl", "-s", "-f", "--noproxy", "*", "-K", gConfig.c_str(), nullptr};
        const auto start = Clock::now();
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("cannot start curl");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // Read after waitpid, so the figure covers curl's start, all its transfers and its exit.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        Report(state, seconds, &gBest[1]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char root[] = "/tmp/zn-probe-bench-XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 1;
    gRoot = root;
    const std::string family = gRoot + "/Apps/Zentrove";
    std::filesystem::create_directories(family + "/Agent/Agent.app");
    int code = 0;
    {
        zn::test::StandinOptions options;
        options.appPath = family + "/Agent/Agent.app";
        zn::test::AgentStandin agent(options);
        gUrl = "http://127.0.0.1:" + std::to_string(agent.port()) + "/agent";
        gConfig = gRoot + "/curl.config";
        {
            std::ofstream config(gConfig);
            // curl pairs outputs with URLs in order, so each url entry needs its own output entry;
            // without one, that body would go to stdout.
            for (int i = 0; i < kProbes; ++i)
                config << "url = \"" << gUrl << "\"\noutput = \"/dev/null\"\nheader = \"PID: 1\"\n";
        }
        gCheck = Agent::AsyncStatusCheck::Create("emberwild", family + "/Setup.app", "enUS", "", "default");
        benchmark::Initialize(&argc, argv);
        // A single iteration is already a full batch, and the three repetitions give gBest three
        // rounds to choose from.
        benchmark::RegisterBenchmark("probe_once_x1000", BM_ProbeOnce)
            ->Iterations(1)
            ->Repetitions(3)
            ->UseManualTime();
        benchmark::RegisterBenchmark("curl_x1000", BM_Curl)->Iterations(1)->Repetitions(3)->UseManualTime();
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        // The checker is dropped while the server is still running, and not left to the
        // destruction of globals after main.
        gCheck.reset();
        agent.Stop();
        // A slot stays 0 when its side was skipped or filtered out, so this test guards the
        // division and also turns such a run into exit code 1.
        if (gBest[0] > 0 && gBest[1] > 0) {
            std::printf("agent probe: ProbeOnce %.0f probes/s, curl %.0f probes/s, ratio %.3f\n", gBest[0],
                        gBest[1], gBest[0] / gBest[1]);
        } else {
            code = 1;
        }
    }
    // The inner block has ended by now, so the server is destroyed before the directory it was
    // given disappears.
    std::filesystem::remove_all(gRoot);
    return code;
}
