// Reading every file of a large archive (about 200 MB of mixed files in 4 KiB
// zlib sectors, written by tools/dunvex_tool.py) to memory through the archive
// layer and the sector reader, against two peers in the same run: `unzip -p`
// of a deflate zip of the same files to /dev/null, and a bare zlib inflate
// loop over the archive's stored sector bytes (read into memory beforehand,
// so the loop measures inflating alone). Bytes per second count the files'
// content bytes. Paths come from ZN_ARCHIVE_READ_ARCHIVE and ZN_ARCHIVE_READ_ZIP
// (bench/archive_read.sh sets them).
//
// Extraction onto disk the way the setup program's extractor does it
// (enumerate with flags 7, load each file whole, create it as a loose file
// with flags 3, write it) into a fresh folder below ZN_ARCHIVE_READ_OUT
// each round, against `unzip -o -q -d` of the zip into a fresh folder.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/HashTable.h"
#include "archive/tests/support/BlockFiles.h"
#include "archive/tests/support/Extraction.h"

namespace {

using namespace Corvanth::Dunvex;

const char* Path(const char* variable) {
    const char* path = std::getenv(variable);
    return path != nullptr ? path : "";
}

struct Opened {
    ArchiveHandle handle = 0;
    std::uint32_t blocks = 0;
    std::uint64_t contentBytes = 0;
    std::uint32_t sectorSize = 0;
    // Each sector's stored block and its expanded length, for the bare loop.
    std::vector<std::vector<std::uint8_t>> sectors;
    std::vector<std::uint32_t> expanded;
};

const Opened& TheArchive() {
    static const Opened opened = [] {
        Opened o;
        if (!SFileOpenArchive(Path("ZN_ARCHIVE_READ_ARCHIVE"), 0, 0, &o.handle))
            return o;
        ArchiveLock lock(o.handle);
        InitializeTables(lock.archive());
        o.blocks = BlockEntryCount(lock.archive());
        o.sectorSize = lock.archive()->sectorSize;
        for (std::uint32_t i = 0; i < o.blocks; ++i) {
            const FileBlockEntry e = GetBlockEntry(lock.archive(), i);
            o.contentBytes += e.fileSize;
            if (!(e.flags & kBlockCompressed) || (e.flags & kBlockSingleUnit) || e.fileSize == 0)
                continue;
            HSFILE raw = zn::archive_test::OpenBlockEntry(lock.archive(), e, static_cast<std::int32_t>(i), "",
                                                          System_Dunvex::kRequestDeltaRaw);
            std::vector<std::uint8_t> stored(e.storedSize);
            std::uint32_t got = 0;
            zn::archive_test::ReadAt(raw, stored.data(), 0, static_cast<std::uint32_t>(e.storedSize), &got);
            CloseHSFile(raw);
            const std::uint64_t n = (e.fileSize - 1) / o.sectorSize + 1;
            std::vector<std::uint32_t> table(n + 1);
            std::memcpy(table.data(), stored.data(), table.size() * 4);
            for (std::uint64_t s = 0; s < n; ++s) {
                o.sectors.emplace_back(stored.begin() + table[s], stored.begin() + table[s + 1]);
                const std::uint64_t end = std::min<std::uint64_t>((s + 1) * o.sectorSize, e.fileSize);
                o.expanded.push_back(static_cast<std::uint32_t>(end - s * o.sectorSize));
            }
        }
        return o;
    }();
    return opened;
}

void BM_ReadThroughHandlers(benchmark::State& state) {
    const Opened& o = TheArchive();
    if (o.handle == 0) {
        state.SkipWithError("no archive (set ZN_ARCHIVE_READ_ARCHIVE)");
        return;
    }
    std::vector<std::uint8_t> buffer;
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < o.blocks; ++i) {
            HSFILE file = zn::archive_test::OpenBlock(o.handle, i, "");
            if (file == nullptr || !zn::archive_test::ReadWhole(file, &buffer)) {
                state.SkipWithError("a file did not read");
                CloseHSFile(file);
                return;
            }
            benchmark::DoNotOptimize(buffer.data());
            CloseHSFile(file);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * o.contentBytes));
}
BENCHMARK(BM_ReadThroughHandlers)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UnzipToNull(benchmark::State& state) {
    const Opened& o = TheArchive();
    const std::string command = std::string("unzip -p '") + Path("ZN_ARCHIVE_READ_ZIP") + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("unzip failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * o.contentBytes));
}
BENCHMARK(BM_UnzipToNull)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InflateBare(benchmark::State& state) {
    const Opened& o = TheArchive();
    std::vector<std::uint8_t> out(o.sectorSize);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (std::size_t s = 0; s < o.sectors.size(); ++s) {
            const std::vector<std::uint8_t>& block = o.sectors[s];
            if (block.size() == o.expanded[s]) {
                std::memcpy(out.data(), block.data(), block.size());  // stored as is
            } else {
                uLongf length = o.expanded[s];
                // Byte 0 names the codec; the zlib stream follows.
                uncompress(out.data(), &length, block.data() + 1, block.size() - 1);
            }
            bytes += o.expanded[s];
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_InflateBare)->UseRealTime()->Unit(benchmark::kMillisecond);

// A fresh, absent folder for each round; the last one is removed untimed.
class FreshFolder {
  public:
    std::string Next(benchmark::State& state) {
        state.PauseTiming();
        Remove();
        current_ = std::string(Path("ZN_ARCHIVE_READ_OUT")) + "/round" + std::to_string(round_++);
        state.ResumeTiming();
        return current_;
    }
    ~FreshFolder() { Remove(); }

  private:
    void Remove() {
        if (!current_.empty() && std::system(("rm -rf '" + current_ + "'").c_str()) != 0)
            current_.clear();
    }
    std::string current_;
    int round_ = 0;
};

void BM_ExtractToDisk(benchmark::State& state) {
    const Opened& o = TheArchive();
    if (o.handle == 0 || *Path("ZN_ARCHIVE_READ_OUT") == '\0') {
        state.SkipWithError("no archive or folder (set ZN_ARCHIVE_READ_ARCHIVE and ZN_ARCHIVE_READ_OUT)");
        return;
    }
    FreshFolder folder;
    for (auto _ : state) {
        const std::string out = folder.Next(state);
        int files = 0;
        if (!zn::archive_test::ExtractAll(o.handle, out, &files)) {
            state.SkipWithError("a file did not extract");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * o.contentBytes));
}
BENCHMARK(BM_ExtractToDisk)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UnzipToFolder(benchmark::State& state) {
    const Opened& o = TheArchive();
    FreshFolder folder;
    for (auto _ : state) {
        const std::string out = folder.Next(state);
        const std::string command =
            std::string("unzip -o -q -d '") + out + "' '" + Path("ZN_ARCHIVE_READ_ZIP") + "'";
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("unzip failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * o.contentBytes));
}
BENCHMARK(BM_UnzipToFolder)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
