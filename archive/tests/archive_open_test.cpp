// Opening archives the independent tool wrote: the header search behind stubs,
// user data and other archives, every header version, classic and extended
// tables, and a table of malformed files that must fail cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>

#include "archive/HetBet.h"
#include "archive/IOStack.h"
#include "archive/NameHash.h"
#include "archive/StreamingSeam.h"
#include "archive/TableLoading.h"
#include "archive/tests/ArchiveFixtures.h"
#include "archive/tests/OpenFixtures.h"
#include "core/file/File.h"
#include "core/util/MD5.h"

namespace zn::archive_test {
namespace {

// Opens archives built by a separate tool from JSON manifests and compares what the library reads
// with a matrix of expected header values and names. The fixture builds the matrix archives once
// and keeps their paths by label; tests open them directly, or write a damaged copy through
// Patched and open that. Most damage is done at fixed header offsets, and enciphered tables are
// deciphered, edited and enciphered again. Tests that need damage reported switch repair off
// first, and SetUp switches it on again for the next test.
const std::vector<std::string> kNames = {"readme.txt", "data\\words.txt", "data\\more.txt"};

// One archive for the tool to build and what opening it must report. The label also serves as the
// key into the fixture's map of paths, so it has to be unique.
struct MatrixCase {
    const char* label;
    std::string manifest;
    std::uint16_t version;  // as read (2 reads as 1)
    std::uint64_t offset;
    std::uint32_t sectorSize;
    bool extended;  // HET and BET tables in the file
    // Counts the block entries, including those for the archive's own special files, so it is
    // larger than the number of names.
    std::uint32_t blocks;
    std::vector<std::string> names;
};

// Completes a manifest: body supplies the settings as JSON members without braces, and the common
// files follow as the last member. Body must not be empty, or the object would start with a comma.
std::string Manifest(const std::string& body) {
    return "{" + body + ",\"files\":" + FilesJson(kNames) + "}";
}

// Names of the matrix's second archive in a two-archive file.
const std::vector<std::string> kSecondNames = {"second.txt"};

// Builds the list anew on each call, always in the same order, which BuildMatrix relies on when it
// pairs results with labels. Offsets are multiples of 512: user data of 100 bytes after its
// 12-byte header puts the archive at 512, while 700 bytes need 712 and put it at 1024. For the
// file with two archives the expected values are those of the first.
std::vector<MatrixCase> Matrix() {
    // Three named files and the two special ones make 5 blocks.
    const std::uint32_t blocks = static_cast<std::uint32_t>(kNames.size()) + 2;  // (listfile), (attributes)
    return {
        {"v0", Manifest("\"version\":0"), 0, 0, 4096, false, blocks, kNames},
        {"v1", Manifest("\"version\":1"), 1, 0, 4096, false, blocks, kNames},
        {"v1_compressed", Manifest("\"version\":1,\"compress_tables\":true"), 1, 0, 4096, false, blocks,
         kNames},
        {"v1_sectors_512", Manifest("\"version\":1,\"sector_size\":512"), 1, 0, 512, false, blocks, kNames},
        {"v2_44", Manifest("\"version\":2,\"header_size\":44"), 1, 0, 4096, false, blocks, kNames},
        {"v2_68", Manifest("\"version\":2,\"header_size\":68"), 1, 0, 4096, false, blocks, kNames},
        {"v3", Manifest("\"version\":3"), 3, 0, 4096, false, blocks, kNames},
        {"v3_compressed", Manifest("\"version\":3,\"compress_tables\":true"), 3, 0, 4096, false, blocks,
         kNames},
        {"v3_md5", Manifest("\"version\":3,\"md5_chunk\":4096"), 3, 0, 4096, false, blocks, kNames},
        {"v3_md5_compressed", Manifest("\"version\":3,\"md5_chunk\":1024,\"compress_tables\":true"), 3, 0,
         4096, false, blocks, kNames},
        {"stub_v1", Manifest("\"version\":1,\"stub\":512"), 1, 512, 4096, false, blocks, kNames},
        {"stub_v3_md5", Manifest("\"version\":3,\"stub\":1024,\"md5_chunk\":4096"), 3, 1024, 4096, false,
         blocks, kNames},
        {"user_data_v3", Manifest("\"version\":3,\"user_data\":{\"size\":100}"), 3, 512, 4096, false, blocks,
         kNames},
        {"user_data_v3_md5", Manifest("\"version\":3,\"user_data\":{\"size\":700},\"md5_chunk\":512"), 3,
         1024, 4096, false, blocks, kNames},
        {"user_data_v1", Manifest("\"version\":1,\"user_data\":{\"size\":600}"), 1, 1024, 4096, false, blocks,
         kNames},
        {"het_bet", Manifest("\"version\":3,\"het_bet\":true"), 3, 0, 4096, true, blocks, kNames},
        {"het_bet_compressed", Manifest("\"version\":3,\"het_bet\":true,\"compress_tables\":true"), 3, 0,
         4096, true, blocks, kNames},
        {"het_bet_md5", Manifest("\"version\":3,\"het_bet\":true,\"md5_chunk\":4096"), 3, 0, 4096, true,
         blocks, kNames},
        {"hi_block_v1", Manifest("\"version\":1,\"hi_block\":true"), 1, 0, 4096, false, blocks, kNames},
        {"hi_block_v3_md5", Manifest("\"version\":3,\"hi_block\":true,\"md5_chunk\":4096"), 3, 0, 4096, false,
         blocks, kNames},
        {"two_archives",
         "{\"archives\":[" + Manifest("\"version\":1") +
             ",{\"version\":3,\"files\":" + FilesJson(kSecondNames) + "}]}",
         1, 0, 4096, false, blocks, kNames},
        {"no_files",
         "{\"version\":1,\"files\":[],\"listfile\":false,\"attributes\":[]}",
         1,
         0,
         4096,
         false,
         0,
         {}},
    };
}

// Shares one set of built archives among all tests of the suite. They must not be changed in
// place: a test that needs damage works on a copy from Patched.
class ArchiveOpen : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Both are static pointers, because googletest creates a new fixture object for each test
        // while the directory and the paths have to outlast them all.
        dir_ = new zn::test::TempDir;
        paths_ = new std::map<std::string, std::string>;
    }
    // The archives are built by the first test rather than by the suite's
    // set-up: a failure there would mark every test skipped, not failed.
    static void BuildMatrix() {
        // All manifests go to the tool in one call, and the results come back by position.
        std::vector<std::string> manifests;
        for (const MatrixCase& c : Matrix())
            manifests.push_back(c.manifest);
        // The size check below protects the pairing by index: with fewer results the labels would
        // not match their files.
        const std::vector<std::string> built = CachedArchives(manifests);
        ASSERT_EQ(built.size(), manifests.size());
        for (std::size_t i = 0; i < built.size(); ++i)
            (*paths_)[Matrix()[i].label] = built[i];
    }
    // Removes what SetUpTestSuite made and resets the pointers, so that no test can reach a
    // deleted directory or map.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        delete paths_;
        paths_ = nullptr;
    }
    void SetUp() override {
        // The setting belongs to the library and not to the test, so it is put into a known state
        // here even when an earlier test stopped before restoring it.
        SFileDisableRepair(false);
        if (paths_->empty())
            BuildMatrix();
        // A failed assertion inside BuildMatrix only leaves that function. This one stops the test
        // itself, and since the map is still empty the next test tries the build again.
        ASSERT_FALSE(paths_->empty()) << "the fixture archives were not built";
    }

    // The at call throws for an unknown label, where the index operator would quietly add an empty
    // path.
    static std::string Path(const std::string& label) { return paths_->at(label); }
    // A patched copy of a matrix archive.
    static std::string Patched(const std::string& label, const std::function<void(Bytes&)>& patch) {
        // The whole file is held in memory, so a patch may also shorten or empty it.
        Bytes bytes = zn::test::ReadFile(Path(label));
        patch(bytes);
        // The counter gives each copy its own name, so two patches of the same label in one test
        // do not overwrite each other.
        const std::string path = *dir_ / (label + "-patched-" + std::to_string(patchCount_++) + ".dvx");
        // The fatal assertion macros need a function that returns void, so a failed write is only
        // recorded here and the path is returned anyway.
        EXPECT_TRUE(zn::test::WriteFile(path, bytes));
        return path;
    }

    static zn::test::TempDir* dir_;
    static std::map<std::string, std::string>* paths_;
    static int patchCount_;
};

zn::test::TempDir* ArchiveOpen::dir_ = nullptr;
std::map<std::string, std::string>* ArchiveOpen::paths_ = nullptr;
int ArchiveOpen::patchCount_ = 0;

// Opens each matrix archive with four sets of flags. The header values must not depend on the
// flags; when the tables are loaded, and in which form they are held, does.
TEST_F(ArchiveOpen, ToolArchivesOpenWithTheirHeaderValuesAndFindTheirNames) {
    for (const MatrixCase& c : Matrix()) {
        std::vector<std::uint32_t> flagSets = {0, kOpenLoadTables, kOpenExtendedTables | kOpenLoadTables,
                                               kOpenExtendedTables | kOpenWrite};
        for (std::uint32_t flags : flagSets) {
            SCOPED_TRACE(std::string(c.label) + " flags " + std::to_string(flags));
            ScopedArchive archive;
            ASSERT_TRUE(SFileOpenArchive(Path(c.label).c_str(), 0, flags, archive.out()));
            DvxArchive* a = archive.get();
            ASSERT_NE(a, nullptr);
            // The unary plus hands the macro a plain value, where the bare field would be bound by
            // reference.
            EXPECT_EQ(+a->header.version, c.version);
            EXPECT_EQ(a->archiveOffset, c.offset);
            EXPECT_EQ(a->sectorSize, c.sectorSize);
            EXPECT_EQ(+a->header.blockEntryCount, c.blocks);
            // Without the load flag the open reads only the header. The lookups below then load
            // the tables, so the same field must be true after them in each round.
            EXPECT_EQ(a->tablesLoaded.load(), (flags & kOpenLoadTables) != 0);
            EXPECT_EQ(GetArchiveFileRecord(a)->startOffset, c.offset);
            EXPECT_EQ(a->checksumFlags, 5u);
            for (const std::string& name : c.names)
                EXPECT_TRUE(Finds(archive.handle(), name)) << name;
            EXPECT_FALSE(Finds(archive.handle(), "not\\there.txt"));
            EXPECT_TRUE(a->tablesLoaded.load());
            // Classic tables are turned into extended ones in memory from the archive's complete listfile.
            const bool useExtended = (flags & kOpenExtendedTables) && !(flags & kOpenWrite) && c.blocks != 0;
            // Exactly one form is in use: either het is set and the classic hash list is empty, or
            // the reverse. Asking for write access keeps the classic form even with the extended
            // flag, and so does an archive without blocks.
            EXPECT_EQ(a->het != nullptr, useExtended);
            EXPECT_EQ(a->hashes.empty(), useExtended);
            EXPECT_EQ(BlockEntryCount(a), c.blocks);
        }
    }
}

// The matrix builds this archive as version 2, but it is read as version 1. Fields an old header
// lacks must come out as zero or be worked out from others.
TEST_F(ArchiveOpen, OptionalPartsOfTheHeaderAreDerivedForOldVersions) {
    ScopedArchive v2;
    ASSERT_TRUE(SFileOpenArchive(Path("v2_68").c_str(), 0, kOpenLoadTables, v2.out()));
    // The 68-byte form's extended-table fields are not used.
    EXPECT_EQ(+v2.get()->header.hetTablePos, 0u);
    EXPECT_EQ(+v2.get()->header.betTablePos, 0u);
    EXPECT_EQ(+v2.get()->header.md5ChunkSize, 0u);
    // An uncompressed block table takes 16 bytes per entry, so the 5 entries here give a stored
    // size of 80.
    EXPECT_EQ(+v2.get()->header.blockTableStoredSize, 16u * +v2.get()->header.blockEntryCount);
    ScopedArchive user;
    ASSERT_TRUE(SFileOpenArchive(Path("user_data_v3").c_str(), 0, 0, user.out()));
    // The user data begins right after its own header of three 32-bit words, hence position 12.
    EXPECT_EQ(user.get()->userDataPosition, 12u);
    EXPECT_EQ(user.get()->userDataSize, 100u);
}

// The archive starts at 512 behind its stub, and this flag limits the open to the start of the
// file. The output handle must stay 0 on failure.
TEST_F(ArchiveOpen, NoSearchFlagDoesNotLookBehindAStub) {
    ScopedArchive archive;
    SFileSetLastError(0);
    EXPECT_FALSE(SFileOpenArchive(Path("stub_v1").c_str(), 0, kOpenNoSearch, archive.out()));
    EXPECT_EQ(archive.handle(), 0u);
    EXPECT_EQ(SFileGetLastError(), kErrorNotArchive);
}

// Both archives are open on the same file at once, and neither may find the other's names. Version
// 3 identifies the second one, as the first was built as version 1.
TEST_F(ArchiveOpen, LastArchiveFlagOpensTheSecondArchiveOfAFile) {
    ScopedArchive first;
    ASSERT_TRUE(SFileOpenArchive(Path("two_archives").c_str(), 0, kOpenLoadTables, first.out()));
    ScopedArchive last;
    ASSERT_TRUE(
        SFileOpenArchive(Path("two_archives").c_str(), 0, kOpenLastArchive | kOpenLoadTables, last.out()));
    EXPECT_GT(last.get()->archiveOffset, 0u);
    EXPECT_EQ(last.get()->archiveOffset % 512, 0u);
    EXPECT_EQ(+last.get()->header.version, 3);
    EXPECT_TRUE(Finds(last.handle(), "second.txt"));
    EXPECT_FALSE(Finds(last.handle(), "readme.txt"));
    EXPECT_FALSE(Finds(first.handle(), "second.txt"));
}

// An archive with no files is valid to open and must load without a message on standard error, yet
// it does not pass verification.
TEST_F(ArchiveOpen, ArchiveWithoutFilesOpensEmptyWithoutComplaint) {
    testing::internal::CaptureStderr();
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive(Path("no_files").c_str(), 0, kOpenLoadTables, archive.out()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(archive.get()->tablesLoaded.load());
    EXPECT_EQ(BlockEntryCount(archive.get()), 0u);
    EXPECT_FALSE(Finds(archive.handle(), "readme.txt"));
    EXPECT_FALSE(SFileVerifyArchive(archive.handle()));  // both counts must be non-zero
}

// The labels cover archives at offsets 0, 512 and 1024, so a check that mixed up positions in the
// file with positions in the archive would fail on some of them.
TEST_F(ArchiveOpen, VerifyAcceptsValidArchivesWhereverTheirHeaderSits) {
    for (const char* label :
         {"v1", "stub_v1", "user_data_v3", "user_data_v3_md5", "het_bet", "hi_block_v1"}) {
        SCOPED_TRACE(label);
        ScopedArchive archive;
        ASSERT_TRUE(SFileOpenArchive(Path(label).c_str(), 0, kOpenLoadTables, archive.out()));
        // The listfile's names, which the file opening code reads from the archive.
        const std::string listfile = ListfileOf(kNames);
        // Verification is given the names first. The size is passed separately, so the text is not
        // measured by a terminator.
        SetListfileNames(archive.get(), listfile.data(), static_cast<std::uint32_t>(listfile.size()));
        EXPECT_TRUE(SFileVerifyArchive(archive.handle()));
    }
}

// Applies each kind of damage to the loaded tables in memory, so the file stays intact and the
// next round starts from a valid archive.
TEST_F(ArchiveOpen, VerifyRefusesOverlappingAndOutsideEntries) {
    // The overlap starts block 1 one byte into block 0. The second case gives the last block a
    // size equal to the archive's end, which runs past it from any position above zero. The third
    // turns one empty hash slot into a deleted one.
    const std::vector<std::pair<const char*, std::function<void(DvxArchive*)>>> damage = {
        {"overlap", [](DvxArchive* a) { a->blocks[1].position = a->blocks[0].position + 1; }},
        {"past the end", [](DvxArchive* a) { a->blocks.back().storedSize = a->archiveEnd; }},
        {"deleted slot", [](DvxArchive* a) {
             // Only the first empty slot is changed, as a single one is enough for the refusal.
             for (DvxHashEntry& e : a->hashes)
                 if (e.blockIndex == kHashSlotEmpty) {
                     e.blockIndex = kHashSlotDeleted;
                     break;
                 }
         }}};
    for (const auto& [what, change] : damage) {
        SCOPED_TRACE(what);
        ScopedArchive archive;
        ASSERT_TRUE(SFileOpenArchive(Path("stub_v1").c_str(), 0, kOpenLoadTables, archive.out()));
        const std::string listfile = ListfileOf(kNames);
        SetListfileNames(archive.get(), listfile.data(), static_cast<std::uint32_t>(listfile.size()));
        // Verifying before the change shows that the later refusal comes from the change alone.
        ASSERT_TRUE(SFileVerifyArchive(archive.handle()));
        change(archive.get());
        EXPECT_FALSE(SFileVerifyArchive(archive.handle()));
    }
}

// Deciphers an uncompressed classic hash table in place, lets `change` edit
// its entries, and enciphers it again.
void EditHashTable(Bytes& b, const std::function<void(std::vector<DvxHashEntry>&)>& change) {
    // The table position is used directly as an index into the file, so this works only for
    // archives that start at offset 0. The word at 0x10 is that position and the one at 0x18 the
    // number of entries, 16 bytes each.
    const std::uint32_t hashPos = Get32(b, 0x10);
    const std::uint32_t count = Get32(b, 0x18);
    std::vector<DvxHashEntry> entries(count);
    // The entries are copied out and back because the table need not be aligned for DvxHashEntry
    // inside the byte string.
    std::memcpy(entries.data(), b.data() + hashPos, 16 * count);
    DecryptBlock(entries.data(), 16 * count, kHashTableKey);
    change(entries);
    EncryptBlock(entries.data(), 16 * count, kHashTableKey);
    std::memcpy(b.data() + hashPos, entries.data(), 16 * count);
}

// Redirects the first slot that is not empty and leaves the rest alone. If all slots are empty
// nothing changes.
void SetFirstUsedIndex(std::vector<DvxHashEntry>& entries, std::uint32_t index) {
    for (DvxHashEntry& e : entries)
        if (e.blockIndex != kHashSlotEmpty) {
            e.blockIndex = index;
            return;
        }
}

// Edits a word of an uncompressed extended table's body (deciphered in place).
void EditExtendedTable(Bytes& b, std::size_t positionField, std::size_t sizeField, std::uint32_t key,
                       std::size_t at, std::uint32_t value) {
    // Position and stored size are 64-bit fields in the header, at offsets the caller names
    // because the two extended tables have separate ones.
    std::uint64_t pos = 0;
    std::uint64_t stored = 0;
    std::memcpy(&pos, b.data() + positionField, 8);
    std::memcpy(&stored, b.data() + sizeField, 8);
    // The first 12 bytes of the table are plain and stay as they are; the cipher covers only what
    // follows. The parameter at counts from there, so at = 12 changes the word 24 bytes into the
    // table.
    char* body = b.data() + pos + 12;
    const auto length = static_cast<std::uint32_t>(stored - 12);
    DecryptBlock(body, length, key);
    std::memcpy(body + at, &value, 4);
    EncryptBlock(body, length, key);
    // The header MD5 covers neither table's bytes, but the table MD5s are not
    // checked without MD5 chunks.
}

// One kind of damage: the matrix archive to copy, the patch for the copy, the flags for the open
// and what must come of it.
struct Malformed {
    const char* what;
    const char* label;
    std::function<void(Bytes&)> patch;
    std::uint32_t flags;
    std::uint32_t error;            // 0: the open succeeds
    const char* stderrLine;         // expected on standard error, or null
    bool extendedFallback = false;  // opens on the classic tables
};

// Damage to the header makes the open fail as not an archive, while damage to a classic table
// fails the loading of tables and prints which one. Damage to an extended table does not fail the
// open at all, since the classic tables can take over.
TEST_F(ArchiveOpen, MalformedFilesFailCleanly) {
    std::vector<Malformed> cases;
    // Shifts 16 to 31 are refused, while 15 is still accepted, as a later test shows. The lambda
    // copies shift because it runs only after this loop has ended.
    for (std::uint16_t shift = 16; shift < 32; ++shift)
        cases.push_back({"sector shift", "v1", [shift](Bytes& b) { Put16(b, 0x0E, shift); }, kOpenLoadTables,
                         kErrorNotArchive, nullptr});
    // Moves the block table 16 bytes in front of the hash table; the two must come in the other
    // order.
    cases.push_back({"block table below hash table", "v1",
                     [](Bytes& b) { Put32(b, 0x14, Get32(b, 0x10) - 16); }, 0, kErrorNotArchive, nullptr});
    cases.push_back({"hi-block table past the file", "hi_block_v1",
                     [](Bytes& b) { Put64(b, 0x20, b.size() + 1); }, 0, kErrorNotArchive, nullptr});
    // Two bytes before the block table is already too early: the position is held against the
    // tables in front of it, not just against the file size.
    cases.push_back({"hi-block table before the block table", "hi_block_v1",
                     [](Bytes& b) { Put64(b, 0x20, Get32(b, 0x14) - 2); }, 0, kErrorNotArchive, nullptr});
    cases.push_back(
        {"hash table at 0", "v1", [](Bytes& b) { Put32(b, 0x10, 0); }, 0, kErrorNotArchive, nullptr});
    cases.push_back({"archive size past the file", "v3",
                     [](Bytes& b) {
                         Put64(b, 0x2C, b.size() + 1);
                         // The header carries an MD5 of its first 0xC0 bytes. It is computed again
                         // after the edit, or the open would fail on the digest and the size check
                         // would go untested.
                         const Corvanth::Util::MD5Digest d = Corvanth::Util::MD5::Digest(b.data(), 0xC0);
                         std::memcpy(b.data() + 0xC0, d.data(), 16);
                     },
                     0, kErrorNotArchive, nullptr});
    // Needs the no-search flag: a normal search would go on past the useless user data and find
    // the archive behind it.
    cases.push_back({"user data pointing at itself", "user_data_v3", [](Bytes& b) { Put32(b, 8, 0); },
                     kOpenNoSearch, kErrorNotArchive, nullptr});
    cases.push_back({"user data pointing past the file", "user_data_v3",
                     [](Bytes& b) { Put32(b, 8, static_cast<std::uint32_t>(b.size() + 100)); }, kOpenNoSearch,
                     kErrorNotArchive, nullptr});
    // Byte 0xC5 lies inside the stored digest, which fills 0xC0 to 0xCF, so the header fields
    // themselves stay correct.
    cases.push_back({"wrong header MD5", "v3", [](Bytes& b) { b[0xC5] ^= 1; }, 0, kErrorNotArchive, nullptr});
    // Changes a byte of the stored table. Only archives built with MD5 chunks have their table
    // digests checked, hence the v3_md5 label here and in the next two kinds.
    cases.push_back({"wrong hash table MD5", "v3_md5", [](Bytes& b) { b[Get32(b, 0x10) + 3] ^= 1; },
                     kOpenLoadTables, kErrorInitTables, "Unable to read archive hash table"});
    cases.push_back({"wrong block table MD5", "v3_md5", [](Bytes& b) { b[Get32(b, 0x14) + 3] ^= 1; },
                     kOpenLoadTables, kErrorInitTables, "Unable to read archive block table"});
    cases.push_back({"wrong hi-block MD5", "hi_block_v3_md5", [](Bytes& b) { b[Get32(b, 0x20)] ^= 1; },
                     kOpenLoadTables, kErrorInitTables, "Unable to read extended block table"});
    // Valid indexes run from 0 to 4 in an archive of 5 blocks, so the count itself is the first
    // value that must be refused.
    cases.push_back({"hash index at the block count", "v1",
                     [](Bytes& b) {
                         const std::uint32_t blocks = Get32(b, 0x1C);
                         EditHashTable(b, [blocks](auto& e) { SetFirstUsedIndex(e, blocks); });
                     },
                     kOpenLoadTables, kErrorInitTables, "Unable to read archive hash table"});
    cases.push_back(
        {"hash index of a deleted slot", "v1",
         [](Bytes& b) { EditHashTable(b, [](auto& e) { SetFirstUsedIndex(e, kHashSlotDeleted); }); },
         kOpenLoadTables, kErrorInitTables, "Unable to read archive hash table"});
    // A hash table without entries takes no room, so the block table is moved to the same
    // position. The block count is left as it was, and blocks that no hash entry can reach are
    // refused.
    cases.push_back({"no hash entries but blocks", "v1",
                     [](Bytes& b) {
                         Put32(b, 0x18, 0);
                         Put32(b, 0x14, Get32(b, 0x10));
                     },
                     kOpenLoadTables, kErrorInitTables, "Unable to read archive hash/block table"});
    cases.push_back({"compressed hash table that does not expand", "v1_compressed",
                     [](Bytes& b) { b[Get32(b, 0x10) + 1] ^= 0x55; }, kOpenLoadTables, kErrorInitTables,
                     "Unable to read archive hash table"});
    // Writes 7 into the word at 12 of the deciphered table, so the damage survives the cipher and
    // is met when the fields are checked. The expected error is 0 because the open falls back.
    cases.push_back({"HET of a bad width", "het_bet",
                     [](Bytes& b) { EditExtendedTable(b, 0x3C, 0x5C, kHashTableKey, 12, 7); },
                     kOpenExtendedTables | kOpenLoadTables, 0, nullptr, true});
    cases.push_back({"BET of bad counts", "het_bet",
                     [](Bytes& b) { EditExtendedTable(b, 0x34, 0x64, kBlockTableKey, 36, 65); },
                     kOpenExtendedTables | kOpenLoadTables, 0, nullptr, true});
    // The signature is in the plain part at the start of the table, so one flipped bit is enough
    // and no cipher is needed.
    cases.push_back({"HET of a wrong signature", "het_bet",
                     [](Bytes& b) {
                         std::uint64_t pos = 0;
                         std::memcpy(&pos, b.data() + 0x3C, 8);
                         b[pos] ^= 1;
                     },
                     kOpenExtendedTables | kOpenLoadTables, 0, nullptr, true});
    // One byte less than the 44 bytes of the short header form.
    cases.push_back(
        {"shorter than a header", "v1", [](Bytes& b) { b.resize(43); }, 0, kErrorNotArchive, nullptr});
    cases.push_back({"empty file", "v1", [](Bytes& b) { b.clear(); }, 0, kErrorNotArchive, nullptr});
    // Leaves 8 bytes of the block table, half an entry. The hash table lies before it and is
    // complete, so the message has to name the block table.
    cases.push_back({"tables cut off", "v1", [](Bytes& b) { b.resize(Get32(b, 0x14) + 8); }, kOpenLoadTables,
                     kErrorInitTables, "Unable to read archive block table"});

    // With repair switched off, damage has to show as an error and a message. It is switched on
    // again after the loop.
    SFileDisableRepair(true);
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Patched(c.label, c.patch);
        // Captured separately for each case, so a message from one file cannot satisfy the check
        // of the next.
        testing::internal::CaptureStderr();
        SFileSetLastError(0);
        ScopedArchive archive;
        const bool opened = SFileOpenArchive(path.c_str(), 0, c.flags, archive.out());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(opened, c.error == 0);
        // A handle must be handed out exactly when the open reports success.
        EXPECT_EQ(opened, archive.handle() != 0);
        if (c.error != 0) {
            EXPECT_EQ(SFileGetLastError(), c.error);
        }
        if (c.stderrLine != nullptr) {
            EXPECT_NE(err.find(c.stderrLine), std::string::npos) << err;
        }
        // The fallback must still serve lookups: the tables end up in extended form, built in
        // memory, and find each name.
        if (c.extendedFallback && opened) {
            // The classic tables are read instead, and turned into extended ones from the listfile.
            EXPECT_NE(archive.get()->het, nullptr);
            EXPECT_TRUE(archive.get()->hashes.empty());
            for (const std::string& name : kNames)
                EXPECT_TRUE(Finds(archive.handle(), name)) << name;
        }
    }
    SFileDisableRepair(false);
}

// The sector size is 512 shifted left by the field modulo 32. A shift of 33 counts as 1 and gives
// 1024, 3 gives 4096, and 15 is the largest the open accepts.
TEST_F(ArchiveOpen, SectorShiftCountsOnlyItsLowFiveBits) {
    for (auto [shift, size] :
         {std::pair<std::uint16_t, std::uint32_t>{3, 4096}, {33, 1024}, {15, 512u << 15}}) {
        SCOPED_TRACE(shift);
        // The capture makes a named copy because a structured binding cannot be captured directly
        // before C++20.
        const std::string path = Patched("v1", [shift = shift](Bytes& b) { Put16(b, 0x0E, shift); });
        ScopedArchive archive;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, archive.out()));
        EXPECT_EQ(archive.get()->sectorSize, size);
    }
}

// The same damage that fails an open with the load flag goes unnoticed here until the first
// lookup. That lookup prints the message and finds nothing.
TEST_F(ArchiveOpen, TableFailureWithoutLoadFlagLeavesEmptyTablesOnFirstUse) {
    SFileDisableRepair(true);
    const std::string path = Patched("v3_md5", [](Bytes& b) { b[Get32(b, 0x10) + 3] ^= 1; });
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, archive.out()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Finds(archive.handle(), "readme.txt"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to read archive hash table"),
              std::string::npos);
    // The tables count as loaded even after the failure. One hash slot and no blocks remain, so
    // lookups have something to search and miss.
    EXPECT_TRUE(archive.get()->tablesLoaded.load());
    EXPECT_EQ(archive.get()->hashes.size(), 1u);
    EXPECT_EQ(BlockEntryCount(archive.get()), 0u);
    SFileDisableRepair(false);
}

// An offset of 0 would lead the search back to where it stands. It must move on instead and reach
// the real header at 512.
TEST_F(ArchiveOpen, UserDataPointingAtItselfIsSkippedByTheSearch) {
    const std::string path = Patched("user_data_v3", [](Bytes& b) { Put32(b, 8, 0); });
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, archive.out()));
    EXPECT_EQ(archive.get()->archiveOffset, 512u);
}

TEST_F(ArchiveOpen, CandidateAcrossTheWindowEndIsReadFromTheFile) {
    // A user-data header sends the search 4000 bytes on: the header there runs
    // past the first 4096-byte window.
    const Bytes archive = zn::test::ReadFile(Path("v3"));
    // Places the archive at 4000, which is no multiple of 512, so only the jump through the user
    // data can lead to it. The size field of 3988 is 4000 less the 12-byte header.
    Bytes file(4000, '\0');
    Put32(file, 0, kUserDataMagic);
    Put32(file, 4, 3988);
    Put32(file, 8, 4000);
    const std::string path = *dir_ / "across-window.dvx";
    ASSERT_TRUE(zn::test::WriteFile(path, file + archive));
    ScopedArchive opened;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, kOpenLoadTables, opened.out()));
    // Just 96 bytes of the header fit into the first window. A version 3 header with its digest
    // takes 208, so the rest has to be read from the file.
    EXPECT_EQ(opened.get()->archiveOffset, 4000u);
    for (const std::string& name : kNames)
        EXPECT_TRUE(Finds(opened.handle(), name));

    // The same header cut by the end of the file is no header.
    const std::string cut = *dir_ / "across-window-cut.dvx";
    // Keeps 150 of the 208 header bytes, so the read past the window meets the end of the file.
    ASSERT_TRUE(zn::test::WriteFile(cut, file + archive.substr(0, 150)));
    ScopedArchive none;
    EXPECT_FALSE(SFileOpenArchive(cut.c_str(), 0, 0, none.out()));
    EXPECT_EQ(SFileGetLastError(), kErrorNotArchive);
}

// Three kinds of path: a missing file gives its own error, a relative path is joined to the base
// path, and a folder opens as an archive without a file.
TEST_F(ArchiveOpen, MissingPathsAndFoldersTakeTheirOwnRoads) {
    ScopedArchive missing;
    // Marks the present end of the trace, so that only posts from the failed open are searched.
    const std::int32_t depth = TraceDepth();
    EXPECT_FALSE(SFileOpenArchive((*dir_ / "absent.dvx").c_str(), 0, 0, missing.out()));
    EXPECT_EQ(SFileGetLastError(), kErrorFileNotFound);
    EXPECT_TRUE(Contains(PostedSince(depth), "2 SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - "));

    // A relative path is taken from the base path.
    char saved[kPathSize];
    // The base path is shared by the process, so it is saved here and set back after the relative
    // open.
    SFileGetBasePath(saved, sizeof saved);
    ASSERT_TRUE(zn::test::WriteFile(*dir_ / "v1.dvx", zn::test::ReadFile(Path("v1"))));
    ASSERT_TRUE(SFileSetBasePath(dir_->path().c_str()));
    ScopedArchive relative;
    EXPECT_TRUE(SFileOpenArchive("v1.dvx", 0, 0, relative.out()));
    SFileSetBasePath(saved);

    // A folder opens as a directory archive with its canonical path as prefix.
    const std::string folder = *dir_ / "folder";
    ASSERT_TRUE(Corvanth::File::CreateDirectory(folder.c_str(), false));
    ScopedArchive directory;
    ASSERT_TRUE(SFileOpenArchive((folder + "/./").c_str(), 0, 0, directory.out()));
    // The expected prefix is the folder without the "/./" it was opened with, ending in one
    // backslash and with backslashes throughout.
    std::string expected = folder + "\\";
    for (char& c : expected)
        if (c == '/')
            c = '\\';
    EXPECT_EQ(directory.get()->prefix, expected);
    EXPECT_EQ(directory.get()->file, nullptr);
    EXPECT_EQ(directory.get()->name[0], '\0');
}

// A view has no header or tables of its own and works through its parent's handle. A view opened
// on a view is attached to that same parent, with the two prefixes joined, so the chain is one
// level deep.
TEST_F(ArchiveOpen, ViewsShareTheirParentsTablesAndNeverNest) {
    ScopedArchive parent;
    ASSERT_TRUE(SFileOpenArchive(Path("v1").c_str(), 3, 0, parent.out()));
    ScopedArchive view;
    ASSERT_TRUE(SFileOpenArchiveView(parent.handle(), "data/sub", 2, view.out()));
    DvxArchive* v = view.get();
    EXPECT_EQ(v->parent, parent.handle());
    EXPECT_EQ(v->prefix, "data\\sub\\");
    EXPECT_STREQ(v->name, parent.get()->name);
    EXPECT_EQ(+v->header.magic, 0u);  // a view reads no header
    EXPECT_FALSE(parent.get()->tablesLoaded.load());
    // Asking the view for tables loads the parent's, which were not read at its open, and leaves
    // the view's own list empty.
    EXPECT_TRUE(InitializeTables(v));
    EXPECT_TRUE(parent.get()->tablesLoaded.load());
    EXPECT_TRUE(v->hashes.empty());

    ScopedArchive nested;
    ASSERT_TRUE(SFileOpenArchiveView(view.handle(), "inner", 1, nested.out()));
    EXPECT_EQ(nested.get()->parent, parent.handle());
    EXPECT_EQ(nested.get()->prefix, "data\\sub\\inner\\");

    // The views keep the parent's record after its handle is closed.
    DvxArchive* record = parent.get();
    parent.Close();
    EXPECT_EQ(GetArchivePtr(nested.get()->parent, false), record);
    // The nested view has its own hold on the parent and does not need the outer view, so the
    // outer one may close first.
    view.Close();
    nested.Close();
}

// The file belongs to the caller. A failed open must leave its reference count at 1, and a
// successful one adds a reference that it gives back on close.
TEST_F(ArchiveOpen, OpenOverAHeldFileLeavesTheCallersReference) {
    HSFILE file = OpenArchiveFile(Path("stub_v1").c_str(), 0, Path("stub_v1").c_str());
    ASSERT_NE(file, nullptr);
    ScopedArchive failed;
    // Fails because the archive sits behind a stub and searching is forbidden.
    EXPECT_FALSE(SFileOpenArchiveFromFile(file, "stubbed", 0, kOpenNoSearch, failed.out()));
    EXPECT_EQ(file->record->references.load(), 1);
    {
        ScopedArchive archive;
        ASSERT_TRUE(SFileOpenArchiveFromFile(file, "held", 0, kOpenLoadTables, archive.out()));
        EXPECT_STREQ(archive.get()->name, "held");
        EXPECT_EQ(file->record->references.load(), 2);
        // The record is shared with the caller's file, so the start of the archive, 512 behind the
        // stub, is visible through the caller's handle as well.
        EXPECT_EQ(file->record->startOffset, 512u);
    }
    EXPECT_EQ(file->record->references.load(), 1);
    CloseHSFile(file);
}

// Without streaming each range counts as present, even for a null file handle, and offsets into
// the archive pass through unchanged.
TEST_F(ArchiveOpen, RangeLocalityWithoutStreamingIsAlwaysLocal) {
    HSFILE file = OpenArchiveFile(Path("v1").c_str(), 0, Path("v1").c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(IsRangeLocal(file->record->fileHandle, 0, 4096), 1);
    EXPECT_EQ(IsRangeLocal(nullptr, 0, 4096), 1);
    EXPECT_EQ(ArchiveToStorageOffset(0, 1000), 1000u);
    CloseHSFile(file);
}

// Flips single bytes and short runs in the first 64 KiB of each matrix
// archive, then opens and looks names up: nothing may crash or trip a
// sanitizer, whatever the open answers.
TEST_F(ArchiveOpen, FlippedBytesNeverCrashTheOpen) {
    // Without repair, the damaged bytes meet the loading code as they are.
    SFileDisableRepair(true);
    testing::internal::CaptureStderr();
    const std::string path = *dir_ / "flipped.dvx";
    int opened = 0;
    for (const MatrixCase& c : Matrix()) {
        const Bytes original = zn::test::ReadFile(Path(c.label));
        // Seeding from the label makes each archive's damage the same on every run with the same
        // standard library, so a crash can be repeated.
        std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(c.label)));
        const std::size_t span = std::min<std::size_t>(original.size(), 65536);
        for (int round = 0; round < 120; ++round) {
            Bytes bytes = original;
            const std::size_t at = random() % span;
            // Every third round changes a run of 1 to 8 bytes, the others a single byte.
            const std::size_t run = round % 3 == 0 ? 1 + random() % 8 : 1;
            // A run that starts near the end is cut at the end of the file. Odd rounds flip one
            // bit per byte, even rounds put in a random byte.
            for (std::size_t i = at; i < at + run && i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(round % 2 ? bytes[i] ^ (1 << (random() % 8)) : random());
            ASSERT_TRUE(zn::test::WriteFile(path, bytes));
            const std::uint32_t flagSets[] = {kOpenExtendedTables | kOpenLoadTables,
                                              kOpenLastArchive | kOpenLoadTables, kOpenLoadTables, 0};
            // The remainder ties the flags to the kind of damage: even rounds use the first and
            // third set, odd rounds the second and fourth. Over 120 rounds each set comes up 30
            // times.
            const std::uint32_t flags = flagSets[round % 4];
            ScopedArchive archive;
            // Refusing the damaged file is a good answer too; only archives that open go on to the
            // lookups.
            if (!SFileOpenArchive(path.c_str(), 0, flags, archive.out()))
                continue;
            ++opened;
            // The results are ignored, as a damaged archive may well have lost names. With flags 0
            // these lookups are also what first reads the tables.
            for (const std::string& name : kNames)
                Finds(archive.handle(), name);
            SFileVerifyArchive(archive.handle());
        }
    }
    // Ends the capture and drops the messages, which are expected in number here.
    testing::internal::GetCapturedStderr();
    SFileDisableRepair(false);
    // Guards against a run in which each file was refused at once and the lookups and the
    // verification were never reached.
    EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace zn::archive_test
