// Inflating 4 KiB zlib sectors: through System_SComp::Decompress (type byte,
// size rule, the per-thread arena) against a bare zlib inflate loop over the
// same compressed bytes, in the same run. Bytes per second count the expanded
// bytes. The sectors hold word salad, which zlib shrinks to about a third.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "archive/Compression.h"

namespace {

constexpr std::uint32_t kSectorBytes = 4096;
constexpr int kSectors = 256;

struct Sectors {
    std::vector<std::vector<std::uint8_t>> blocks;  // type byte, then the zlib stream
    std::vector<std::vector<std::uint8_t>> plain;
};

const Sectors& TheSectors() {
    static const Sectors sectors = [] {
        static const char* const kWords[] = {"archive", "sector", "table", "block", "hash",   "name",
                                             "file",    "offset", "size",  "key",   "cipher", "stream",
                                             "the",     "of",     "and",   "a",     "to",     "in"};
        std::mt19937 generator(18);
        Sectors s;
        for (int i = 0; i < kSectors; ++i) {
            std::string text;
            while (text.size() < kSectorBytes) {
                text += kWords[generator() % std::size(kWords)];
                text += (generator() % 9 == 0) ? ".\n" : " ";
                if (generator() % 7 == 0)
                    text += std::to_string(generator() % 100000);
            }
            std::vector<std::uint8_t> plain(text.begin(), text.begin() + kSectorBytes);
            std::vector<std::uint8_t> block(kSectorBytes);
            std::uint32_t length = kSectorBytes;
            bool noCheck = false;
            const std::uint16_t list[] = {System_SComp::kTypeZlib};
            if (!System_SComp::Compress(block.data(), &length, &noCheck, plain.data(), kSectorBytes, 1,
                                        list) ||
                length >= kSectorBytes || block[0] != System_SComp::kTypeZlib)
                std::abort();
            block.resize(length);
            s.blocks.push_back(block);
            s.plain.push_back(plain);
        }
        return s;
    }();
    return sectors;
}

void BM_DecompressDispatcher(benchmark::State& state) {
    const Sectors& s = TheSectors();
    std::vector<std::uint8_t> out(kSectorBytes);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& block = s.blocks[i++ % kSectors];
        std::uint32_t length = kSectorBytes;
        if (!System_SComp::Decompress(out.data(), &length, block.data(),
                                      static_cast<std::uint32_t>(block.size())) ||
            length != kSectorBytes) {
            state.SkipWithError("a sector did not decode");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSectorBytes);
}
BENCHMARK(BM_DecompressDispatcher)->UseRealTime();

void BM_InflateBare(benchmark::State& state) {
    const Sectors& s = TheSectors();
    std::vector<std::uint8_t> out(kSectorBytes);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& block = s.blocks[i++ % kSectors];
        z_stream z{};
        z.next_in = const_cast<Bytef*>(block.data() + 1);
        z.avail_in = static_cast<uInt>(block.size() - 1);
        z.next_out = out.data();
        z.avail_out = kSectorBytes;
        if (inflateInit(&z) != Z_OK || inflate(&z, Z_FINISH) != Z_STREAM_END || inflateEnd(&z) != Z_OK ||
            z.total_out != kSectorBytes) {
            state.SkipWithError("a sector did not inflate");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSectorBytes);
}
BENCHMARK(BM_InflateBare)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
