// Reading every file of a large archive with MD5 blocks (about 200 MB of
// stored files behind 16 KiB MD5 blocks, written by tools/dunvex_tool.py)
// through the archive layer, each read validated block by block against the
// table behind the file, against `md5sum` over the same content bytes (the
// source files) in the same run. Bytes per second count the files' content
// bytes. Paths come from ZN_ARCHIVE_MD5_ARCHIVE and ZN_ARCHIVE_MD5_FILES
// (bench/archive_md5.sh sets them).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/FileOpen.h"
#include "archive/HashTable.h"
#include "archive/IOHandler.h"
#include "archive/Md5Block.h"
#include "archive/tests/support/BlockFiles.h"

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
};

const Opened& TheArchive() {
    static const Opened opened = [] {
        Opened o;
        if (!SFileOpenArchive(Path("ZN_ARCHIVE_MD5_ARCHIVE"), 0, kOpenLoadTables, &o.handle))
            return o;
        ArchiveLock lock(o.handle);
        o.blocks = BlockEntryCount(lock.archive());
        for (std::uint32_t i = 0; i < o.blocks; ++i)
            o.contentBytes += GetBlockEntry(lock.archive(), i).fileSize;
        return o;
    }();
    return opened;
}

void BM_ValidatedRead(benchmark::State& state) {
    const Opened& o = TheArchive();
    if (o.handle == 0) {
        state.SkipWithError("no archive (set ZN_ARCHIVE_MD5_ARCHIVE)");
        return;
    }
    std::vector<std::uint8_t> buffer;
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < o.blocks; ++i) {
            ArchiveLock lock(o.handle);
            const FileBlockEntry entry = GetBlockEntry(lock.archive(), i);
            if (!(entry.flags & kBlockExists))
                continue;
            HSFILE file =
                OpenArchivedFile("", o.handle, lock.archive(), entry, static_cast<std::int32_t>(i), 0);
            const bool validated = file != nullptr && file->record->ioHandler != nullptr &&
                                   Md5StateOf(file->record->ioHandler->backingRecord()) != nullptr;
            if (!validated || !zn::archive_test::ReadWhole(file, &buffer)) {
                state.SkipWithError("a file did not open with MD5 blocks or did not read");
                CloseHSFile(file);
                return;
            }
            benchmark::DoNotOptimize(buffer.data());
            CloseHSFile(file);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * o.contentBytes));
}
BENCHMARK(BM_ValidatedRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Md5sum(benchmark::State& state) {
    const Opened& o = TheArchive();
    const std::string command = std::string("md5sum '") + Path("ZN_ARCHIVE_MD5_FILES") + "'/* > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("md5sum failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * o.contentBytes));
}
BENCHMARK(BM_Md5sum)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
