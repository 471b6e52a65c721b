// Finding names across open archives, opening and reading what is found, and
// loading whole files: one matrix of lookups over archives that differ in
// priority and open order (with a view, a directory archive, loose files in
// the base path and a delete marker), the read's end-of-file and retry rules
// with the retry's sleeps recorded instead of slept, and whole-file loads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/FileLookup.h"
#include "archive/FileOpen.h"
#include "archive/HashTable.h"
#include "archive/tests/OpenFixtures.h"
#include "core/file/File.h"

namespace zn::archive_test {
namespace {

// Each test builds its own SearchSetup, which opens a fixed set of overlapping archives and loose
// files, and then checks lookups, opens or loads against it, mostly through tables of rows.
// Contents carry the label of their archive, so the bytes read back show which copy was found. The
// retry test goes one level lower: HooksGuard swaps the global retry hooks for RetryRecorder, and
// FailingReads swaps the I/O node of one open file. Both put the old state back when they leave
// scope, and the counters they share are static, so they are reset for each row.
std::string ContentOf(const std::string& archive, const std::string& name) {
    std::string text = archive + ":" + name + "|";
    // Adds the first seven bytes again for each character of the name, so b.txt in archive b
    // repeats "b:b.txt" five times.
    for (int i = 0; i < static_cast<int>(name.size()); ++i)
        text += text.substr(0, 7);
    // Copies of one name in different archives differ in stored size too.
    for (int i = 0; i < (archive[0] - 'a') * 10; ++i)
        text += std::to_string(i * 7919 % 1000);
    // Only the label's first letter sets the number of numeric chunks: ten for b, twenty for c and
    // 190 for top.
    return text;
}

// Builds the JSON for one archive. The label goes into the contents only, so two archives can hold
// the same name with different bytes. Deleted names become entries with a delete flag and no
// content.
std::string Manifest(const std::string& label, const std::vector<std::string>& names,
                     const std::vector<std::string>& deleted = {}) {
    std::string json = "{\"version\": 1, \"files\": [";
    // Shared by both loops, so the comma comes out right even when either list is empty.
    bool first = true;
    for (const std::string& n : names) {
        json += (first ? "" : ",") + std::string("{\"name\":\"") + JsonText(n) + "\",\"content\":\"" +
                JsonText(ContentOf(label, n)) + "\",\"codec\":\"zlib\"}";
        first = false;
    }
    for (const std::string& n : deleted) {
        json += (first ? "" : ",") + std::string("{\"name\":\"") + JsonText(n) + "\",\"delete\":true}";
        first = false;
    }
    return json + "]}";
}

// Members are destroyed in reverse order of declaration: the folder archive and the view go before
// b, from which the view was opened, and the temporary folder goes last. Keep that order when
// adding members.
struct SearchSetup {
    zn::test::TempDir dir;
    BasePathGuard base;
    ScopedArchive top, b, c, view, folder;
    std::vector<std::string> paths;

    SearchSetup() {
        // The names overlap on purpose: a.txt is in top and c, dup.txt is in b and c, and gone.txt
        // is a delete marker in top over a real file in b. The paths stay in the order top, b, c,
        // although the archives are opened as b, c, top.
        paths = CachedArchives({Manifest("top", {"a.txt", "only-top.txt"}, {"gone.txt"}),
                                Manifest("b", {"dup.txt", "gone.txt", "sub\\x.txt", "b.txt"}),
                                Manifest("c", {"dup.txt", "a.txt", "c.txt"})});
        // A constructor cannot use the ASSERT macros, so it returns early here and each test
        // checks the number of paths before it goes on.
        if (paths.size() != 3)
            return;
        // b and c share a priority; c is opened later, so it is searched first.
        EXPECT_TRUE(SFileOpenArchive(paths[1].c_str(), 1, 0, b.out()));
        EXPECT_TRUE(SFileOpenArchive(paths[2].c_str(), 1, 0, c.out()));
        EXPECT_TRUE(SFileOpenArchive(paths[0].c_str(), 2, 0, top.out()));
        // The view is rooted at the sub folder of b, which makes sub\x.txt reachable as plain
        // x.txt.
        EXPECT_TRUE(SFileOpenArchiveView(b.handle(), "sub", 0, view.out()));
        EXPECT_EQ(std::system(("mkdir -p '" + (dir / "folder") + "' '" + (dir / "base") + "'").c_str()), 0);
        EXPECT_TRUE(zn::test::WriteFile(dir / "folder/d.txt", "on disk d"));
        EXPECT_TRUE(SFileOpenArchive((dir / "folder").c_str(), 0, 0, folder.out()));
        EXPECT_TRUE(zn::test::WriteFile(dir / "base/loose.txt", "loose"));
        // Competes with the a.txt in top and in c, so a lookup can show whether loose files are
        // tried before archives.
        EXPECT_TRUE(zn::test::WriteFile(dir / "base/a.txt", "loose a"));
        EXPECT_TRUE(SFileSetBasePath((dir / "base").c_str()));
    }

    // Goes from name to hash slot to block number while holding the lock, and returns the entry by
    // value so it can be used after the lock is gone. The name must be one the archive holds.
    FileBlockEntry EntryOf(const ScopedArchive& archive, const char* name) {
        ArchiveLock lock(archive.handle());
        const std::int64_t index = FindHashIndex(lock.archive(), name, true);
        EXPECT_GE(index, 0) << name;
        return GetBlockEntry(lock.archive(),
                             lock.archive()->hashes[static_cast<std::size_t>(index)].blockIndex);
    }
};

TEST(FileLookup, TheMatrixFindsEachNameWhereTheSearchOrderSaysItLives) {
    SearchSetup s;
    ASSERT_EQ(s.paths.size(), 3u);
    // A made-up digest, A0 to AF, is attached to b's dup.txt alone. A lookup that asks for it must
    // pass over c, which is searched before b.
    std::uint8_t md5B[16];
    for (int i = 0; i < 16; ++i)
        md5B[i] = static_cast<std::uint8_t>(0xA0 + i);
    {
        ArchiveLock lock(s.b.handle());
        const std::int64_t index = FindHashIndex(lock.archive(), "dup.txt", true);
        ASSERT_GE(index, 0);
        SetFileMd5(lock.archive(), lock.archive()->hashes[static_cast<std::size_t>(index)].blockIndex, md5B);
    }
    const auto storedB = static_cast<std::int64_t>(s.EntryOf(s.b, "dup.txt").storedSize);
    const auto storedC = static_cast<std::int64_t>(s.EntryOf(s.c, "dup.txt").storedSize);
    // The rows with an expected size can tell b from c only if the two stored sizes differ.
    ASSERT_NE(storedB, storedC);
    const std::uint8_t otherMd5[16] = {1};

    // Handle 0 searches all open archives, a null md5 and a size of -1 ask for no match on them,
    // and where is the handle the lookup must report, 0 for loose files and misses.
    struct Row {
        const char* label;
        ArchiveHandle handle;
        const char* name;
        std::uint32_t flags;
        const std::uint8_t* md5;
        std::int64_t size;
        int kind;
        ArchiveHandle where;
    };
    const ArchiveHandle top = s.top.handle(), b = s.b.handle(), c = s.c.handle();
    // Flag 2 looks for a loose file by its last path component and flag 1 by the path as given, so
    // somewhere/loose.txt is found with 2 but not with 1. Flag 8 shuts out the archives without
    // naming a loose search, which is why a.txt with 8 alone is not found and 8 | 2 finds
    // loose.txt.
    const Row rows[] = {
        {"higher priority first", 0, "a.txt", 0, nullptr, -1, kLookupInArchive, top},
        {"same priority: later opened first", 0, "dup.txt", 0, nullptr, -1, kLookupInArchive, c},
        {"lower archive only", 0, "b.txt", 0, nullptr, -1, kLookupInArchive, b},
        {"delete marker hides the lower copy", 0, "gone.txt", 0, nullptr, -1, kLookupDeleted, top},
        {"after the top archive", top, "gone.txt", kLookupAfterHandle, nullptr, -1, kLookupInArchive, b},
        {"after c", c, "dup.txt", kLookupAfterHandle, nullptr, -1, kLookupInArchive, b},
        {"after b nothing holds it", b, "dup.txt", kLookupAfterHandle, nullptr, -1, kLookupNotFound, 0},
        {"one archive by handle", b, "dup.txt", 0, nullptr, -1, kLookupInArchive, b},
        {"not in the named archive", b, "c.txt", 0, nullptr, -1, kLookupNotFound, 0},
        {"through the view", 0, "x.txt", 0, nullptr, -1, kLookupInArchive, s.view.handle()},
        {"the view by handle", s.view.handle(), "x.txt", 0, nullptr, -1, kLookupInArchive, s.view.handle()},
        {"directory archive", 0, "d.txt", 0, nullptr, -1, kLookupInDirectoryArchive, s.folder.handle()},
        {"loose by base name", 0, "somewhere\\loose.txt", 2, nullptr, -1, kLookupLooseFile, 0},
        {"loose by path", 0, "loose.txt", 1, nullptr, -1, kLookupLooseFile, 0},
        {"loose path keeps its folders", 0, "somewhere/loose.txt", 1, nullptr, -1, kLookupNotFound, 0},
        {"loose file beats the archives", 0, "a.txt", 2, nullptr, -1, kLookupLooseFile, 0},
        {"loose only", 0, "a.txt", 8, nullptr, -1, kLookupNotFound, 0},
        {"loose only finds loose", 0, "loose.txt", 8 | 2, nullptr, -1, kLookupLooseFile, 0},
        {"expected MD5 skips c", 0, "dup.txt", 0, md5B, -1, kLookupInArchive, b},
        {"expected MD5 nobody has", 0, "dup.txt", 0, otherMd5, -1, kLookupNotFound, 0},
        {"expected size of b", 0, "dup.txt", 0, nullptr, storedB, kLookupInArchive, b},
        {"expected size of c", 0, "dup.txt", 0, nullptr, storedC, kLookupInArchive, c},
        {"wrong expected size", 0, "dup.txt", 0, nullptr, 1, kLookupNotFound, 0},
        {"missing", 0, "nowhere.txt", 0, nullptr, -1, kLookupNotFound, 0},
    };
    for (const Row& r : rows) {
        // The handle and block start with values no row expects, so a lookup that leaves them
        // unwritten fails the checks.
        ArchiveHandle where = 99;
        DvxArchive* archive = nullptr;
        std::int32_t block = 7;
        char path[kLookupPathSize] = {};
        const int kind =
            GetFileBlockEntry(r.handle, r.name, r.md5, r.flags, &where, &archive, &block, path, r.size);
        EXPECT_EQ(kind, r.kind) << r.label;
        EXPECT_EQ(where, r.where) << r.label;
        EXPECT_EQ(block >= 0, kind == kLookupInArchive) << r.label;
        // A delete marker still reports the archive that holds it, though it gives no block.
        EXPECT_EQ(archive != nullptr,
                  kind == kLookupInArchive || kind == kLookupInDirectoryArchive || kind == kLookupDeleted)
            << r.label;
        if (kind == kLookupLooseFile || kind == kLookupInDirectoryArchive) {
            EXPECT_EQ(Corvanth::File::GetPathType(path), Corvanth::File::PathKind::File)
                << r.label << " " << path;
        }
        // Rows that yield an archive pointer must hand it back through ReleaseArchivePtr.
        if (archive != nullptr)
            ReleaseArchivePtr(archive);
    }

    // A search-disabled archive is skipped unless the lookup ignores the counts.
    s.c.get()->searchDisableCount.fetch_add(1);
    ArchiveHandle where = 0;
    // With c out of the search, dup.txt comes from b; ignoring the counts brings c back in front.
    EXPECT_EQ(FindFileEntry(0, "dup.txt", nullptr, 0, &where, nullptr, nullptr, -1), kLookupInArchive);
    EXPECT_EQ(where, b);
    EXPECT_EQ(FindFileEntry(0, "dup.txt", nullptr, kLookupIgnoreCounts, &where, nullptr, nullptr, -1),
              kLookupInArchive);
    EXPECT_EQ(where, c);
    // Must come before the precedence checks below, because c.txt exists only in c.
    s.c.get()->searchDisableCount.fetch_sub(1);

    // This call folds a delete marker into "not found", where GetFileBlockEntry reports it as its
    // own kind, so a separate query tells a deleted name from an absent one.
    EXPECT_EQ(FindFileEntry(0, "gone.txt", nullptr, 0, nullptr, nullptr, nullptr, -1), kLookupNotFound);
    EXPECT_TRUE(SFileIsFileDeleted(0, "gone.txt", 0));
    // The a.txt in top has priority 2 against 1 for b.txt in b. A name that exists also wins over
    // one that does not.
    EXPECT_TRUE(SFileFileTakesPrecedence("a.txt", "b.txt"));
    EXPECT_FALSE(SFileFileTakesPrecedence("b.txt", "a.txt"));
    EXPECT_TRUE(SFileFileTakesPrecedence("c.txt", "nowhere.txt"));
    EXPECT_FALSE(SFileFileTakesPrecedence("nowhere.txt", "c.txt"));
}

TEST(FileLookup, TheSearchListIsOrderedByHandle) {
    SearchSetup s;
    ASSERT_EQ(s.paths.size(), 3u);
    // With no array to fill, the call returns the capacity a caller needs. An array that is too
    // short gets the same answer, but its slots are still filled from the front of the list, as
    // the two-slot call below shows.
    EXPECT_EQ(GetArchiveSearchList(nullptr, 0), kHandleSlots);
    ArchiveHandle list[kHandleSlots];
    const int count = GetArchiveSearchList(list, kHandleSlots);
    ASSERT_GE(count, 5);
    // Handles fall strictly from one entry to the next, so the search order can be read off their
    // values and no handle appears twice.
    for (int i = 1; i < count; ++i)
        EXPECT_GT(list[i - 1], list[i]);
    EXPECT_EQ(list[0], s.top.handle());
    ArchiveHandle two[2];
    EXPECT_EQ(GetArchiveSearchList(two, 2), kHandleSlots);
    EXPECT_EQ(two[0], list[0]);
    // Passing 0 starts the walk at the head of the list, and a return of 0 marks its end.
    EXPECT_EQ(GetNextArchiveHandle(0), list[0]);
    for (int i = 1; i < count; ++i)
        EXPECT_EQ(GetNextArchiveHandle(list[i - 1]), list[i]);
    EXPECT_EQ(GetNextArchiveHandle(list[count - 1]), 0u);
}

TEST(FileLookup, FindBlockByMD5TakesTheSmallestBlockAtOrAboveTheStart) {
    SearchSetup s;
    ASSERT_EQ(s.paths.size(), 3u);
    DvxArchive* c = s.c.get();
    ASSERT_TRUE(InitializeTables(c));
    const std::uint8_t md5[16] = {9, 9, 9};
    // Blocks 0 and 2 share a digest and block 1 does not. Starting at 0 finds 0, starting at 1
    // skips to 2, and starting at 3 finds nothing. A start of -1 promises only some match, so the
    // test does not pin which block it gives.
    SetFileMd5(c, 0, md5);
    SetFileMd5(c, 2, md5);
    EXPECT_NE(FindBlockByMD5(c, md5, -1), -1);
    EXPECT_EQ(FindBlockByMD5(c, md5, 0), 0);
    EXPECT_EQ(FindBlockByMD5(c, md5, 1), 2);
    EXPECT_EQ(FindBlockByMD5(c, md5, 3), -1);
    const std::uint8_t none[16] = {7};
    EXPECT_EQ(FindBlockByMD5(c, none, -1), -1);
}

TEST(FileOpen, OpenedFilesReadBackWhatTheirArchiveHolds) {
    SearchSetup s;
    ASSERT_EQ(s.paths.size(), 3u);
    struct Row {
        ArchiveHandle handle;
        const char* name;
        std::uint32_t flags;
        int result;
        std::string content;
    };
    const Row rows[] = {
        {0, "dup.txt", 0, kFileOpenedFromArchive, ContentOf("c", "dup.txt")},
        {0, "x.txt", 0, kFileOpenedFromArchive, ContentOf("b", "sub\\x.txt")},
        {s.b.handle(), "sub/x.txt", 0, kFileOpenedFromArchive, ContentOf("b", "sub\\x.txt")},
        {0, "d.txt", 0, kFileOpenedLoose, "on disk d"},
        {0, "a.txt", 2, kFileOpenedLoose, "loose a"},
        {0, "gone.txt", 0, kFileOpenFailed, ""},
        {0, "nowhere.txt", 0, kFileOpenFailed, ""},
    };
    for (const Row& r : rows) {
        // Starts as a bogus non-null pointer to show that a failed open sets it to null.
        HSFILE file = reinterpret_cast<HSFILE>(1);
        EXPECT_EQ(SFileOpenFileEx(r.handle, r.name, nullptr, r.flags, &file, nullptr, -1), r.result)
            << r.name;
        if (r.result == kFileOpenFailed) {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(SFileGetLastError(), kErrorFileNotFound) << r.name;
            continue;
        }
        ASSERT_NE(file, nullptr) << r.name;
        // Five spare bytes make the second read run past the end. For "loose a", 7 bytes long, the
        // buffer is 12: the first read takes 3, the second asks for 9 and gets 4.
        std::string got(r.content.size() + 5, '\0');
        std::uint32_t read = 0;
        EXPECT_TRUE(SFileReadFile(file, got.data(), 3, &read));
        EXPECT_EQ(read, 3u);
        EXPECT_TRUE(SFileReadFile(file, got.data() + 3, static_cast<std::uint32_t>(got.size() - 3), &read));
        EXPECT_EQ(read, r.content.size() - 3) << r.name;
        EXPECT_EQ(SFileGetLastError(), kErrorEndOfFile) << "a short read says so";
        got.resize(3 + read);
        EXPECT_EQ(got, r.content) << r.name;
        // Cleared so that the end-of-file error seen next must come from the next read.
        SFileSetLastError(0);
        // Reading at the very end still succeeds, with a count of 0 and the error set. Without a
        // count pointer the same read returns false.
        EXPECT_TRUE(SFileReadFile(file, got.data(), 1, &read));
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(SFileGetLastError(), kErrorEndOfFile);
        EXPECT_FALSE(SFileReadFile(file, got.data(), 1, nullptr));
        EXPECT_TRUE(SFileCloseFile(file));
    }

    // A file found through the view remembers it, and opens again through it.
    HSFILE file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(0, "x.txt", nullptr, 0, &file, nullptr, -1), kFileOpenedFromArchive);
    EXPECT_EQ(file->record->foundIn, s.view.handle());
    HSFILE again = nullptr;
    EXPECT_TRUE(SFileOpenFileAgain(file, &again));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->record->foundIn, s.view.handle());
    SFileCloseFile(again);
    SFileCloseFile(file);
}

TEST(FileOpen, AnEntryWhoseSizesDisagreeWithoutStorageBitsIsInvalid) {
    SearchSetup s;
    ASSERT_EQ(s.paths.size(), 3u);
    {
        // The lock lives only in this block, so it is released before the open below.
        ArchiveLock lock(s.c.handle());
        const std::int64_t index = FindHashIndex(lock.archive(), "c.txt", true);
        ASSERT_GE(index, 0);
        const std::uint32_t block = lock.archive()->hashes[static_cast<std::size_t>(index)].blockIndex;
        FileBlockEntry entry = GetBlockEntry(lock.archive(), block);
        // Leaves the exists bit alone, so nothing in the flags accounts for a stored size one byte
        // larger than the file size. The open must fail with a verify error, not as a missing
        // file.
        entry.flags = kBlockExists;
        entry.storedSize = entry.fileSize + 1;
        SetBlockEntry(lock.archive(), block, entry);
    }
    HSFILE file = nullptr;
    EXPECT_EQ(SFileOpenFileEx(0, "c.txt", nullptr, 0, &file, nullptr, -1), kFileOpenFailed);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(SFileGetLastError(), kErrorRepairVerify);
}

TEST(FileOpen, LoadFileGivesTheWholeFileWithZeroedExtraBytes) {
    SearchSetup s;
    ASSERT_EQ(s.paths.size(), 3u);
    void* buffer = nullptr;
    std::uint32_t size = 0;
    ASSERT_TRUE(SFileLoadFile(s.top.handle(), "only-top.txt", &buffer, &size, 1, 0));
    const std::string expected = ContentOf("top", "only-top.txt");
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(std::string(static_cast<char*>(buffer)), expected) << "NUL-terminated by the extra byte";
    SFileUnloadFile(buffer);

    // Handle 0 with the loose flags loads a loose file.
    ASSERT_TRUE(SFileLoadFile(0, "loose.txt", &buffer, &size, 4, 2));
    // The reported size leaves out the extra bytes: 5 here, with four zeros after them, hence the
    // 9 bytes compared.
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(buffer, "loose\0\0\0\0", 9), 0);
    SFileUnloadFile(buffer);

    char into[64];
    // The filler shows how far the load writes: five bytes of text and two zeros, with the eighth
    // byte still an x.
    std::memset(into, 'x', sizeof into);
    ASSERT_TRUE(SFileLoadFileInto(0, "loose.txt", into, &size, 2, 2));
    EXPECT_EQ(std::string(into, 8), std::string("loose\0\0x", 8));

    // Both outputs start with junk, since a failed load has to clear them.
    buffer = reinterpret_cast<void*>(1);
    size = 9;
    EXPECT_FALSE(SFileLoadFile(0, "nowhere.txt", &buffer, &size, 1, 0));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
}

// --- the read retry --------------------------------------------------------------------

struct RetryRecorder {
    static inline std::vector<std::uint32_t> sleeps;
    static inline int reopens = 0;
    static inline int yesAnswers = 0;  // how many times reopen says yes
    // With yesAnswers at 2, the first two calls return true and the third returns false.
    static bool Reopen(HSFILE) { return ++reopens <= yesAnswers; }
    static void Sleep(std::uint32_t ms) { sleeps.push_back(ms); }
};

// Saves the global hooks before replacing them, and clears the recorded sleeps and calls. It
// leaves yesAnswers alone, so a test sets that itself.
class HooksGuard {
  public:
    HooksGuard() : saved_(GetReadRetryHooks()) {
        GetReadRetryHooks() = {RetryRecorder::Reopen, RetryRecorder::Sleep};
        RetryRecorder::sleeps.clear();
        RetryRecorder::reopens = 0;
    }
    ~HooksGuard() { GetReadRetryHooks() = saved_; }
    HooksGuard(const HooksGuard&) = delete;
    HooksGuard& operator=(const HooksGuard&) = delete;

  private:
    ReadRetryHooks saved_;
};

// Every read below this node fails; the rest goes through unchanged.
struct FailingReads {
    static inline int reads = 0;
    static inline int markedReads = 0;
    static bool Read(const System_Dunvex::IOLayer*, System_Dunvex::IOParams*) {
        ++reads;
        // Counts the reads made while the retry marker is set, which tells a marked retry from an
        // ordinary one.
        if (GetReadRetryMarker())
            ++markedReads;
        return false;
    }
    // A copy of the file's top node that lives inside this object. The record points at it until
    // the destructor runs, so the guard must end before the file is closed.
    System_Dunvex::IOLayer node;
    const System_Dunvex::IOLayer* original;
    ArchiveFileRecord* record;
    explicit FailingReads(HSFILE file)
        : node(*file->record->stack), original(file->record->stack), record(file->record) {
        // Only the read slot changes; the other slots keep the functions copied from the original
        // node.
        node.slots[System_Dunvex::IOSlotOf(System_Dunvex::IOOp::kRead)] = Read;
        record->stack = &node;
        reads = markedReads = 0;
    }
    ~FailingReads() { record->stack = original; }
    FailingReads(const FailingReads&) = delete;
    FailingReads& operator=(const FailingReads&) = delete;
};

TEST(FileOpen, AFailingReadRetriesOnTheScheduleWhileTheFileIsRepaired) {
    SearchSetup s;
    ASSERT_EQ(s.paths.size(), 3u);
    struct Row {
        const char* label;
        int yes;
        bool retryDisabled;
        std::vector<std::uint32_t> sleeps;
        int reads;
        int markedReads;
    };
    // With repair always succeeding, the five pauses add up to 2800 ms and there are seven reads:
    // the first and six repeats, one more than the pauses. Two repairs give two pauses and three
    // reads. With no repair at all, one marked retry follows at once, unless retries are switched
    // off.
    const Row rows[] = {
        {"always repaired", 100, false, {100, 200, 500, 1000, 1000}, 7, 0},
        {"repaired twice", 2, false, {100, 200}, 3, 0},
        {"never repaired, retry on", 0, false, {}, 2, 1},
        {"never repaired, retry off", 0, true, {}, 1, 0},
    };
    for (const Row& r : rows) {
        HooksGuard hooks;
        RetryRecorder::yesAnswers = r.yes;
        SFileEnableReadRetry(!r.retryDisabled);
        HSFILE file = nullptr;
        ASSERT_TRUE(SFileOpenFile(s.c.handle(), "c.txt", 0, &file));
        std::uint32_t read = 9;
        char buffer[8];
        // Taken before the read, so that only messages posted from here on are searched.
        const std::int32_t depth = TraceDepth();
        {
            FailingReads failing(file);
            EXPECT_FALSE(SFileReadFile(file, buffer, sizeof buffer, &read)) << r.label;
        }
        EXPECT_EQ(read, 0u) << r.label;
        // A failed read must not move the file position, even after several attempts.
        EXPECT_EQ(file->record->position, 0u) << r.label;
        EXPECT_EQ(RetryRecorder::sleeps, r.sleeps) << r.label;
        EXPECT_EQ(FailingReads::reads, r.reads) << r.label;
        EXPECT_EQ(FailingReads::markedReads, r.markedReads) << r.label;
        // The marker must not stay set once the read has returned.
        EXPECT_FALSE(GetReadRetryMarker());
        const std::string archiveName = s.c.get()->name;
        EXPECT_TRUE(Contains(PostedSince(depth), "0 SFileReadFile - c.txt - " + archiveName)) << r.label;
        SFileCloseFile(file);
    }
    // The last row leaves retries off, so they are switched on again for later tests.
    SFileEnableReadRetry(true);
}

}  // namespace
}  // namespace zn::archive_test
