// Streaming's download of one manifest file onto a cold root, as
// bench/streaming.sh runs it against aria2c and curl fetching the same file
// from the same content server. The manifest ($ZN_STREAMING_BENCH_MANIFEST)
// lists the file under the local name $ZN_STREAMING_BENCH_NAME; every
// iteration starts streaming on a new empty root, fetches the whole file one
// way, and stops. Only the fetch is timed. Reports bytes of content per second.
//   WholeRange: one MakeRangeLocal over the whole file;
//   UpdateLoop: the update handler's loop, per 16 KiB chunk IsRangeLocal then
//               MakeRangeLocal;
//   FourReaders: four threads, each reading its quarter with sequential 1 MiB ReadAt.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/StreamingSeam.h"
#include "core/file/File.h"
#include "streaming/Streaming.h"

namespace {

using namespace Corvanth;

constexpr uint32_t kUpdateOpenFlags = 0x1005;
constexpr uint64_t kLoopChunk = 16384;
constexpr uint64_t kReadSize = 1 << 20;

struct Run {
    std::string root;
    File::FileHandle* handle = nullptr;
    uint64_t size = 0;
};

// Streaming started on a new empty root with the file open; false when any step fails.
bool Begin(Run& run, benchmark::State& state) {
    const char* manifest = std::getenv("ZN_STREAMING_BENCH_MANIFEST");
    const char* name = std::getenv("ZN_STREAMING_BENCH_NAME");
    if (!manifest || !name) {
        state.SkipWithError("ZN_STREAMING_BENCH_MANIFEST and ZN_STREAMING_BENCH_NAME must be set");
        return false;
    }
    char pattern[] = "/tmp/zn-streaming-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("no temporary root");
        return false;
    }
    run.root = pattern;
    const std::string path = run.root + "/" + name;
    if (!Streaming::InitializeStreaming(manifest, run.root.c_str(), nullptr, nullptr) ||
        !Streaming::GetStreamedFileSize(path.c_str(), &run.size) ||
        !File::Open(path.c_str(), kUpdateOpenFlags, &run.handle)) {
        state.SkipWithError("streaming did not start or the file did not open");
        return false;
    }
    return true;
}

void End(Run& run) {
    if (run.handle)
        File::Close(run.handle);
    Streaming::ShutdownStreaming();
    std::error_code ignored;
    std::filesystem::remove_all(run.root, ignored);
}

template <typename Fetch>
void Measure(benchmark::State& state, Fetch fetch) {
    int64_t bytes = 0;
    for (auto _ : state) {
        Run run;
        if (!Begin(run, state)) {
            End(run);
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool ok = fetch(run);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        End(run);
        if (!ok) {
            state.SkipWithError("the fetch failed");
            return;
        }
        bytes += static_cast<int64_t>(run.size);
    }
    state.SetBytesProcessed(bytes);
}

void BM_WholeRange(benchmark::State& state) {
    Measure(state, [](Run& run) { return Streaming::MakeRangeLocal(run.handle, 0, run.size, nullptr, 0); });
}

void BM_UpdateLoop(benchmark::State& state) {
    Measure(state, [](Run& run) {
        for (uint64_t offset = 0; offset < run.size; offset += kLoopChunk) {
            const uint64_t length = std::min(kLoopChunk, run.size - offset);
            if (Dunvex::IsRangeLocal(run.handle, offset, length) == 1)
                continue;
            if (!Streaming::MakeRangeLocal(run.handle, offset, length, nullptr, 0))
                return false;
        }
        return true;
    });
}

void BM_FourReaders(benchmark::State& state) {
    Measure(state, [](Run& run) {
        constexpr int kReaders = 4;
        std::vector<int> failed(kReaders, 0);
        std::vector<std::thread> readers;
        const uint64_t quarter = (run.size + kReaders - 1) / kReaders;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&, r] {
                std::string buffer(kReadSize, '\0');
                const uint64_t end = std::min(run.size, quarter * (r + 1));
                for (uint64_t offset = quarter * r; offset < end; offset += kReadSize) {
                    uint32_t count = static_cast<uint32_t>(std::min(kReadSize, end - offset));
                    if (!File::ReadAt(run.handle, buffer.data(), offset, &count))
                        failed[r] = 1;
                }
            });
        }
        for (std::thread& t : readers)
            t.join();
        return std::count(failed.begin(), failed.end(), 1) == 0;
    });
}

BENCHMARK(BM_WholeRange)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourReaders)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
