// Draining the analytics request queue: 50 POSTs queued on an
// AnalyticsEventProcessor and sent by destroying it, against 50 sequential
// `curl` command-line POSTs of the same body to the same peer, in the same run.
// The peer (bench/analytics.sh starts it, $ZN_ANALYTICS_BENCH_URL names it)
// waits 100 ms before each answer, so both sides are bound by the peer; what
// the figures show is each side's cost on top of that. Prints the time of each
// (best of the rounds) and the ratio ours / curl.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "BootstrapperAnalytics/AnalyticsEventProcessor.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 50;
const std::string kBody =
    "{\"event\":\"bench\",\"step\":\"drain\",\"padding\":\"0123456789abcdef0123456789\"}";

std::string BenchURL() {
    const char* url = std::getenv("ZN_ANALYTICS_BENCH_URL");
    return url ? url : "";
}

double bestOursMs = std::numeric_limits<double>::max();
double bestCurlMs = std::numeric_limits<double>::max();

void BM_ProcessorDrain(benchmark::State& state) {
    const std::string url = BenchURL();
    for (auto _ : state) {
        std::atomic<int> answered{0};
        const auto start = Clock::now();
        {
            zta::analytics::AnalyticsEventProcessor processor;
            for (int i = 0; i < kRequests; ++i) {
                boost::shared_ptr<zta::analytics::http::Request> request =
                    processor.CreateRequest(url, zta::analytics::http::kMethodPost);
                request->SetBody(kBody.data(), static_cast<int>(kBody.size()));
                processor.Submit([request, &answered] {
                    request->Execute([&answered](boost::shared_ptr<zta::analytics::http::Response> response) {
                        if (response->GetResultCode() == 204)
                            ++answered;
                    });
                });
            }
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (answered != kRequests) {
            state.SkipWithError(("only " + std::to_string(answered.load()) + " answers of 204").c_str());
            return;
        }
        bestOursMs = std::min(bestOursMs, ms);
        state.SetIterationTime(ms / 1000);
    }
}

void BM_CurlSequential(benchmark::State& state) {
    const std::string url = BenchURL();
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kRequests; ++i) {
            const char* argv[] = {"curl",          "-s",          "-f",
                                  "--noproxy",     "*",           "-o",
                                  "/dev/null",     "-H",          "Content-Type: text/plain",
                                  "--data-binary", kBody.c_str(), url.c_str(),
                                  nullptr};
            pid_t pid = -1;
            if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
                state.SkipWithError("cannot start curl");
                return;
            }
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                state.SkipWithError("curl failed");
                return;
            }
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        bestCurlMs = std::min(bestCurlMs, ms);
        state.SetIterationTime(ms / 1000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (BenchURL().empty()) {
        std::fprintf(stderr, "analytics_bench: set ZN_ANALYTICS_BENCH_URL (bench/analytics.sh does)\n");
        return 2;
    }
    const char* roundsText = std::getenv("ZN_ANALYTICS_BENCH_ROUNDS");
    const int rounds = roundsText ? std::atoi(roundsText) : 2;
    // Interleaved, so that neither side alone meets a cold or a warm machine.
    for (int r = 0; r < rounds; ++r) {
        benchmark::RegisterBenchmark("processor_drain_50_posts", BM_ProcessorDrain)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("curl_50_sequential_posts", BM_CurlSequential)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (bestOursMs == std::numeric_limits<double>::max() || bestCurlMs == std::numeric_limits<double>::max())
        return 1;
    std::printf(
        "analytics: %d POSTs (peer adds 100 ms each) drained by the processor in %.0f ms, "
        "by sequential curl in %.0f ms, ratio %.3f\n",
        kRequests, bestOursMs, bestCurlMs, bestOursMs / bestCurlMs);
    return 0;
}
