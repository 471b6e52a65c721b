// Name lookup in the classic hash table, the block-entry accessors over the
// classic vector and over a BET, and rebuilding the hash table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/HashTable.h"
#include "archive/tests/ArchiveFixtures.h"

namespace {

using namespace Corvanth::Dunvex;
using namespace zn::archive_test;

// A table where every entry of the cases sits in the chain that starts at the
// name's own slot, in the order given.
struct ChainEntry {
    // kOther and kDeleted entries ignore the locale and platform below. Only kName writes them
    // into its slot.
    enum Kind { kName, kOther, kDeleted, kEmpty } kind;
    std::uint16_t locale = 0;
    std::uint8_t platform = 0;
};

struct LookupCase {
    const char* what;
    std::vector<ChainEntry> chain;
    std::uint16_t locale;
    std::uint8_t platform;
    // Handed to FindHashIndex as its third argument. With it off, a neutral entry no longer stands
    // in for an exact one, as the second case shows.
    bool fallback;
    int expected;  // position in the chain, or -1
};

TEST(ClassicLookup, LocaleAndPlatformFallbackAndChainEnds) {
    using K = ChainEntry;
    // Zero is the neutral locale and platform. With fallback, an entry qualifies when each of its
    // two values is either the wanted one or zero. For 0x409 on platform 2, the chain {0x409, 0},
    // {0, 2} holds two half matches and the later one, at position 1, is returned. An exact match
    // wins wherever it stands among them.
    const LookupCase cases[] = {
        {"neutral entry found for any locale", {{K::kName, 0, 0}}, 0x409, 2, true, 0},
        {"neutral entry not found without fallback", {{K::kName, 0, 0}}, 0x409, 2, false, -1},
        {"exact match wins over a neutral one", {{K::kName, 0, 0}, {K::kName, 0x409, 2}}, 0x409, 2, true, 1},
        {"exact match returns at once", {{K::kName, 0x409, 2}, {K::kName, 0, 0}}, 0x409, 2, true, 0},
        {"later fallback replaces an earlier one",
         {{K::kName, 0x409, 0}, {K::kName, 0, 2}},
         0x409,
         2,
         true,
         1},
        {"other locale is no candidate", {{K::kName, 0x407, 0}}, 0x409, 0, true, -1},
        {"other platform is no candidate", {{K::kName, 0, 3}}, 0, 2, true, -1},
        {"deleted entry does not end the chain", {{K::kDeleted}, {K::kOther}, {K::kName}}, 0, 0, true, 2},
        {"empty entry ends the chain", {{K::kOther}, {K::kEmpty}, {K::kName}}, 0, 0, true, -1},
        {"empty start slot ends at once", {{K::kEmpty}, {K::kName}}, 0, 0, true, -1},
        {"deleted entry of the name is skipped", {{K::kDeleted}, {K::kName, 0x409, 0}}, 0x409, 0, true, 1},
    };
    const char* name = "Data\\Text\\Strings.bin";
    // Must be a power of two, since slots - 1 is the mask for both the start slot and the wrap.
    const std::uint32_t slots = 16;
    for (const LookupCase& c : cases) {
        DvxArchive* a = MakeClassicArchive({}, slots);
        // The live entries below store their chain position, at most 2, as their block index, so
        // eight blocks keep each of them in range.
        a->blocks.resize(8);
        a->locale = c.locale;
        a->platform = c.platform;
        const std::uint32_t start = HashString(name, HashType::kTableIndex) & (slots - 1);
        const std::uint32_t nameA = HashString(name, HashType::kNameA);
        const std::uint32_t nameB = HashString(name, HashType::kNameB);
        for (std::size_t i = 0; i < c.chain.size(); ++i) {
            // The chain wraps at the end of the table: with a start slot of 15, position 1 lands
            // in slot 0.
            DvxHashEntry& e = a->hashes[(start + i) & (slots - 1)];
            const ChainEntry& ce = c.chain[i];
            switch (ce.kind) {
                case K::kName:
                    e = {nameA, nameB, ce.locale, ce.platform, 0, static_cast<std::uint32_t>(i)};
                    break;
                case K::kOther:
                    // One flipped bit in the first hash, with the second left equal, means that a
                    // lookup comparing only the second hash would wrongly stop here.
                    e = {nameA ^ 1, nameB, 0, 0, 0, static_cast<std::uint32_t>(i)};
                    break;
                case K::kDeleted:
                    // The deleted entry keeps both hashes of the name, so the block index alone
                    // tells it from a live match.
                    e = {nameA, nameB, 0, 0, 0, kHashSlotDeleted};
                    break;
                case K::kEmpty:
                    e = EmptyHashEntry();
                    break;
            }
        }
        const std::int64_t found = FindHashIndex(a, name, c.fallback);
        // FindHashIndex returns a slot of the table, not a position in the chain, so the expected
        // position is wrapped in the same way as the entries were placed.
        const std::int64_t expected =
            c.expected < 0 ? std::int64_t{-1} : std::int64_t{(start + c.expected) & (slots - 1)};
        EXPECT_EQ(found, expected) << c.what;
        FreeArchive(a);
    }
}

// With no empty slot to end the chain, the probe has to notice that it is back at its start slot.
// Otherwise this test would hang rather than fail.
TEST(ClassicLookup, FullTableWithoutTheNameStopsAtTheStart) {
    DvxArchive* a = MakeClassicArchive({}, 4);
    for (DvxHashEntry& e : a->hashes)
        e = {1, 2, 0, 0, 0, 0};
    // Makes block index 0, which all four entries carry, a valid one.
    a->blocks.resize(1);
    EXPECT_EQ(FindHashIndex(a, "missing", true), -1);
    FreeArchive(a);
}

TEST(ClassicLookup, PositionByName) {
    DvxArchive* a = MakeClassicArchive({{"one", 0, 0, 0x200}, {"two", 0, 0, 0x1234567890ull}}, 8);
    EXPECT_EQ(GetFilePositionByName(a, "ONE"), 0x200u);
    EXPECT_EQ(GetFilePositionByName(a, "two"), 0x1234567890ull);
    // A missing name yields the largest signed 64-bit value, the same result that the reset test
    // below compares with kPositionNotFound.
    EXPECT_EQ(GetFilePositionByName(a, "three"), 0x7FFFFFFFFFFFFFFFull);
    // Without a classic table the HET answers.
    BuildBetTable(a, false);
    // The length of 10 counts both CR LF pairs, five bytes for each name, and leaves out the
    // terminating zero.
    ASSERT_TRUE(BuildHetTable(a, "one\r\ntwo\r\n", 10, true));
    EXPECT_TRUE(a->hashes.empty());
    EXPECT_EQ(GetFilePositionByName(a, "two"), 0x1234567890ull);
    EXPECT_EQ(GetFilePositionByName(a, "three"), 0x7FFFFFFFFFFFFFFFull);
    FreeArchive(a);
}

TEST(BlockEntryColumns, BetColumnsFollowTheOpenFlags) {
    struct Case {
        std::uint32_t openFlags;
        bool crc;
        bool md5;
        bool time;
        bool delta;
        bool mark;
    };
    const Case cases[] = {
        {0, false, false, false, false, false},
        {kOpenKeepCrc, true, false, false, false, false},
        {kOpenKeepMd5 | kOpenKeepTime, false, true, true, false, false},
        {kOpenKeepDelta | kOpenKeepSignatureMark, false, false, false, true, true},
        {kOpenKeepCrc | kOpenKeepMd5 | kOpenKeepTime | kOpenKeepDelta | kOpenKeepSignatureMark, true, true,
         true, true, true},
    };
    const std::uint8_t md5[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const Case& c : cases) {
        std::vector<FileSpec> files;
        // Eleven entries make the delta column two bytes long. Every field follows from the index,
        // so entry 9 must read back position 0x900, stored size 19 and file size 29.
        for (int i = 0; i < 11; ++i)
            files.push_back({"f" + std::to_string(i), 0, 0, 0x100u * i, 10u + i, 20u + i});
        DvxArchive* a = MakeClassicArchive(files, 16);
        // Set before the BET is built, because these flags decide which optional columns it gets.
        a->openFlags = c.openFlags;
        BuildBetTable(a, true);
        ASSERT_TRUE(a->blocks.empty());
        const std::uint32_t i = 9;  // in the second byte of the delta column
        // All setters run in every case. Where the column is absent the value is dropped, and
        // GetBlockEntry reports zero for it.
        SetFileCrc(a, i, 0xCAFEF00D);
        SetFileMd5(a, i, md5);
        SetFileTime(a, i, 0x11111111, 0x22222222);
        SetDeltaFlag(a, i, 1);
        SetDeltaFlag(a, i, 0);  // a BET delta bit is only ever set
        SetSignatureMark(a, i, 1);
        const FileBlockEntry e = GetBlockEntry(a, i);
        EXPECT_EQ(e.position, 0x900u);
        EXPECT_EQ(e.storedSize, 19u);
        EXPECT_EQ(e.fileSize, 29u);
        EXPECT_EQ(e.flags, kBlockExists);
        EXPECT_EQ(e.crc32, c.crc ? 0xCAFEF00Du : 0u) << c.openFlags;
        // The last byte of the digest is compared, so a copy that stopped short of 16 bytes would
        // show.
        EXPECT_EQ(e.md5[15], c.md5 ? 16 : 0) << c.openFlags;
        EXPECT_EQ(e.timeHigh, c.time ? 0x22222222u : 0u) << c.openFlags;
        EXPECT_EQ(e.timeLow, c.time ? 0x11111111u : 0u) << c.openFlags;
        EXPECT_EQ(e.deltaFlag, c.delta ? 1 : 0) << c.openFlags;
        EXPECT_EQ(GetSignatureMark(a, i), c.mark) << c.openFlags;
        EXPECT_EQ(e.signatureMark, c.mark ? 1 : 0) << c.openFlags;
        if (c.delta) {
            // Entry 9 is bit 1 of byte 1, counted from the top: 0x80 >> 1 is 0x40. BitArray counts
            // from the lowest bit instead.
            EXPECT_EQ(a->bet->deltaBits[1], 0x80 >> 1) << "most significant bit first";
        }
        // Entry 8 shares its delta byte with entry 9, so a write of the whole byte would show up
        // here.
        const FileBlockEntry other = GetBlockEntry(a, 8);
        EXPECT_EQ(other.crc32, 0u);
        EXPECT_EQ(other.deltaFlag, 0);
        FreeArchive(a);
    }
}

TEST(BlockEntryColumns, ClassicSettersWriteTheEntry) {
    DvxArchive* a = MakeClassicArchive({{"a"}, {"b"}}, 4);
    SetFileCrc(a, 1, 7);
    SetDeltaFlag(a, 1, 1);
    SetDeltaFlag(a, 1, 0);
    SetSignatureMark(a, 1, 1);
    const FileBlockEntry e = GetBlockEntry(a, 1);
    EXPECT_EQ(e.crc32, 7u);
    EXPECT_EQ(e.deltaFlag, 0) << "a classic entry takes the value as given";
    EXPECT_TRUE(GetSignatureMark(a, 1));
    FreeArchive(a);
}

// Copies the raw bytes of all slots, so that a comparison covers every field and the order of the
// entries.
std::vector<std::uint8_t> TableBytes(const DvxArchive* a) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(a->hashes.data());
    return {p, p + a->hashes.size() * sizeof(DvxHashEntry)};
}

TEST(Rehash, MovesEveryLiveEntryAndDropsDeletedOnes) {
    std::vector<FileSpec> files;
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        // Every third file, starting with file 0, gets locale 0x409 and the others are neutral, so
        // the locale has to survive the move too.
        files.push_back(
            {"dir\\file" + std::to_string(i) + ".txt", static_cast<std::uint16_t>(i % 3 == 0 ? 0x409 : 0)});
        names.push_back(files.back().name);
    }
    DvxArchive* a = MakeClassicArchive(files, 32);
    // This name is not in the listfile given below. The rehash must succeed all the same, since a
    // deleted entry is dropped and needs no name.
    PlaceName(a->hashes, "gone", 0, 0, kHashSlotDeleted);
    const std::string listfile = ListfileOf(names);
    SetListfileNames(a, listfile.c_str(), static_cast<std::uint32_t>(listfile.size()));
    // An entry holds two name hashes but not the one that picks its start slot, so the new slot
    // can only be worked out from the names in the listfile.
    ASSERT_TRUE(RehashHashTable(a, 64));
    EXPECT_EQ(a->hashes.size(), 64u);
    EXPECT_EQ(a->header.hashEntryCount, 64u);
    int live = 0;
    for (const DvxHashEntry& e : a->hashes) {
        EXPECT_NE(e.blockIndex, kHashSlotDeleted);
        // Adds 1 for each block index below the deleted marker, which leaves out the empty slots
        // as well.
        live += e.blockIndex < kHashSlotDeleted;
    }
    EXPECT_EQ(live, 20);
    // With this locale and fallback on, one lookup setting reaches both kinds of file: 0x409
    // entries as exact matches and neutral ones as fallbacks.
    a->locale = 0x409;
    for (int i = 0; i < 20; ++i) {
        const std::int64_t slot = FindHashIndex(a, names[i].c_str(), true);
        ASSERT_GE(slot, 0) << names[i];
        EXPECT_EQ(a->hashes[slot].blockIndex, static_cast<std::uint32_t>(i));
        EXPECT_EQ(a->hashes[slot].locale, i % 3 == 0 ? 0x409 : 0);
    }
    EXPECT_EQ(a->fileListUses, 0) << "the file list is given back";
    FreeArchive(a);
}

TEST(Rehash, FailureLeavesTheTableBitwiseUnchanged) {
    struct Case {
        const char* what;
        std::uint32_t newCount;
        bool dropOneName;
    };
    // Each case breaks one condition only. Twelve live entries do not fit 8 slots, while 48 slots
    // would hold them but are not a power of two.
    const Case cases[] = {
        {"too small for the live entries", 8, false},
        {"listfile lacks a live name", 64, true},
        {"not a power of two", 48, false},
    };
    for (const Case& c : cases) {
        std::vector<FileSpec> files;
        std::vector<std::string> names;
        for (int i = 0; i < 12; ++i) {
            files.push_back({"n" + std::to_string(i)});
            names.push_back(files.back().name);
        }
        DvxArchive* a = MakeClassicArchive(files, 16);
        // Takes out "n5", whose entry stays live in the table.
        if (c.dropOneName)
            names.erase(names.begin() + 5);
        const std::string listfile = ListfileOf(names);
        // Only one stderr capture may be active at a time, so each pass has to end its own with
        // GetCapturedStderr before the next begins.
        testing::internal::CaptureStderr();
        SetListfileNames(a, listfile.c_str(), static_cast<std::uint32_t>(listfile.size()));
        // Taken after the listfile is set, so that any difference comes from the rehash alone.
        const std::vector<std::uint8_t> before = TableBytes(a);
        EXPECT_FALSE(RehashHashTable(a, c.newCount)) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(TableBytes(a), before) << c.what;
        EXPECT_EQ(a->header.hashEntryCount, 16u) << c.what;
        EXPECT_EQ(a->fileListUses, 0) << c.what;
        // The file list is released on the failure path too, not just its use count.
        EXPECT_TRUE(a->fileList.empty()) << c.what;
        FreeArchive(a);
    }
}

TEST(TableReset, ResetLeavesOneEmptySlotAndNoFiles) {
    DvxArchive* a = MakeClassicArchive({{"a"}}, 8);
    ResetTables(a, 1);
    EXPECT_EQ(a->hashes.size(), 1u);
    EXPECT_EQ(a->hashes[0].blockIndex, kHashSlotEmpty);
    EXPECT_TRUE(a->blocks.empty());
    EXPECT_TRUE(a->tablesLoaded);
    EXPECT_TRUE(a->md5IndexBuilt);
    // A single slot is the start of every name's chain, and being empty it ends the search at
    // once.
    EXPECT_EQ(FindHashIndex(a, "a", true), -1);
    EXPECT_EQ(GetFilePositionByName(a, "a"), kPositionNotFound);
    FreeArchive(a);
}

}  // namespace
