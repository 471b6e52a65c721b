// The transport's unit check: VerifyAndStripTrailers over the split parts (in
// memory) of the file named by $ZN_TRANSPORT_BENCH_FILE, units of 16 KiB and
// parts of 1 MiB, as bench/transport.sh sets it against `md5sum` of the same
// file. The parts are made by the content server's own generator; each is
// copied into the work buffer untimed (the check strips it in place), then
// checked timed. Reports bytes of content per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "streaming/Transport.h"
#include "tools/content-server/SplitParts.h"

namespace {

constexpr int32_t kUnit = 16384;
constexpr int32_t kSplit = 1 << 20;

struct Source {
    int64_t bytes = 0;
    std::vector<std::string> parts;
};

const Source& LoadSource() {
    static const Source source = [] {
        Source s;
        const char* path = std::getenv("ZN_TRANSPORT_BENCH_FILE");
        if (!path)
            return s;
        std::ifstream in(path, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        s.bytes = static_cast<int64_t>(data.size());
        s.parts = zn::test::MakeSplitParts(data, kUnit, kSplit, false);
        return s;
    }();
    return source;
}

void BM_VerifyAndStripTrailers(benchmark::State& state) {
    const Source& source = LoadSource();
    if (source.parts.empty()) {
        state.SkipWithError("ZN_TRANSPORT_BENCH_FILE names no readable file");
        return;
    }
    std::string work;
    work.reserve(source.parts.front().size());
    for (auto _ : state) {
        std::chrono::duration<double> checking{0};
        for (const std::string& part : source.parts) {
            work.assign(part);
            const auto start = std::chrono::steady_clock::now();
            const bool ok = Corvanth::Streaming::Transport::VerifyAndStripTrailers(work, kUnit);
            checking += std::chrono::steady_clock::now() - start;
            if (!ok) {
                state.SkipWithError("a unit failed its check");
                return;
            }
            benchmark::DoNotOptimize(work.data());
        }
        state.SetIterationTime(checking.count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * source.bytes);
}
BENCHMARK(BM_VerifyAndStripTrailers)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
