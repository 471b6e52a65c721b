// Inflating 4 KiB zlib sectors: through System_SComp::Decompress (type byte,
// size rule, the per-thread arena) against a bare zlib inflate loop over the
// same compressed bytes, in the same run. Bytes per second count the expanded
// bytes. The sectors hold word salad, which zlib shrinks to about a third.
//
// Exploding one implode stream of a few MiB (plain literals, 4096-byte window;
// written by tools/dunvex_tool.py, its path and its source's path in
// ZN_ARCHIVE_IMPLODE_STREAM and ZN_ARCHIVE_IMPLODE_SOURCE) with our decoder
// against libdynamite's over the same bytes. libdynamite reads no coded
// literals, hence the plain form.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archive/Compression.h"
#include "archive/Implode.h"

extern "C" {
#include <libdynamite.h>
}

namespace {

// Measures two decoders, each beside a reference decoder fed with the same input. The inputs are
// function-local statics, built or read on first use and then shared by both benchmarks of a pair,
// which fetch them before their timed loops. Every decode is checked for success and exact length
// inside the loop, and a failure marks the benchmark as skipped with an error. The explode pair
// also compares the decoded bytes with the source once the loop is over.
constexpr std::uint32_t kSectorBytes = 4096;
constexpr int kSectors = 256;

// The two vectors run in parallel: plain[i] holds the 4096 bytes that blocks[i] was compressed
// from.
struct Sectors {
    std::vector<std::vector<std::uint8_t>> blocks;  // type byte, then the zlib stream
    std::vector<std::vector<std::uint8_t>> plain;
};

// The fixed seed makes the generator yield the same sequence each time, so separate runs compress
// the same text. The lambda runs once, on the first call.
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
            // The loop above stops at or past 4096 characters, usually in the middle of a word, so
            // the text is cut to exactly one sector.
            std::vector<std::uint8_t> plain(text.begin(), text.begin() + kSectorBytes);
            std::vector<std::uint8_t> block(kSectorBytes);
            std::uint32_t length = kSectorBytes;
            bool noCheck = false;
            const std::uint16_t list[] = {System_SComp::kTypeZlib};
            // The length goes in as the room in block and comes back as the size used. A result
            // that is not smaller than the sector, or that carries another type byte, aborts the
            // program, because BM_InflateBare drops the first byte and hands the rest straight to
            // zlib.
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
        // The index wraps after 256 sectors, so iteration 256 decodes block 0 again and the cost
        // is averaged over differing texts.
        const auto& block = s.blocks[i++ % kSectors];
        // Decompress takes the output room through this variable and leaves the decoded size in
        // it, so it is set afresh for each sector.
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

// Walks the sectors in the same order as BM_DecompressDispatcher, but sets up and tears down a
// zlib stream for every one of them.
void BM_InflateBare(benchmark::State& state) {
    const Sectors& s = TheSectors();
    std::vector<std::uint8_t> out(kSectorBytes);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& block = s.blocks[i++ % kSectors];
        z_stream z{};
        // Skips the type byte, which is not part of the zlib stream. The cast is there because
        // next_in is a pointer to non-const by default, though inflate does not write to its
        // input.
        z.next_in = const_cast<Bytef*>(block.data() + 1);
        z.avail_in = static_cast<uInt>(block.size() - 1);
        z.next_out = out.data();
        z.avail_out = kSectorBytes;
        // All the input and all the output room are given at once, so a single call with Z_FINISH
        // must reach Z_STREAM_END; Z_OK from it would mean the stream had not ended.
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

struct ImplodeCase {
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> source;
};

// An unset variable, a file that cannot be opened and an empty file all give an empty vector,
// which is the one condition the callers test.
std::vector<std::uint8_t> ReadWhole(const char* variable) {
    const char* path = std::getenv(variable);
    if (!path)
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const ImplodeCase& TheImplodeCase() {
    static const ImplodeCase c = {ReadWhole("ZN_ARCHIVE_IMPLODE_STREAM"),
                                  ReadWhole("ZN_ARCHIVE_IMPLODE_SOURCE")};
    return c;
}

void BM_ExplodeOurs(benchmark::State& state) {
    const ImplodeCase& c = TheImplodeCase();
    if (c.stream.empty() || c.source.empty()) {
        state.SkipWithError("ZN_ARCHIVE_IMPLODE_STREAM and ZN_ARCHIVE_IMPLODE_SOURCE name no files");
        return;
    }
    // Sized to the source exactly, so the produced count can be checked against out.size() in each
    // round.
    std::vector<std::uint8_t> out(c.source.size());
    for (auto _ : state) {
        std::uint32_t produced = 0;
        if (System_SComp::Explode(out.data(), static_cast<std::uint32_t>(out.size()), &produced,
                                  c.stream.data(),
                                  static_cast<std::uint32_t>(c.stream.size())) != System_SComp::kImplodeOk ||
            produced != out.size()) {
            state.SkipWithError("the stream did not explode");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Compared once, outside the timed loop. Each iteration decodes the same stream into the same
    // buffer, so the last result is the one examined.
    if (out != c.source)
        state.SkipWithError("the stream exploded to other bytes");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.source.size()));
}
BENCHMARK(BM_ExplodeOurs)->UseRealTime();

// A read cursor and a write cursor over memory, handed to both callbacks as their cookie. The
// buffers belong to the caller.
struct PeerExploding {
    const std::uint8_t* in;
    std::size_t inLeft;
    std::uint8_t* out;
    std::size_t outLeft;
};

// Hands over what is left when less than the requested size remains: with 10 bytes left and 4096
// asked for, it returns 10, and the next call returns 0 for the end of input.
size_t PeerRead(void* buffer, size_t size, void* cookie) {
    auto* e = static_cast<PeerExploding*>(cookie);
    const std::size_t n = size < e->inLeft ? size : e->inLeft;
    std::memcpy(buffer, e->in, n);
    e->in += n;
    e->inLeft -= n;
    return n;
}

// Takes a chunk whole or not at all. One larger than the room left is refused with 0 before
// anything is copied, so out is never overrun.
size_t PeerWrite(void* buffer, size_t size, void* cookie) {
    auto* e = static_cast<PeerExploding*>(cookie);
    if (size > e->outLeft)
        return 0;
    std::memcpy(e->out, buffer, size);
    e->out += size;
    e->outLeft -= size;
    return size;
}

void BM_ExplodeDynamite(benchmark::State& state) {
    const ImplodeCase& c = TheImplodeCase();
    if (c.stream.empty() || c.source.empty()) {
        state.SkipWithError("ZN_ARCHIVE_IMPLODE_STREAM and ZN_ARCHIVE_IMPLODE_SOURCE name no files");
        return;
    }
    std::vector<std::uint8_t> out(c.source.size());
    for (auto _ : state) {
        // Rebuilt for every iteration, since the callbacks move its pointers and counts forward. A
        // nonzero outLeft afterwards means the output came out shorter than the source.
        PeerExploding e = {c.stream.data(), c.stream.size(), out.data(), out.size()};
        if (dynamite_explode(PeerRead, PeerWrite, &e) != DYNAMITE_SUCCESS || e.outLeft != 0) {
            state.SkipWithError("the peer did not explode the stream");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (out != c.source)
        state.SkipWithError("the peer exploded the stream to other bytes");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.source.size()));
}
BENCHMARK(BM_ExplodeDynamite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
