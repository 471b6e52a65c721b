// Writing loose files: the three ways SFileCreateFile makes one (an absolute
// path, a name below the base path, a name below a directory archive), the
// refusals, the open-file calls a writer uses, the modes that the caller's
// umask gives (in children), and the archive accessors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "archive/FileAccess.h"
#include "archive/FileCreate.h"
#include "archive/FileLookup.h"
#include "archive/FileOpen.h"
#include "archive/tests/OpenFixtures.h"

namespace zn::archive_test {
namespace {

// Writes at the current position and moves it on. The text goes out without a terminator, so the
// file holds exactly its bytes.
bool WriteAll(HSFILE file, const std::string& text) {
    return SFileWriteFile(file, text.data(), static_cast<std::uint32_t>(text.size()));
}

// Each row writes its own label and reads it back from the expected place, so a file that landed
// elsewhere would show.
TEST(LooseFile, EachFormOfCreateWritesWhereItSaysAndMakesMissingFolders) {
    zn::test::TempDir dir;
    BasePathGuard base;
    // Just the two roots are made here. The folders below them, such as abs/deep and rel/sub, are
    // missing on purpose and left to SFileCreateFile.
    ASSERT_EQ(std::system(("mkdir -p '" + (dir / "base") + "' '" + (dir / "folder") + "'").c_str()), 0);
    ASSERT_TRUE(SFileSetBasePath((dir / "base").c_str()));
    ScopedArchive folder;
    ASSERT_TRUE(SFileOpenArchive((dir / "folder").c_str(), 0, 0, folder.out()));

    struct Row {
        const char* label;
        bool folderArchive;
        std::string name;
        std::uint32_t flags;
        std::string lands;
    };
    // Flag 2 asks for a loose file and wins over an archive handle: the last row passes the
    // directory archive and still lands below the base path. With flags 0 the handle decides.
    // Backslashes in a name separate folders, so rel\sub\three.txt ends up two folders deep.
    const Row rows[] = {
        {"absolute path", false, dir / "abs/deep/one.txt", 3, dir / "abs/deep/one.txt"},
        {"below the base path", false, "rel/two.txt", 2, dir / "base/rel/two.txt"},
        {"backslashes below the base path", false, "rel\\sub\\three.txt", 2, dir / "base/rel/sub/three.txt"},
        {"below a directory archive", true, "made/four.txt", 0, dir / "folder/made/four.txt"},
        {"a directory archive with flag 2 still uses the base path", true, "five.txt", 2,
         dir / "base/five.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        HSFILE file = nullptr;
        ASSERT_TRUE(
            SFileCreateFile(row.folderArchive ? folder.handle() : 0, row.name.c_str(), 5, row.flags, &file));
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(WriteAll(file, row.label));
        // The position has moved by the bytes written, 13 for "absolute path".
        EXPECT_EQ(SFileGetFilePointer(file), static_cast<std::int64_t>(std::strlen(row.label)));
        EXPECT_TRUE(SFileFlushFile(file));
        // Closed before the file is read back by its path, so the content checked is what remains
        // after the close.
        SFileCloseFile(file);
        EXPECT_EQ(zn::test::ReadFile(row.lands), row.label);
    }
}

TEST(LooseFile, CreateRefusesLineBreaksExistingFilesAndArchiveEntries) {
    zn::test::TempDir dir;
    const std::string path = dir / "exists.txt";
    ASSERT_TRUE(zn::test::WriteFile(path, "old content"));
    // A non-null start value, which is not dereferenced, makes it visible that a refused create
    // resets the caller's handle to null.
    HSFILE file = reinterpret_cast<HSFILE>(1);

    // An error value set beforehand shows that the line break refusal leaves the last error as it
    // was, unlike the existing file below, which sets 1006.
    SFileSetLastError(5);
    for (const char* bad : {"a\nb.txt", "a\rb.txt"}) {
        EXPECT_FALSE(SFileCreateFile(0, (dir / bad).c_str(), 0, 3, &file)) << bad;
        EXPECT_EQ(file, nullptr);
    }
    EXPECT_EQ(SFileGetLastError(), 5u) << "a line break sets no error";
    // The name must be refused as a whole; cutting it at the line break would have left a file
    // called "a".
    EXPECT_FALSE(zn::test::Exists(dir / "a"));

    // Taken right before the call, so that the messages looked at below belong to this failure and
    // not to an earlier one.
    const std::int32_t depth = TraceDepth();
    EXPECT_FALSE(SFileCreateFile(0, path.c_str(), 0, 2, &file)) << "create-new refuses an existing file";
    EXPECT_EQ(SFileGetLastError(), 1006u);
    EXPECT_FALSE(Contains(PostedSince(depth), "1006")) << "the failure is not posted";
    EXPECT_EQ(zn::test::ReadFile(path), "old content");

    ASSERT_TRUE(SFileCreateFile(0, path.c_str(), 0, 3, &file)) << "flag 1 replaces it";
    // The size is 0 before anything is written, so the old content goes at the create and not at
    // the first write.
    EXPECT_EQ(SFileGetFileSize(file), 0);
    EXPECT_TRUE(WriteAll(file, "new"));
    SFileCloseFile(file);
    EXPECT_EQ(zn::test::ReadFile(path), "new");

    EXPECT_FALSE(SFileCreateFile(0, "no-archive.txt", 0, 0, &file)) << "no archive and no flag 2";
    const std::vector<std::string> built = CachedArchives({"{\"files\":" + FilesJson({"a.txt"}) + "}"});
    ASSERT_EQ(built.size(), 1u);
    ScopedArchive archive;
    ASSERT_TRUE(SFileOpenArchive(built[0].c_str(), 0, 0, archive.out()));
    // The archive was opened without write access, so a file cannot be added to it, and the handle
    // is null again after the refusal.
    EXPECT_FALSE(SFileCreateFile(archive.handle(), "b.txt", 3, 0, &file)) << "not opened for writing";
    EXPECT_EQ(file, nullptr);
}

TEST(LooseFile, OpenFileCallsMoveSizeAndReportThroughTheLayers) {
    zn::test::TempDir dir;
    HSFILE file = nullptr;
    const std::string path = dir / "calls.bin";
    // Flags 0x23 are the 3 used above plus 0x20, which brings in the mutex layer, so the calls
    // below pass through it too.
    ASSERT_TRUE(SFileCreateFile(0, path.c_str(), 0, 0x23, &file)) << "with the mutex layer";
    EXPECT_STREQ(SFileGetFileName(file), path.c_str());
    // Room for seven characters and the terminator. The longer path is cut to fit, and the call
    // still reports success.
    char name[8];
    EXPECT_TRUE(SFileCopyFileName(file, name, sizeof name));
    EXPECT_EQ(std::string(name), path.substr(0, 7));

    EXPECT_TRUE(WriteAll(file, "0123456789"));
    // Replaces the two bytes at offset 2, giving "01AB456789", while the position stays at 10 from
    // the write before.
    EXPECT_TRUE(SFileWriteFileAt(file, "AB", 2, 2));
    EXPECT_EQ(SFileGetFilePointer(file), 10) << "a write at an offset leaves the position";
    EXPECT_EQ(SFileGetFileSize(file), 10);

    struct Seek {
        std::int64_t offset;
        int origin;
        std::int64_t result;
    };
    // The rows build on each other, since origin 1 counts from where the last row ended: 3, then 3
    // + 2 = 5, then 5 - 20, which stops at 0. Origin 2 counts from the end, so -4 gives 10 - 4 =
    // 6. Going past the end to 15 is allowed, going below 0 is not.
    const Seek seeks[] = {{3, 0, 3}, {2, 1, 5}, {-20, 1, 0}, {-4, 2, 6}, {5, 2, 15}, {-1, 0, 0}};
    for (const Seek& s : seeks)
        EXPECT_EQ(SFileSeekFile(file, s.offset, s.origin), s.result) << s.offset << " from " << s.origin;
    SFileSetFilePointer(file, 4);
    EXPECT_EQ(SFileGetFilePointer(file), 4);
    // Written at position 4, this gives "01ABx56789"; the cut to 8 bytes then leaves "01ABx567",
    // which is what the file holds at the end.
    EXPECT_TRUE(WriteAll(file, "x"));
    EXPECT_TRUE(SFileSetFileSize(file, 8));
    EXPECT_EQ(SFileGetFileSize(file), 8);

    std::uint8_t md5[16];
    // Filled with a value other than zero to show that the failing call clears the buffer and
    // leaves no stale bytes behind.
    std::memset(md5, 0xEE, sizeof md5);
    EXPECT_FALSE(SFileGetFileMD5(file, md5)) << "a loose file has no recorded MD5";
    EXPECT_EQ(md5[0], 0);
    EXPECT_EQ(SFileGetFileFlags(file), 0u);
    EXPECT_EQ(SFileGetFileArchive(file), 0u);
    // Discarding does not undo the writes to a loose file; the content is checked right after.
    EXPECT_TRUE(SFileDiscardAndCloseFile(file));
    EXPECT_EQ(zn::test::ReadFile(path), "01ABx567");

    // What each call answers without a file.
    EXPECT_STREQ(SFileGetFileName(nullptr), "");
    // Without a file the answers differ by call: copying the name, setting the size and flushing
    // succeed, reading a size or position gives -1, and the writes fail.
    EXPECT_TRUE(SFileCopyFileName(nullptr, name, sizeof name));
    EXPECT_STREQ(name, "");
    EXPECT_EQ(SFileGetFileSize(nullptr), -1);
    EXPECT_EQ(SFileGetFilePointer(nullptr), -1);
    EXPECT_FALSE(SFileGetFileMD5(nullptr, md5));
    EXPECT_FALSE(SFileWriteFile(nullptr, "x", 1));
    EXPECT_FALSE(SFileWriteFileAt(nullptr, "x", 0, 1));
    EXPECT_TRUE(SFileSetFileSize(nullptr, 3));
    EXPECT_TRUE(SFileFlushFile(nullptr));
    EXPECT_EQ(SFileGetFileFlags(nullptr), 0u);
    EXPECT_EQ(ReleaseHandleRecord(nullptr), 0);
}

// ReleaseHandleRecord gives back a reference without freeing the handle object, and returns how
// many references are left.
TEST(LooseFile, ReleasingTheHandleRecordLeavesTheHolder) {
    zn::test::TempDir dir;
    ASSERT_TRUE(zn::test::WriteFile(dir / "r.txt", "r"));
    HSFILE file = nullptr;
    ASSERT_TRUE(SFileOpenFile(0, (dir / "r.txt").c_str(), 1, &file));
    HSFILE copy = CopyFileRecordRef(file);
    EXPECT_EQ(ReleaseHandleRecord(copy), 1);
    EXPECT_NE(copy->record, nullptr) << "another reference is left";
    // The reference is already given back but the pointer is still set, because another holder
    // remains. It is cleared by hand before the holder is deleted, so that the same reference is
    // not given back through it again.
    copy->record = nullptr;
    delete copy;
    // The last reference takes the record with it, so here the call clears the pointer itself. The
    // close below then gets a handle without a record.
    EXPECT_EQ(ReleaseHandleRecord(file), 0);
    EXPECT_EQ(file->record, nullptr);
    SFileCloseFile(file);
}

// Creates `dir`/a/b/c.txt with flags 3 under `mask`; 0 when the modes are the umask's.
int CreateUnderUmask(const std::string& dir, mode_t mask) {
    // The mask belongs to the whole process, so this runs in a child and does not disturb other
    // tests. The return value tells what went wrong: 1 is a failed create, 2 a folder's mode, 3
    // the file's mode and 4 a changed mask.
    umask(mask);
    HSFILE file = nullptr;
    if (!SFileCreateFile(0, (dir + "/a/b/c.txt").c_str(), 1, 3, &file))
        return 1;
    SFileWriteFile(file, "c", 1);
    SFileCloseFile(file);
    // The modes are the full ones less the mask's bits: with 027 the folders get 0750 and the file
    // 0640. Both new folders are checked, since each is made by the create.
    if (zn::test::ModeOf(dir + "/a") != (0777 & ~mask) || zn::test::ModeOf(dir + "/a/b") != (0777 & ~mask))
        return 2;
    if (zn::test::ModeOf(dir + "/a/b/c.txt") != (0666 & ~mask))
        return 3;
    // umask can be read just by setting it, so it is set to the same value and the old one
    // compared. A difference means that the create left another mask behind.
    return umask(mask) == mask ? 0 : 4;
}

TEST(LooseFile, CreatedFilesAndFoldersKeepTheCallersUmask) {
    // Mask 0 matters most for a hidden restriction: the folders must then come out as 0777 and the
    // file as 0666.
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        zn::test::TempDir dir;
        const zn::test::ChildStatus status =
            zn::test::RunInChild([&] { return CreateUnderUmask(dir.path(), mask); });
        EXPECT_TRUE(status.ExitedWith(0)) << "umask " << mask << ": " << status.Describe();
    }
    // An unprivileged caller writes into its own folder the same way.
    zn::test::TempDir shared(true);
    const zn::test::ChildStatus status =
        zn::test::RunAsNobody([&] { return CreateUnderUmask(shared.path(), 027); });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
    // The reverse check shows that the child has really given up its rights. One still running as
    // root could create the file and would exit with 0.
    EXPECT_FALSE(zn::test::RunAsNobody([] {
                     HSFILE file = nullptr;
                     return SFileCreateFile(0, "/root/zn-loose-test/x.txt", 0, 3, &file) ? 0 : 1;
                 }).ExitedWith(0))
        << "nobody cannot create below /root";
}

TEST(ArchiveAccessors, NamesSizesAndTheFastCopyTest) {
    zn::test::TempDir dir;
    // The two archives differ in version and sector size, and the second adds an enciphered file
    // and a delete marker for the lookups and copy rows below.
    const std::vector<std::string> built = CachedArchives(
        {"{\"version\":3,\"sector_size\":4096,\"files\":" + FilesJson({"sub\\x.txt", "y.txt"}) + "}",
         "{\"version\":1,\"sector_size\":8192,\"files\":[{\"name\":\"e.txt\",\"content\":\"e\","
         "\"encrypt\":true},{\"name\":\"gone.txt\",\"delete\":true}]}"});
    ASSERT_EQ(built.size(), 2u);
    ScopedArchive v3, v1, view, folder;
    ASSERT_TRUE(SFileOpenArchive(built[0].c_str(), 3, 0, v3.out()));
    ASSERT_TRUE(SFileOpenArchive(built[1].c_str(), 1, 0, v1.out()));
    ASSERT_TRUE(SFileOpenArchiveView(v3.handle(), "sub", 2, view.out()));
    ASSERT_TRUE(SFileOpenArchive(dir.path().c_str(), 0, 0, folder.out()));

    // An invalid handle is answered with 4096 rather than 0, so the result alone does not tell
    // whether the handle was good.
    EXPECT_EQ(SFileGetSectorSize(0x12345), 4096u);
    EXPECT_EQ(SFileGetSectorSize(v1.handle()), 8192u);
    EXPECT_EQ(SFileGetHeaderSize(v3.handle()), 208u);
    EXPECT_EQ(SFileGetRawChunkSize(v1.handle()), 0u);
    char name[2048];
    // A view is named after its archive's path, then '#' and its folder with a closing backslash.
    // The archive itself gives the bare path, and a directory archive ends in a backslash.
    ASSERT_TRUE(SFileGetArchiveFullName(view.handle(), name, sizeof name));
    EXPECT_EQ(std::string(name), built[0] + "#sub\\");
    ASSERT_TRUE(SFileGetArchiveFullName(v3.handle(), name, sizeof name));
    EXPECT_EQ(std::string(name), built[0]);
    ASSERT_TRUE(SFileGetArchiveFullName(folder.handle(), name, sizeof name));
    EXPECT_EQ(std::string(name).back(), '\\');
    EXPECT_FALSE(SFileGetArchiveFullName(0x12345, name, sizeof name));
    // The preset 9 shows that a failing call still writes its output, as 0.
    std::uint32_t priority = 9;
    EXPECT_FALSE(SFileGetArchivePriority(0x12345, &priority));
    EXPECT_EQ(priority, 0u);
    EXPECT_TRUE(SFileGetArchivePriority(view.handle(), &priority));
    // The view has the priority it was opened with, 2, and not the 3 of the archive below it.
    EXPECT_EQ(priority, 2u);
    bool isView = false;
    EXPECT_TRUE(SFileIsArchiveView(view.handle(), &isView));
    EXPECT_TRUE(isView);

    FileBlockEntry entry{};
    EXPECT_EQ(GetFileBlockEntryResult(v3.handle(), "y.txt", 0, &entry), kLookupInArchive);
    EXPECT_NE(entry.flags & kBlockExists, 0u);
    // The entry still holds y.txt from the lookup above, so the zero flags afterwards show that a
    // failed lookup clears it.
    EXPECT_EQ(GetFileBlockEntryResult(v1.handle(), "gone.txt", 0, &entry), kLookupNotFound)
        << "a delete marker counts as absent";
    EXPECT_EQ(entry.flags, 0u);

    HSFILE y = nullptr, e = nullptr;
    ASSERT_TRUE(SFileOpenFile(v3.handle(), "y.txt", 0, &y));
    ASSERT_TRUE(SFileOpenFile(v1.handle(), "e.txt", 0, &e));
    HSFILE loose = nullptr;
    ASSERT_TRUE(SFileCreateFile(0, (dir / "l.txt").c_str(), 0, 3, &loose));
    // Opens the archive of y.txt a second time, which gives a target with the same sector size as
    // the source under a handle of its own.
    ScopedArchive v3again;
    ASSERT_TRUE(SFileOpenArchive(built[0].c_str(), 0, 0, v3again.out()));
    struct Fast {
        const char* label;
        HSFILE source;
        ArchiveHandle target;
        std::uint32_t flags;
        std::uint64_t range;
        bool fast;
    };
    // The first row is the one that qualifies; the others each change something that rules the
    // fast copy out. The second, for example, goes from 4096-byte sectors to 8192-byte ones.
    const Fast rows[] = {
        {"same sector size", y, v3again.handle(), 0, 0, true},
        {"other sector size", y, v1.handle(), 0, 0, false},
        {"open flag 0x100000", y, v3again.handle(), 0x100000, 0, false},
        {"a range", y, v3again.handle(), 0, 10, false},
        {"enciphered source", e, v3.handle(), 0, 0, false},
        {"directory archive target", y, folder.handle(), 0, 0, false},
        {"invalid target", y, 0x12345, 0, 0, false},
        {"loose source", loose, v3.handle(), 0, 0, false},
    };
    for (const Fast& row : rows)
        EXPECT_EQ(CanCopyFileFast(row.source, row.target, row.flags, row.range), row.fast) << row.label;
    std::uint8_t md5[16];
    EXPECT_TRUE(SFileGetFileMD5(y, md5)) << "the tool records MD5s in the attributes";
    // The files are closed by hand, before the ScopedArchive objects go out of scope at the end of
    // the test.
    SFileCloseFile(y);
    SFileCloseFile(e);
    SFileCloseFile(loose);
}

TEST(ArchiveAccessors, SettingsAndFilesOfAnArchiveByHandle) {
    zn::test::TempDir dir;
    const std::vector<std::string> built =
        CachedArchives({"{\"stub\":512,\"files\":" + FilesJson({"s.txt"}) + "}"});
    ASSERT_EQ(built.size(), 1u);
    ScopedArchive archive, folder;
    ASSERT_TRUE(SFileOpenArchive(built[0].c_str(), 0, 0, archive.out()));
    ASSERT_TRUE(SFileOpenArchive(dir.path().c_str(), 0, 0, folder.out()));
    const ArchiveHandle h = archive.handle();
    const ArchiveHandle invalid = 0x12345;

    SFileSetLocale(h, 0x409);
    EXPECT_EQ(SFileGetLocale(h), 0x409);
    EXPECT_EQ(SFileGetLocale(invalid), 0);
    // The locale, and the platform below, go back to 0 so that the later lookups of s.txt run with
    // the same settings as at the start.
    SFileSetLocale(h, 0);
    SFileSetPlatform(h, 3);
    EXPECT_EQ(archive.get()->platform, 3);
    SFileSetPlatform(h, 0);
    SFileSetSearchFlags(h, 0x55);
    EXPECT_EQ(SFileGetSearchFlags(h), 0x55u);
    EXPECT_EQ(SFileGetSearchFlags(invalid), 0u);
    std::uint32_t checksums = 9;
    EXPECT_FALSE(SFileGetChecksumFlags(invalid, &checksums));
    EXPECT_EQ(checksums, 0u);
    EXPECT_TRUE(SFileSetChecksumFlags(h, 1));
    EXPECT_TRUE(SFileGetChecksumFlags(h, &checksums));
    EXPECT_EQ(checksums, 1u);
    const std::uint16_t types[] = {2, 0x12};
    SFileSetCompressionTypes(h, 2, types);
    // The list must arrive in full and in the order given, here compared in the archive object
    // itself.
    EXPECT_EQ(archive.get()->compressionTypes, (std::vector<std::uint16_t>{2, 0x12}));

    // Disabling search hides the archive from the search list's lookups until it is enabled again.
    EXPECT_TRUE(SFileEnableArchiveSearch(h, false));
    // Handle 0 searches the list of open archives, which now skips this one. Asking the archive by
    // its own handle, with the counts ignored, still finds the file.
    EXPECT_EQ(FindFileEntry(0, "s.txt", nullptr, 0, nullptr, nullptr, nullptr, -1), kLookupNotFound);
    EXPECT_EQ(FindFileEntry(h, "s.txt", nullptr, kLookupIgnoreCounts, nullptr, nullptr, nullptr, -1),
              kLookupInArchive);
    EXPECT_TRUE(SFileEnableArchiveSearch(h, true));
    EXPECT_EQ(FindFileEntry(0, "s.txt", nullptr, 0, nullptr, nullptr, nullptr, -1), kLookupInArchive);
    EXPECT_FALSE(SFileEnableArchiveSearch(invalid, true));

    bool isFile = true;
    EXPECT_TRUE(SFileIsArchiveFile(folder.handle(), &isFile));
    EXPECT_FALSE(isFile);
    // An unknown handle is not an error for this call: it succeeds and answers false. Flushing or
    // enabling search with the same handle fails.
    EXPECT_TRUE(SFileIsArchiveFile(invalid, &isFile));
    EXPECT_FALSE(isFile);
    EXPECT_TRUE(SFileIsArchiveFile(h, &isFile));
    EXPECT_TRUE(isFile);
    std::uint64_t offset = 1;
    EXPECT_TRUE(SFileGetArchiveOffset(h, &offset));
    // The archive was built behind a 512-byte stub, so that is where it starts in its file.
    EXPECT_EQ(offset, 512u);
    EXPECT_EQ(SFileGetCreateChunkSize(h), 0u);

    HSFILE duplicate = nullptr;
    EXPECT_FALSE(SFileDuplicateArchiveFile(folder.handle(), &duplicate));
    ASSERT_TRUE(SFileDuplicateArchiveFile(h, &duplicate));
    // The duplicate begins at the archive and not at the file's first byte, so its size is that of
    // the whole file less the 512 bytes of stub.
    EXPECT_EQ(SFileGetFileSize(duplicate),
              static_cast<std::int64_t>(zn::test::ReadFile(built[0]).size()) - 512);
    EXPECT_NE(SFileGetFileHandle(duplicate), nullptr);
    SFileCloseFile(duplicate);
    EXPECT_TRUE(SFileFlushArchive(folder.handle()));
    EXPECT_TRUE(SFileFlushArchive(h));
    EXPECT_FALSE(SFileFlushArchive(invalid));
    // Reopening returns nothing to check, so the load below is what proves that the archive is
    // still usable.
    SFileReopenArchive(h);
    SFileReopenArchive(folder.handle());
    void* data = nullptr;
    ASSERT_TRUE(SFileLoadFile(h, "s.txt", &data, nullptr, 0, 0)) << "still readable after a reopen";
    SFileUnloadFile(data);
    HSFILE s = nullptr;
    ASSERT_TRUE(SFileOpenFile(h, "s.txt", 0, &s));
    // A file inside an archive has no system handle of its own and reports that of its archive.
    EXPECT_EQ(SFileGetFileHandle(s), GetArchiveFileHandle(archive.get()));
    EXPECT_EQ(SFileGetFileArchive(s), h);
    SFileCloseFile(s);
    EXPECT_EQ(SFileGetFileHandle(nullptr), nullptr);

    // The archive is closed by hand, so the next line clears the copy in the holder, which would
    // otherwise still name a closed archive. The local h keeps the old value to show that it no
    // longer leads to an archive.
    SFileCloseArchiveDiscard(h);
    *archive.out() = 0;
    EXPECT_EQ(GetArchivePtr(h, false), nullptr) << "closed";
}

}  // namespace
}  // namespace zn::archive_test
