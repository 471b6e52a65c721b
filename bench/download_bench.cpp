// An asynchronous download of one large file through DownloadURL against
// `curl -o /dev/null` of the same URL, in the same run. The URL comes from
// $ZN_DOWNLOAD_BENCH_URL (bench/download.sh starts nginx and sets it). Prints
// MB/s (10^6 bytes) of each, best of the runs, and the ratio ours / curl.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/net/DownloadURL.h"

// Passed to posix_spawnp, so curl runs with the same environment as this process.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// An unset variable gives an empty string, which main answers with exit code 2 before it registers
// a benchmark.
std::string BenchURL() {
    const char* url = std::getenv("ZN_DOWNLOAD_BENCH_URL");
    return url ? url : "";
}

// Globals, because each round is a benchmark of its own and main prints the best figures after the
// last one.
double bestOurs = 0, bestCurl = 0;  // MB/s

// Counts the body bytes and drops them. Each download needs a fresh object, since bytes and result
// are not reset, and the object must live until Await returns.
class Counting : public Corvanth::URL::DownloadCallback {
  public:
    bool WantsBody() override { return true; }
    void OnStatusCode(int) override {}
    unsigned TimeoutMs() override { return 30000; }
    bool IsSynchronous() override { return false; }
    void WaitForCompletion() override {}
    bool OnData(const char*, int length) override {
        bytes += length;
        return true;
    }
    void OnComplete(int result) override {
        std::lock_guard lock(mu);
        this->result = result;
        // Notified with the lock held, so Await cannot return and let the object be destroyed
        // between the store and this call.
        cv.notify_all();
    }
    void Await() {
        std::unique_lock lock(mu);
        // The predicate also covers a download that finished before Await was called. The value -1
        // stands for still running.
        cv.wait(lock, [&] { return result != -1; });
    }

    // Needs no atomic: OnComplete's lock, taken after the last OnData, orders these writes before
    // Await's return.
    int64_t bytes = 0;  // written on the download thread, read after Await
    int result = -1;
    std::mutex mu;
    std::condition_variable cv;
};

void BM_DownloadURLAsync(benchmark::State& state) {
    const std::string url = BenchURL();
    int64_t total = 0;
    for (auto _ : state) {
        Counting cb;
        // The clock starts before the request, so connection setup counts, just as process start
        // counts for curl.
        const auto start = Clock::now();
        if (!Corvanth::URL::DownloadURL(url.c_str(), &cb)) {
            state.SkipWithError("DownloadURL refused the request");
            return;
        }
        cb.Await();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (cb.result != 0) {
            state.SkipWithError(("download failed with " + std::to_string(cb.result)).c_str());
            return;
        }
        total += cb.bytes;
        // Decimal megabytes: 1073741824 bytes in 0.5 s give about 2147.5 MB/s.
        bestOurs = std::max(bestOurs, cb.bytes / seconds / 1e6);
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(total);
}

void BM_CurlToDevNull(benchmark::State& state) {
    const std::string url = BenchURL();
    for (auto _ : state) {
        // With -f an HTTP error becomes a nonzero exit instead of a quick download of an error
        // page, and --noproxy "*" keeps proxy settings in the environment from rerouting the
        // request.
        const char* argv[] = {"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", url.c_str(), nullptr};
        const auto start = Clock::now();
        pid_t pid = -1;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("cannot start curl");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        // Curl's bytes are not counted here; they come from the registered argument, so
        // ZN_DOWNLOAD_BENCH_BYTES has to match the size of the served file.
        const double bytes = static_cast<double>(state.range(0));
        bestCurl = std::max(bestCurl, bytes / seconds / 1e6);
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
    if (BenchURL().empty()) {
        std::fprintf(stderr, "download_bench: set ZN_DOWNLOAD_BENCH_URL (bench/download.sh does)\n");
        return 2;
    }
    const char* sizeText = std::getenv("ZN_DOWNLOAD_BENCH_BYTES");
    const int64_t size = sizeText ? std::atoll(sizeText) : (int64_t{1} << 30);
    const int rounds =
        std::getenv("ZN_DOWNLOAD_BENCH_ROUNDS") ? std::atoi(std::getenv("ZN_DOWNLOAD_BENCH_ROUNDS")) : 3;
    // Interleaved runs of each, so that neither profits alone from a warm start.
    for (int r = 0; r < rounds; ++r) {
        // Iterations(1) makes one registration one download, and UseManualTime takes the seconds
        // given to SetIterationTime.
        benchmark::RegisterBenchmark("DownloadURL_async", BM_DownloadURLAsync)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("curl_o_dev_null", BM_CurlToDevNull)
            ->Arg(size)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // bestCurl stays 0 when no curl run succeeded, and the ratio is then printed as 0 instead of
    // dividing by zero.
    std::printf("download: DownloadURL async %.1f MB/s, curl -o /dev/null %.1f MB/s, ratio %.3f\n", bestOurs,
                bestCurl, bestCurl > 0 ? bestOurs / bestCurl : 0.0);
    return 0;
}
