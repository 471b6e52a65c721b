// Archive records with tables made in memory, for the archive tests: classic
// hash and block tables placed the way a writer places them, and an owner that
// puts the record into the handle table and closes it again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "archive/ArchiveGlobals.h"
#include "archive/HetBet.h"
#include "archive/ListfileNames.h"
#include "archive/NameHash.h"

namespace zn::archive_test {

using namespace Corvanth::Dunvex;

struct FileSpec {
    std::string name;
    std::uint16_t locale = 0;
    std::uint8_t platform = 0;
    std::uint64_t position = 0;
    std::uint64_t storedSize = 0;
    std::uint64_t fileSize = 0;
    std::uint32_t flags = kBlockExists;
};

inline DvxHashEntry EmptyHashEntry() {
    DvxHashEntry e;
    std::memset(&e, 0xFF, sizeof e);
    return e;
}

// Places `name` in the first free slot of its probe chain; returns the slot.
inline std::uint32_t PlaceName(std::vector<DvxHashEntry>& table, const char* name, std::uint16_t locale,
                               std::uint8_t platform, std::uint32_t block) {
    const std::uint32_t mask = static_cast<std::uint32_t>(table.size()) - 1;
    const std::uint32_t start = HashString(name, HashType::kTableIndex) & mask;
    std::uint32_t i = start;
    while (table[i].blockIndex < kHashSlotDeleted) {
        i = (i + 1) & mask;
        if (i == start) {
            ADD_FAILURE() << "the fixture's hash table is full";
            return i;
        }
    }
    table[i] = {
        HashString(name, HashType::kNameA), HashString(name, HashType::kNameB), locale, platform, 0, block};
    return i;
}

// A record with a classic hash table of `slots` entries and one block per file.
inline DvxArchive* MakeClassicArchive(const std::vector<FileSpec>& files, std::uint32_t slots,
                                      const char* name = "fixture.dvx") {
    DvxArchive* a = NewArchive(0);
    std::snprintf(a->name, sizeof a->name, "%s", name);
    a->hashes.assign(slots, EmptyHashEntry());
    for (std::uint32_t i = 0; i < files.size(); ++i) {
        const FileSpec& f = files[i];
        FileBlockEntry e{};
        e.position = f.position;
        e.storedSize = f.storedSize;
        e.fileSize = f.fileSize;
        e.flags = f.flags;
        a->blocks.push_back(e);
        PlaceName(a->hashes, f.name.c_str(), f.locale, f.platform, i);
    }
    a->header.hashEntryCount = slots;
    a->header.blockEntryCount = static_cast<std::uint32_t>(files.size());
    a->tablesLoaded = true;
    return a;
}

// The listfile text of the names, each ended by CR LF.
inline std::string ListfileOf(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names)
        text += n + "\r\n";
    return text;
}

// Puts a record into the handle table; closes it when it goes away.
class OpenArchive {
  public:
    explicit OpenArchive(DvxArchive* archive) : archive_(archive) {
        EXPECT_TRUE(AllocateArchiveHandle(GetArchiveGlobals(), archive));
        archive->openCount.fetch_add(1);
        handle_ = archive->handle;
    }
    ~OpenArchive() {
        if (handle_ != 0 && GetArchivePtr(handle_, false) == archive_)
            SFileCloseArchive(handle_);
    }
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;

    ArchiveHandle handle() const { return handle_; }
    DvxArchive* get() const { return archive_; }
    DvxArchive* operator->() const { return archive_; }

  private:
    DvxArchive* archive_;
    ArchiveHandle handle_ = 0;
};

}  // namespace zn::archive_test
