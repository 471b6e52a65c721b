// SHA-1 of 16 KiB blocks held in memory, fed through SHA1::Update one block at
// a time: the same work `openssl speed -evp sha1 -bytes 16384` measures, so
// that bench/digest.sh can set the two side by side without file reading.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/util/SHA1.h"

namespace {

void BM_SHA1Blocks16K(benchmark::State& state) {
    std::vector<std::uint8_t> block(16384);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 131 + 7);
    Corvanth::Util::SHA1 context;
    Corvanth::Util::SHA1::Init(context);
    for (auto _ : state)
        Corvanth::Util::SHA1::Update(context, block.data(), block.size());
    std::uint8_t digest[20];
    Corvanth::Util::SHA1::Final(context, digest);
    benchmark::DoNotOptimize(digest);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_SHA1Blocks16K)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
