// The header search and the table loader over any file: the input becomes an
// archive file on disk, which is opened with the first byte's choice of open
// flags (search on or off, first or last archive, extended tables, loading
// during the open), looked up and checked, and closed. Nothing may read outside
// what the file holds or what the tables say, whatever the bytes.
//
// Input: one byte of flags, then the file's bytes.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/ArchiveGlobals.h"
#include "archive/ArchiveOpen.h"
#include "archive/HashTable.h"
#include "archive/TableLoading.h"

namespace {

using namespace Corvanth::Dunvex;

constexpr std::uint32_t kFlagChoices[] = {kOpenNoSearch, kOpenLastArchive, kOpenExtendedTables,
                                          kOpenLoadTables};
constexpr const char* kNames[] = {"(listfile)", "(attributes)", "readme.txt", "data\\words.txt"};

const std::string& FilePath() {
    static const std::string path = [] {
        char folder[] = "/tmp/zn-open-fuzz-XXXXXX";
        const char* made = mkdtemp(folder);
        return std::string(made != nullptr ? made : "/tmp") + "/input.dvx";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::uint32_t flags = 0;
    for (std::size_t i = 0; i < sizeof kFlagChoices / sizeof kFlagChoices[0]; ++i)
        if (data[0] & (1u << i))
            flags |= kFlagChoices[i];
    std::FILE* out = std::fopen(FilePath().c_str(), "wb");
    if (out == nullptr)
        return 0;
    std::fwrite(data + 1, 1, size - 1, out);
    std::fclose(out);
    static const bool quiet = [] {
        SFileDisableRepair(true);
        // The loader's lines go to the stdio stream; the sanitizers and the
        // fuzzer write to descriptor 2 itself, which stays.
        if (std::FILE* sink = std::fopen("/dev/null", "w"))
            stderr = sink;
        return true;
    }();
    (void)quiet;
    ArchiveHandle handle = 0;
    if (!SFileOpenArchive(FilePath().c_str(), 0, flags, &handle))
        return 0;
    {
        ArchiveLock lock(handle);
        for (const char* name : kNames)
            GetFilePositionByName(lock.archive(), name);
        const std::uint32_t blocks = BlockEntryCount(lock.archive());
        for (std::uint32_t i = 0; i < blocks && i < 4096; ++i)
            GetBlockEntry(lock.archive(), i);
    }
    SFileVerifyArchive(handle);
    SFileCloseArchive(handle);
    return 0;
}
