/*
 * Runs the file API against real files in temporary folders and checks the results through direct
 * system calls and small helpers. Failures are checked by a fixed sequence: the last code is set
 * to 0, the call is made, then the posted code and often the message are read. Several tests
 * change state that belongs to the whole process, namely the working folder, the umask, the lock
 * switch, the file stack and the directory reader's switch, and put it back before they end. The
 * cases cover opening, reading and writing, path queries, copy and move, directory listing and
 * preallocation.
 */
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/file/File.h"
#include "core/file/PosixLayer.h"
#include "core/file/Preallocate.h"
#include "core/file/tests/ErrorProbe.h"
#include "platform/DirectoryReader.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::File;
using zn::test::Exists;
using zn::test::LastCode;
using zn::test::LastMessage;
using zn::test::ModeOf;
using zn::test::PostCount;
using zn::test::RandomBytes;
using zn::test::ReadFile;
using zn::test::SetLastCode;
using zn::test::SystemError;
using zn::test::TempDir;
using zn::test::WriteFile;

// Each row starts from a fresh folder and checks the answer, the handle, the posted code and
// message, and what is left on disk. Together the rows fix the rule that delete on open removes
// the file only once the open has succeeded: a refused open leaves the entry and its content. The
// numbers in the messages are errno values: 2 for a missing file, 17 for an existing one, 21 for a
// directory.
TEST(PosixOpen, FlagWordTable) {
    constexpr uint32_t kDelete = OpenFlag::DeleteOnOpen;
    enum class Entry { None, File, Folder };
    struct Case {
        const char* what;
        Entry before;  // a file holds "old content"
        uint32_t flags;
        bool locked;  // another open of the file holds the exclusive lock
        bool ok;
        int code;
        std::string message;  // "%s" stands for the path; "" when nothing is posted
        Entry after;
        // Null unless a file is left, since only then is the content read.
        const char* content;  // of the file left
    } cases[] = {
        {"no access bit", Entry::File, OpenFlag::ExistingOnly, false, false, kFileFailed,
         "Posix Open - Bad file mode - %s", Entry::File, "old content"},
        {"delete on open alone", Entry::File, kDelete, false, false, kFileFailed,
         "Posix Open - Bad file mode - %s", Entry::File, "old content"},
        {"a directory", Entry::Folder, OpenFlag::ReadExisting, false, false, kFileNotFound,
         "Posix Read (21) - File not found - %s", Entry::Folder, nullptr},
        {"delete on open of a directory", Entry::Folder, kDelete | OpenFlag::ReadExisting, false, false,
         kFileNotFound, "Posix Read (21) - File not found - %s", Entry::Folder, nullptr},
        {"create new on an existing file", Entry::File, OpenFlag::CreateNewOnly, false, false,
         kFileOpenFailed, "Posix Open (17) - %s", Entry::File, "old content"},
        {"delete on open, create new on an existing file", Entry::File, kDelete | OpenFlag::CreateNewOnly,
         false, false, kFileOpenFailed, "Posix Open (17) - %s", Entry::File, "old content"},
        {"existing only on a missing file", Entry::None, OpenFlag::ReadExisting, false, false,
         kFileOpenFailed, "Posix Open (2) - %s", Entry::None, nullptr},
        {"delete on open, existing only on a missing file", Entry::None, kDelete | OpenFlag::ReadExisting,
         false, false, kFileOpenFailed, "Posix Open (2) - %s", Entry::None, nullptr},
        {"delete on open, write under another's exclusive lock", Entry::File,
         kDelete | OpenFlag::ExistingOnly | OpenFlag::Write, true, false, kFileOpenFailed, "Posix Open",
         Entry::File, "old content"},
        {"create or truncate", Entry::File, OpenFlag::CreateOrTruncate, false, true, 0, "", Entry::File, ""},
        {"read existing", Entry::File, OpenFlag::ReadExisting, false, true, 0, "", Entry::File,
         "old content"},
        {"delete on open, read existing", Entry::File, kDelete | OpenFlag::ReadExisting, false, true, 0, "",
         Entry::None, nullptr},
        {"delete on open, create or truncate", Entry::File, kDelete | OpenFlag::CreateOrTruncate, false, true,
         0, "", Entry::None, nullptr},
        {"delete on open, create new", Entry::None, kDelete | OpenFlag::CreateNewOnly, false, true, 0, "",
         Entry::None, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir / "entry";
        if (c.before == Entry::File) {
            ASSERT_TRUE(WriteFile(path, "old content"));
        } else if (c.before == Entry::Folder) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        int holder = -1;
        bool wasLocking = false;
        if (c.locked) {
            // flock locks belong to the open file, so a second open of this process conflicts.
            holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
            // The switch makes the open under test ask for the lock, and the earlier setting is
            // kept so that it can be put back.
            wasLocking = SetExclusiveLockOnOpen(true);
        }
        // A successful open posts nothing, so the code must still be 0 afterwards; without the
        // reset it could hold the code of the row before.
        SetLastCode(0);
        int postsBefore = PostCount();
        FileHandle* h = nullptr;
        bool ok = Open(path.c_str(), c.flags, &h);
        if (c.locked) {
            // The switch and the holder are undone before any check, so the next row starts
            // without a lock whatever this one found.
            SetExclusiveLockOnOpen(wasLocking);
            close(holder);
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(h != nullptr, c.ok);
        EXPECT_EQ(LastCode(), c.code);
        std::string message = c.message;
        // The row for the locked file has no "%s": its expected message is just "Posix Open".
        if (size_t at = message.find("%s"); at != std::string::npos) {
            message.replace(at, 2, path);
        }
        // The counter keeps running, so the difference is taken: one post for a failure, none for
        // a success.
        EXPECT_EQ(PostCount() - postsBefore, message.empty() ? 0 : 1);
        if (!message.empty()) {
            EXPECT_EQ(LastMessage(), message);
            EXPECT_EQ(zn::test::LastSeverity(), 1);
        }
        if (h != nullptr) {
            EXPECT_TRUE(Close(h));
        }
        mode_t kind = zn::test::KindOf(path);
        EXPECT_EQ(kind, c.after == Entry::File ? S_IFREG : c.after == Entry::Folder ? S_IFDIR : 0u);
        if (c.after == Entry::File) {
            EXPECT_EQ(ReadFile(path), c.content);
        }
    }
}

// The per-open lock flag locks that open only: another thread's write-open at
// the same time takes no lock, and a second locking open of the path is refused.
TEST(PosixOpen, LockFlagLocksThatOpenOnlyWhileTheSwitchStaysOff) {
    TempDir dir;
    std::string path = dir / "entry.lock";
    const uint32_t lockingOpen =
        OpenFlag::LockExclusive | OpenFlag::CreateAlways | OpenFlag::Write | OpenFlag::Read;
    // This turns the switch off and also confirms that it was off, so the lock below can only come
    // from the flag.
    ASSERT_FALSE(SetExclusiveLockOnOpen(false));
    FileHandle* holder = nullptr;
    ASSERT_TRUE(Open(path.c_str(), lockingOpen, &holder));
    // The probe needs its own open, because flock sees two opens of one file as rivals even within
    // a process. LOCK_NB makes the attempt fail at once instead of waiting for the holder.
    int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0) << "the open holds the lock";
    close(probe);
    FileHandle* plain = nullptr;
    ASSERT_TRUE(Open(path.c_str(), OpenFlag::Write | OpenFlag::Read, &plain))
        << "a plain write-open takes no lock";
    EXPECT_TRUE(Close(plain));
    FileHandle* second = nullptr;
    // The rival open must fail although its flags would create the file, and it must leave the
    // handle null.
    EXPECT_FALSE(Open(path.c_str(), lockingOpen, &second));
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(Close(holder));
    ASSERT_TRUE(Open(path.c_str(), lockingOpen, &second)) << "the lock goes with the close";
    EXPECT_TRUE(Close(second));
}

TEST(PosixOpen, DeleteOnOpenLeavesAWorkingDescriptor) {
    TempDir dir;
    std::string path = dir / "gone";
    FileHandle* h = nullptr;
    // Without ExistingOnly the missing file is created first. Its name is then removed, but the
    // data stays reachable through the descriptor until the close.
    ASSERT_TRUE(Open(path.c_str(), OpenFlag::DeleteOnOpen | OpenFlag::Write | OpenFlag::Read, &h));
    EXPECT_FALSE(Exists(path));
    uint32_t n = 5;
    EXPECT_TRUE(WriteAt(h, "hello", 0, &n));
    char buf[8] = {};
    EXPECT_TRUE(ReadAtExact(h, buf, 0, 5));
    EXPECT_STREQ(buf, "hello");
    EXPECT_TRUE(Close(h));
}

TEST(PosixOpen, FilesAndFoldersFollowTheUmaskWhichIsNeverChanged) {
    TempDir dir;
    // With 027, files asked for as 0666 come out as 0640 and folders asked for as 0777 as 0750.
    mode_t old = umask(027);
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open((dir / "f").c_str(), OpenFlag::CreateOrTruncate, &h));
    EXPECT_TRUE(Close(h));
    EXPECT_TRUE(CreateDirectory((dir / "d").c_str(), false, true));  // clearUmask is not honoured
    // The umask can only be read by setting it, so this one call both restores the old value and
    // tells what it was during the test.
    mode_t during = umask(old);
    EXPECT_EQ(during, 027u);
    EXPECT_EQ(ModeOf(dir / "f"), 0640u);
    EXPECT_EQ(ModeOf(dir / "d"), 0750u);
}

TEST(PosixOpen, OwnerOnlyFileIsNeverReadableByOthersAndRefusesALinkInItsPlace) {
    TempDir dir;
    // A umask of 0 takes no bits away, so the 0600 found below must come from the OwnerOnly flag
    // alone.
    mode_t old = umask(0);
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open((dir / "report").c_str(), OpenFlag::CreateOrTruncate | OpenFlag::OwnerOnly, &h));
    EXPECT_TRUE(Close(h));
    umask(old);
    EXPECT_EQ(ModeOf(dir / "report"), 0600u);
    // A link planted where the file goes would send the text elsewhere.
    ASSERT_TRUE(WriteFile(dir / "elsewhere", "kept"));
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "planted").c_str()), 0);
    // Following the link would truncate its target, so the target's unchanged text shows that
    // nothing was opened through it.
    EXPECT_FALSE(Open((dir / "planted").c_str(), OpenFlag::CreateOrTruncate | OpenFlag::OwnerOnly, &h));
    EXPECT_EQ(ReadFile(dir / "elsewhere"), "kept");
}

TEST(PosixRead, ReadAtPastTheEndSucceedsWithNothingAndPostsEndOfFile) {
    TempDir dir;
    std::string path = dir / "f";
    ASSERT_TRUE(WriteFile(path, "0123456789"));
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open(path.c_str(), OpenFlag::ReadExisting, &h));
    char buf[16];
    // The count goes both ways: the bytes wanted on the way in, the bytes read on the way out. It
    // has to be set again before each call.
    uint32_t n = 4;
    SetLastCode(0);
    // Offset 100 lies beyond the 10 bytes. The call still succeeds, so a caller learns of the end
    // from the count of 0 or the posted code, not from the answer.
    EXPECT_TRUE(ReadAt(h, buf, 100, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(LastCode(), kFileEndOfFile);
    EXPECT_EQ(LastMessage(), "Posix Read (" + std::to_string(SystemError()) + ") - End of File - " + path);
    // A short read succeeds with the smaller count; the exact forms refuse it.
    n = 8;
    // Eight bytes are asked for at offset 6, where only four are left.
    EXPECT_TRUE(ReadAt(h, buf, 6, &n));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_FALSE(ReadAtExact(h, buf, 6, 8));
    // This reads from the handle's own position, which the positioned reads above did not move:
    // the first 6 bytes come from the start, and the second call finds only 4.
    EXPECT_TRUE(ReadExact(h, buf, 6));
    EXPECT_FALSE(ReadExact(h, buf, 6));  // only 4 left at the position
    // Read into a closed-then-bad descriptor is a system failure: errno + 100.
    int fd = h->descriptor;
    close(fd);
    n = 4;
    // Nothing may be opened between the close and this read: the system hands out the lowest free
    // descriptor number, and the handle could become valid again.
    EXPECT_FALSE(ReadAt(h, buf, 0, &n));
    EXPECT_EQ(LastCode(), FileErrorFromErrno(EBADF));
    EXPECT_EQ(SystemError(), EBADF);
    EXPECT_EQ(LastMessage(), "Posix Read (9) - " + path);
    h->descriptor = open("/dev/null", O_RDONLY);  // let Close close something
    EXPECT_TRUE(Close(h));
}

TEST(PosixWrite, PositionedWritesLandWhereAskedAndRefreshTheSize) {
    TempDir dir;
    std::string path = dir / "w";
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open(path.c_str(), OpenFlag::CreateAlways | OpenFlag::Write | OpenFlag::Read, &h));
    EXPECT_EQ(GetHandleInfo(h)->size, 0u);
    uint32_t n = 3;
    EXPECT_TRUE(WriteAt(h, "abc", 0, &n));
    n = 3;
    EXPECT_TRUE(WriteAt(h, "def", 3, &n));
    n = 2;
    // The two positioned writes left the position at 0, so "XY" overwrites "ab" and the file
    // becomes "XYcdef".
    EXPECT_TRUE(Write(h, "XY", &n));  // at the current position: the start
    EXPECT_EQ(n, 2u);
    FileInfo info{};
    EXPECT_TRUE(GetFileInfo(h, &info));
    EXPECT_EQ(info.size, 6u);
    EXPECT_STREQ(info.name, path.c_str());
    EXPECT_EQ(ReadFile(path), "XYcdef");
    uint64_t pos = 0;
    EXPECT_TRUE(GetPosition(h, &pos));
    EXPECT_EQ(pos, 2u);
    // Origin 2 counts from the end: 6 bytes less 1 gives position 5.
    EXPECT_TRUE(Seek(h, -1, 2));
    EXPECT_TRUE(GetPosition(h, &pos));
    EXPECT_EQ(pos, 5u);
    EXPECT_TRUE(SetFileSize(h, 4, 0));
    // The size kept with the handle must follow the cut to 4 bytes.
    EXPECT_EQ(GetHandleInfo(h)->size, 4u);
    EXPECT_TRUE(Flush(h));
    EXPECT_TRUE(Close(h));
    EXPECT_EQ(ReadFile(path), "XYcd");
}

// The answer is never null here, so its fields can be read without a check. The size of all ones
// keeps a failure apart from an empty file, whose size is 0.
TEST(FileApi, HandleInfoOnFailureIsTheStaticAbsentRecord) {
    const FileInfo* info = GetHandleInfo(nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->size, ~0ull);
    EXPECT_EQ(info->kind, PathKind::Absent);
    EXPECT_EQ(info->modificationTime, 0);
    EXPECT_EQ(GetPathType(nullptr), PathKind::Absent);
    EXPECT_FALSE(IsFile(nullptr));
}

TEST(FileApi, PathQueries) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "f", "1234"));
    EXPECT_EQ(GetPathType((dir / "f").c_str()), PathKind::File);
    EXPECT_EQ(GetPathType(dir.path().c_str()), PathKind::Directory);
    EXPECT_EQ(GetPathType((dir / "nope").c_str()), PathKind::Absent);
    EXPECT_TRUE(IsFile((dir / "f").c_str()));
    EXPECT_TRUE(IsDirectory(dir.path().c_str()));
    FileInfo info{};
    ASSERT_TRUE(GetPathInfo((dir / "f").c_str(), &info));
    EXPECT_EQ(info.size, 4u);
    EXPECT_EQ(info.attributes, Attribute::Normal);
    EXPECT_TRUE(info.isPlainFile);
    // A query by path leaves the name null, whereas a query through a handle fills in the path it
    // was opened with.
    EXPECT_EQ(info.name, nullptr);
    ASSERT_TRUE(GetPathInfo(dir.path().c_str(), &info));
    EXPECT_EQ(info.kind, PathKind::Directory);
    EXPECT_FALSE(info.isPlainFile);
    SetLastCode(0);
    EXPECT_FALSE(GetPathInfo((dir / "nope").c_str(), &info));
    EXPECT_EQ(LastCode(), kFileFailed);
    // Backslashes are separators too.
    std::string back = dir.path() + "\\f";
    EXPECT_EQ(GetPathType(back.c_str()), PathKind::File);

    // A root under "/Volumes" includes the disk name and the separator after it: 9 + 4 + 1 = 14
    // for "/Volumes/Disk/a". The folder name matches in either case. The separator is counted even
    // where the text ends without one, so "/volumes/Disk", 13 characters long, also gives 14; the
    // length may therefore exceed the text by one.
    struct RootCase {
        const char* path;
        uint64_t length;
    } roots[] = {
        {"relative", 0}, {"/usr/bin", 1}, {"\\x", 1}, {"/Volumes/Disk/a", 14}, {"/volumes/Disk", 14}};
    for (const RootCase& r : roots) {
        EXPECT_EQ(GetRootLength(r.path), r.length) << r.path;
    }
    EXPECT_TRUE(IsAbsolutePath("/a"));
    EXPECT_TRUE(IsAbsolutePath("\\a"));
    EXPECT_FALSE(IsAbsolutePath("a/b"));
}

TEST(FileApi, FreeSpaceComesFromTheNearestExistingAncestor) {
    struct statvfs sv;
    ASSERT_EQ(statvfs("/", &sv), 0);
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize, so the product is
    // in bytes.
    uint64_t expected = static_cast<uint64_t>(sv.f_frsize) * sv.f_bavail;
    uint64_t got = GetFreeSpace("/no/such/dir/file");
    // Free space moves a little while the test runs.
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), 64.0 * 1024 * 1024);
    EXPECT_GT(got, 0u);
    EXPECT_EQ(GetFreeSpace(""), 0u);
    // A bare name has no separator and so no ancestor in its text to fall back on; the answer is
    // 0.
    EXPECT_EQ(GetFreeSpace("no-separator-and-missing"), 0u);
}

// The last argument chooses between folding the text alone and resolving links. A relative path is
// put behind the working folder, hence the move to "/tmp". A leading "//" is kept while a double
// separator further in is folded, and a final "/." leaves its separator behind.
TEST(FileApi, RealPathFoldsDotsAndSeparators) {
    char cwd[1024];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    ASSERT_TRUE(SetWorkingDirectory("/tmp"));
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"x", "/tmp/x"},        {"/a/./b", "/a/b"}, {"/a/b/../c", "/a/c"},
        {"/a/b/../../c", "/c"}, {"//a/b", "//a/b"}, {"/a//b", "/a/b"},
        {"/a/b/.", "/a/b/"},    {"\\a\\b", "/a/b"}, {"sub/../y", "/tmp/y"},
    };
    for (const Case& c : cases) {
        char out[256];
        EXPECT_TRUE(GetRealPath(c.in, out, sizeof out, false)) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    ASSERT_TRUE(SetWorkingDirectory(cwd));

    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    char resolved[1024];
    char expectedBase[1024];
    // The temporary folder may itself be reached through a link, so the expected text starts from
    // its resolved form.
    ASSERT_NE(realpath(dir.path().c_str(), expectedBase), nullptr);
    // Only the link has to exist: "file" was never made, and its name is carried over behind the
    // resolved folder.
    EXPECT_TRUE(GetRealPath((dir / "link/file").c_str(), resolved, sizeof resolved, true));
    EXPECT_EQ(std::string(resolved), std::string(expectedBase) + "/real/file");
    EXPECT_TRUE(GetRealPath((dir / "link/").c_str(), resolved, sizeof resolved, true));
    EXPECT_EQ(std::string(resolved), std::string(expectedBase) + "/real/");
}

// A path cut to fit, or folded without its working folder, would name another place.
TEST(FileApi, RealPathThatDoesNotFitFailsWithAnEmptyText) {
    char cwd[1024];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    ASSERT_TRUE(SetWorkingDirectory("/tmp"));
    struct Case {
        const char* in;
        uint32_t size;
        const char* out;  // null: does not fit
    } cases[] = {
        {"/abcd", 6, "/abcd"},
        {"/abcde", 6, nullptr},
        {"/abcdefgh", 6, nullptr},
        {"/a/b/c/d/../../../../xyz", 6, "/xyz"},  // longer than the buffer only before folding
        {"/a/b/../../c/", 4, "/c/"},
        {"x", 7, "/tmp/x"},
        {"x", 6, nullptr},       // the working folder fits, the result does not
        {"a/../b", 4, nullptr},  // the working folder does not fit
        {"a/../b", 5, nullptr},  // the working folder fits only without its '/'
    };
    for (const Case& c : cases) {
        char out[16];
        std::memset(out, 'x', sizeof out);
        SetLastCode(0);
        bool ok = GetRealPath(c.in, out, c.size, false);
        EXPECT_EQ(ok, c.out != nullptr) << c.in << " in " << c.size;
        EXPECT_STREQ(out, c.out != nullptr ? c.out : "") << c.in << " in " << c.size;
        EXPECT_EQ(LastCode(), c.out != nullptr ? 0 : FileErrorFromErrno(ENAMETOOLONG))
            << c.in << " in " << c.size;
        // The first byte past the stated size must still be the 'x' put there; every size in the
        // table is smaller than the 16 bytes of the buffer.
        EXPECT_EQ(out[c.size], 'x') << c.in << " in " << c.size;
    }
    // A working folder that is gone cannot make the path absolute either.
    TempDir dir;
    std::string gone = dir / "gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ASSERT_TRUE(SetWorkingDirectory(gone.c_str()));
    // Linux lets a process remove its own working folder, after which the system can no longer
    // name it.
    EXPECT_EQ(rmdir(gone.c_str()), 0);
    char out[64] = "x";
    SetLastCode(0);
    EXPECT_FALSE(GetRealPath("a/../b", out, sizeof out, false));
    EXPECT_STREQ(out, "");
    // This failure has its own code, kFileFailed, apart from the ENAMETOOLONG of a path that does
    // not fit.
    EXPECT_EQ(LastCode(), kFileFailed);
    ASSERT_TRUE(SetWorkingDirectory(cwd));
}

// Without links the folded text names what the system resolves the path to.
TEST(FileApi, RealPathFoldsEachDotDotAgainstTheNameBeforeItAsRealpathDoes) {
    TempDir dir;
    char base[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), base), nullptr);
    std::string top = base;  // no link on the way
    // mkdir makes one level at a time, so each parent has to stand before its children in this
    // list.
    for (const char* folder : {"/x", "/x/fileapi", "/x/fileapi/a", "/x/fileapi/a/b", "/a", "/a/b", "/c"}) {
        ASSERT_EQ(mkdir((top + folder).c_str(), 0755), 0) << folder;
    }
    std::string up;  // from the working folder top/a/b up past the root
    // The number of '/' in top is its depth, and the working folder lies two deeper. The loop runs
    // once more than needed to reach the root: for "/tmp/t" the depth is 2, the working folder's
    // 4, and five "../" are built. The extra one must stay at the root.
    for (size_t k = 0; k <= static_cast<size_t>(std::count(top.begin(), top.end(), '/')) + 2; ++k) {
        up += "../";
    }
    std::string leaf = top.substr(top.rfind('/') + 1);
    // The rows include a path that leaves top and comes back through its own name, one that climbs
    // above the root, and an empty name in "a//..", which must not be taken for the folder that
    // ".." removes.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {top + "/x/fileapi/a/b/../../../fileapi/a/b", top + "/x/fileapi/a/b"},
        {top + "/a/b/../../c", top + "/c"},
        {top + "/a/b/../../../" + leaf + "/c", top + "/c"},
        {"/../../.." + top + "/c", top + "/c"},
        {top + "/a//../c", top + "/c"},
        {top + "/a/./b/./../../c", top + "/c"},
        {top + "/a/b/..", top + "/a/"},
        {"../b/../" + up + top.substr(1) + "/c", top + "/c"},
        {"../../c", top + "/c"},
        {"..", top + "/a/"},
    };
    char cwd[PATH_MAX];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    ASSERT_TRUE(SetWorkingDirectory((top + "/a/b").c_str()));
    for (const Case& c : cases) {
        char out[PATH_MAX];
        EXPECT_TRUE(GetRealPath(c.in.c_str(), out, sizeof out, false)) << c.in;
        EXPECT_EQ(std::string(out), c.out) << c.in;
        char system[PATH_MAX];
        // realpath fails on a path that does not exist, so such a row is reported and skipped
        // rather than compared with an unset buffer.
        if (realpath(c.in.c_str(), system) == nullptr) {
            ADD_FAILURE() << "no such path: " << c.in;
            continue;
        }
        std::string folded = out;
        if (folded.size() > 1 && folded.back() == '/') {
            folded.pop_back();  // kept from a final "..", which the system drops
        }
        EXPECT_EQ(folded, system) << c.in;
    }
    ASSERT_TRUE(SetWorkingDirectory(cwd));
}

TEST(FileApi, WorkingDirectoryArguments) {
    char buf[4] = "abc";
    SetLastCode(0);
    EXPECT_FALSE(GetWorkingDirectory(buf, 0));
    EXPECT_EQ(LastCode(), kFileFailed);
    EXPECT_FALSE(GetWorkingDirectory(nullptr, 10));
    // Four bytes hold three characters, so this relies on a working folder with a longer path.
    EXPECT_FALSE(GetWorkingDirectory(buf, sizeof buf));  // too small: emptied
    EXPECT_STREQ(buf, "");
    SetLastCode(0);
    EXPECT_FALSE(SetWorkingDirectory(nullptr));
    EXPECT_EQ(LastCode(), kFileFailed);
}

TEST(FileApi, CreateDirectoryRecursiveMakesEachMissingLevel) {
    TempDir dir;
    std::string deep = dir / "a/b/c";
    // Without the recursive flag the missing "a/b" makes the call fail.
    EXPECT_FALSE(CreateDirectory(deep.c_str(), false));
    EXPECT_TRUE(CreateDirectory(deep.c_str(), true));
    EXPECT_EQ(GetPathType(deep.c_str()), PathKind::Directory);
    EXPECT_TRUE(CreateDirectory(deep.c_str(), true));  // already there
    // An empty path counts as done, since there is no level to make.
    EXPECT_TRUE(CreateDirectory("", true));
    // A file in the way fails with code 8.
    ASSERT_TRUE(WriteFile(dir / "file", "x"));
    SetLastCode(0);
    EXPECT_FALSE(CreateDirectory((dir / "file/sub").c_str(), true));
    EXPECT_EQ(LastCode(), kFileFailed);
    EXPECT_TRUE(RemoveDirectory(deep.c_str()));
    EXPECT_FALSE(RemoveDirectory(deep.c_str()));
}

TEST(FileApi, MoveRefusesAnExistingTargetAndTouchesNeither) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "a", "A"));
    ASSERT_TRUE(WriteFile(dir / "b", "B"));
    SetLastCode(0);
    // A plain rename would silently replace the target, so the refusal has to come from Move
    // before it renames.
    EXPECT_FALSE(Move((dir / "a").c_str(), (dir / "b").c_str()));
    EXPECT_EQ(LastCode(), kFileFailed);
    EXPECT_EQ(ReadFile(dir / "a"), "A");
    EXPECT_EQ(ReadFile(dir / "b"), "B");
    EXPECT_TRUE(Move((dir / "a").c_str(), (dir / "c").c_str()));
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ(ReadFile(dir / "c"), "A");
}

TEST(FileApi, CopyOfAnEmptyAndOfAMultiBufferFile) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "empty", ""));
    EXPECT_TRUE(Copy((dir / "empty").c_str(), (dir / "empty2").c_str(), false));
    EXPECT_TRUE(Exists(dir / "empty2"));
    EXPECT_EQ(ReadFile(dir / "empty2"), "");

    // The sizes per round are 10, 10 and 5 MiB, which covers a full buffer, a repeated one and a
    // last partial one.
    std::string big = RandomBytes(25 * 1024 * 1024, 1);  // three rounds of the 10 MiB buffer
    ASSERT_TRUE(WriteFile(dir / "big", big));
    EXPECT_TRUE(Copy((dir / "big").c_str(), (dir / "big2").c_str(), false));
    // Comparing inside EXPECT_TRUE keeps a failure from printing 25 MiB of text.
    EXPECT_TRUE(ReadFile(dir / "big2") == big);
    // Not overwriting refuses an existing target; overwriting replaces it.
    ASSERT_TRUE(WriteFile(dir / "small", "small"));
    SetLastCode(0);
    EXPECT_FALSE(Copy((dir / "small").c_str(), (dir / "big2").c_str(), false));
    EXPECT_EQ(LastCode(), kFileOpenFailed);
    EXPECT_TRUE(Copy((dir / "small").c_str(), (dir / "big2").c_str(), true));
    // The new text is far shorter than the old content, so this also shows that no tail of the old
    // file is left.
    EXPECT_EQ(ReadFile(dir / "big2"), "small");
    SetLastCode(0);
    EXPECT_FALSE(Copy((dir / "missing").c_str(), (dir / "x").c_str(), true));
    EXPECT_EQ(LastCode(), kFileNotFound);
}

// A layer that truncates the source of a copy under its first read.
std::string gShrinkPath;
// Does nothing until gShrinkPath names a file. The first read of that file cuts it to 1000 bytes
// and clears the path, so later reads pass straight through. The read is then forwarded to the
// lower layer, which finds the shorter file.
bool ShrinkingReadAt(FileStackLayer** self, OpParams* p) {
    if (!gShrinkPath.empty() && p->handle != nullptr && gShrinkPath == p->handle->path) {
        EXPECT_EQ(truncate(gShrinkPath.c_str(), 1000), 0);
        gShrinkPath.clear();
    }
    return ForwardToLowerLayer(self, p);
}
FileStackOp gShrinkTable[kFileStackSlots] = {};

TEST(FileApi, CopyOfASourceThatShrinksFailsAndRemovesTheTarget) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "src", RandomBytes(100000, 1)));
    // Operation codes go up in steps of four, so the code divided by 4 is the slot in the table.
    gShrinkTable[Op::ReadAt / 4] = ShrinkingReadAt;
    GetPathType("/");
    PushFileStackLayer(GetFileStack(), gShrinkTable);
    // The path is set only now, with the source fully written and the layer in place, so the next
    // read of the source is the copy's own.
    gShrinkPath = dir / "src";
    // The source had 100000 bytes and is cut to 1000 under the copy, which must report failure
    // rather than pass off the short target as complete.
    EXPECT_FALSE(Copy((dir / "src").c_str(), (dir / "dst").c_str(), false));
    // The layer is taken off again at once, since the stack is shared by the tests that follow.
    EXPECT_TRUE(PopFileStackLayer(GetFileStack(), gShrinkTable));
    EXPECT_FALSE(Exists(dir / "dst"));
}

TEST(FileApi, MoveAcrossFileSystemsCopiesAndDeletes) {
    // Rename cannot cross file systems (EXDEV): the move copies in chunks of the
    // copy buffer, then deletes the source. The other file system is a small
    // tmpfs mounted in a child's private mount namespace, so the test needs no
    // space in /dev/shm and leaves no mount behind.
    constexpr size_t kCopyBuffer = 10 * 1024 * 1024;  // the copy's largest chunk
    TempDir dir;
    const std::string from = dir / "big.bin";
    const std::string other = dir / "other";
    const std::string to = other + "/big.bin";
    const std::string report = dir / "report";
    const std::string data = RandomBytes(2 * kCopyBuffer + 12345, 1);  // two whole chunks and a part
    ASSERT_TRUE(WriteFile(from, data));
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    // The namespace change affects the process that makes it, so it happens in a child. Checks
    // there are collected as text, written to the report file and signalled by exit status 1, and
    // the parent turns them into one test failure.
    auto status = zn::test::RunInChild([&] {
        std::string problems;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok)
                problems += what + "\n";
        };
        // The whole mount tree is made private before the tmpfs is mounted, because a new
        // namespace can still pass mounts on to the one it was copied from. The 64 MiB leave ample
        // room for the file of a little over 20 MiB.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", other.c_str(), "tmpfs", 0, "size=64m") != 0) {
            check(false, std::string("no private tmpfs (this needs root): ") + std::strerror(errno));
        } else {
            struct stat here, there;
            // Different device numbers prove that a rename between the two folders cannot work;
            // otherwise the move could pass without copying.
            check(stat(dir.path().c_str(), &here) == 0 && stat(other.c_str(), &there) == 0 &&
                      here.st_dev != there.st_dev,
                  "the tmpfs is not another file system");
            check(Move(from.c_str(), to.c_str()), "the move failed, code " + std::to_string(LastCode()));
            check(!Exists(from), "the source is still there");
            check(ReadFile(to) == data, "the target does not hold the source's bytes");
        }
        WriteFile(report, problems);
        return problems.empty() ? 0 : 1;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe() << "\n" << ReadFile(report);
}

TEST(FileApi, AttributesAndTimes) {
    TempDir dir;
    std::string path = dir / "f";
    ASSERT_TRUE(WriteFile(path, "x"));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    mode_t old = umask(022);
    // ReadOnly takes away all write bits, so 0644 becomes 0444.
    EXPECT_TRUE(SetAttributes(path.c_str(), Attribute::ReadOnly));
    EXPECT_EQ(ModeOf(path), 0444u);
    // Normal gives back the write bits the umask lets through: 0222 without 022 is 0200, and 0444
    // with it is 0644.
    EXPECT_TRUE(SetAttributes(path.c_str(), Attribute::Normal));
    EXPECT_EQ(ModeOf(path), 0644u);  // write back as the umask allows, never for others
    // Without following links: the same on the file itself; a link is refused and
    // what it leads to keeps its mode.
    std::string link = dir / "link";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    // The last argument refuses to follow links. On a plain file it changes nothing about the
    // result.
    EXPECT_TRUE(SetAttributes(path.c_str(), Attribute::ReadOnly, true));
    EXPECT_EQ(ModeOf(path), 0444u);
    SetLastCode(0);
    EXPECT_FALSE(SetAttributes(link.c_str(), Attribute::Normal, true));
    EXPECT_EQ(LastCode(), kFileFailed);
    EXPECT_EQ(ModeOf(path), 0444u);
    EXPECT_TRUE(SetAttributes(path.c_str(), Attribute::Normal, true));
    EXPECT_EQ(ModeOf(path), 0644u);
    umask(old);
    EXPECT_FALSE(SetAttributes((dir / "missing").c_str(), Attribute::ReadOnly, true));
    EXPECT_FALSE(SetAttributes((dir / "missing").c_str(), Attribute::ReadOnly));

    FileHandle* h = nullptr;
    ASSERT_TRUE(Open(path.c_str(), OpenFlag::ExistingOnly | OpenFlag::Write | OpenFlag::Read, &h));
    // The time set, the handle's record, a later query by path and the system's own stat must all
    // agree on this moment.
    int64_t t = PosixSecondsToCoreTime(1700000000);
    EXPECT_TRUE(SetFileTime(h, t));
    EXPECT_EQ(GetHandleInfo(h)->modificationTime, t);
    EXPECT_TRUE(Close(h));
    FileInfo info{};
    ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
    EXPECT_EQ(info.modificationTime, t);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, 1700000000);
}

// Core time counts nanoseconds from Posix second 946684800, so Posix second 0 is -946684800 *
// 10^9. A part of a second is dropped, as 1999999999 shows. Results are held to the 32-bit range.
// The upper limit takes effect 32768 ns before the full second: 1200798846999967232 already gives
// 2147483647, and one nanosecond less gives 2147483646.
TEST(PosixTime, ConversionAndClamps) {
    EXPECT_EQ(PosixSecondsToCoreTime(946684800), 0);
    EXPECT_EQ(PosixSecondsToCoreTime(0), -946684800000000000LL);
    EXPECT_EQ(CoreTimeToPosixSeconds(0), 946684800);
    EXPECT_EQ(CoreTimeToPosixSeconds(1999999999), 946684801);
    EXPECT_EQ(CoreTimeToPosixSeconds(-3094168448000000000LL), INT32_MIN);
    EXPECT_EQ(CoreTimeToPosixSeconds(INT64_MIN), INT32_MIN);
    EXPECT_EQ(CoreTimeToPosixSeconds(1200798846999967232LL), INT32_MAX);
    EXPECT_EQ(CoreTimeToPosixSeconds(INT64_MAX), INT32_MAX);
    EXPECT_EQ(CoreTimeToPosixSeconds(1200798846999967231LL), 2147483646);
}

TEST(FileApi, ReopenUsesTheSameFlagsAndTruncatesAgain) {
    TempDir dir;
    std::string path = dir / "r";
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open(path.c_str(), OpenFlag::CreateAlways | OpenFlag::Write | OpenFlag::Read, &h));
    uint32_t n = 4;
    EXPECT_TRUE(Write(h, "data", &n));
    // The handle is passed by address because it may be replaced. CreateAlways is among the kept
    // flags, so reopening drops the "data" just written.
    EXPECT_TRUE(Reopen(&h));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->openFlags, OpenFlag::CreateAlways | OpenFlag::Write | OpenFlag::Read);
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_TRUE(Close(h));
}

TEST(FileApi, ReadWholeFile) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "text", "whole file"));
    ASSERT_TRUE(WriteFile(dir / "empty", ""));
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open((dir / "text").c_str(), OpenFlag::ReadExisting, &h));
    char* data = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(ReadWholeFile(h, &data, &length));
    EXPECT_EQ(length, 10u);
    // The text is terminated although the length of 10 does not count the terminator.
    EXPECT_STREQ(data, "whole file");
    // The buffer belongs to the caller and is released with free.
    std::free(data);
    EXPECT_TRUE(Close(h));

    ASSERT_TRUE(Open((dir / "empty").c_str(), OpenFlag::ReadExisting, &h));
    data = nullptr;
    // An empty file is reported as a failure, and the pointer stays null, so there is nothing to
    // free.
    EXPECT_FALSE(ReadWholeFile(h, &data, &length));
    EXPECT_EQ(data, nullptr);
    EXPECT_TRUE(Close(h));

    // 4 GiB and more fails without allocating (a sparse file costs no disk).
    std::string huge = dir / "huge";
    int fd = open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 0x100000000 is one more than the largest value the 32-bit length can hold.
    ASSERT_EQ(ftruncate(fd, 0x100000000LL), 0);
    close(fd);
    ASSERT_TRUE(Open(huge.c_str(), OpenFlag::ReadExisting, &h));
    SetLastCode(0);
    EXPECT_FALSE(ReadWholeFile(h, &data, &length));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(LastCode(), kFileFailed);
    EXPECT_TRUE(Close(h));
}

// Passed as the context of a listing and filled by Collect, one list for each answer to
// isDirectory.
struct Seen {
    std::vector<std::string> files, dirs;
};
bool Collect(const DirEntry* e) {
    auto* seen = static_cast<Seen*>(e->context);
    (e->isDirectory ? seen->dirs : seen->files).push_back(e->name);
    return true;
}
// Returning false ends the listing, and ProcessDirFast then answers false itself. The folder must
// hold at least one entry for this to be called.
bool StopAtOnce(const DirEntry*) {
    return false;
}

// When links are followed, each one is listed as what it leads to, and the dangling one is left
// out. When they are not, every link counts as a file, even the one to a folder. The fifo appears
// in neither case.
TEST(FileApi, ProcessDirFastTypesEntriesAndLinks) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "file", "x"));
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "dirlink").c_str()), 0);
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "filelink").c_str()), 0);
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    // The system returns directory entries in no fixed order, so both sides are sorted before the
    // comparison.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    Seen follow;
    EXPECT_TRUE(ProcessDirFast(dir.path().c_str(), &follow, Collect, false));
    EXPECT_EQ(sorted(follow.files), (std::vector<std::string>{"file", "filelink"}));
    EXPECT_EQ(sorted(follow.dirs), (std::vector<std::string>{"dirlink", "sub"}));
    Seen noFollow;
    EXPECT_TRUE(ProcessDirFast(dir.path().c_str(), &noFollow, Collect, true));
    EXPECT_EQ(sorted(noFollow.files), (std::vector<std::string>{"dangling", "dirlink", "file", "filelink"}));
    EXPECT_EQ(sorted(noFollow.dirs), (std::vector<std::string>{"sub"}));
    // A listing without entry types gives the same answers without following.
    Seen unknown;
    bool wasUnknown = zn::platform::SetEntryTypesUnknownForTesting(true);
    EXPECT_TRUE(ProcessDirFast(dir.path().c_str(), &unknown, Collect, true));
    zn::platform::SetEntryTypesUnknownForTesting(wasUnknown);
    EXPECT_EQ(sorted(unknown.files), sorted(noFollow.files));
    EXPECT_EQ(sorted(unknown.dirs), sorted(noFollow.dirs));
    EXPECT_FALSE(ProcessDirFast(dir.path().c_str(), nullptr, StopAtOnce, true));
    SetLastCode(0);
    std::string missing = dir / "missing";
    EXPECT_FALSE(ProcessDirFast(missing.c_str(), nullptr, Collect, true));
    EXPECT_EQ(LastCode(), FileErrorFromErrno(ENOENT));
    EXPECT_EQ(LastMessage(), "Posix ProcessDirFast (2) - " + missing);
}

TEST(Preallocate, SlowGrowsWithZerosTruncatesAndCanBeCancelled) {
    TempDir dir;
    std::string path = dir / "p";
    PreallocateRequest req;
    InitPreallocateRequest(&req);
    EXPECT_EQ(req.status, PreallocateStatus::Created);
    EXPECT_EQ(req.blockSize, 1000000);
    req.size = 2500000;
    // Blocks of 1000000 bytes do not divide 2500000 evenly, so the last one must be cut to 500000
    // for the size to come out exactly.
    EXPECT_TRUE(Preallocate(
        path.c_str(), OpenFlag::PreallocateSlow | OpenFlag::CreateAlways | OpenFlag::Write | OpenFlag::Read,
        &req));
    EXPECT_EQ(req.status, PreallocateStatus::SizeReached);
    std::string content = ReadFile(path);
    EXPECT_EQ(content.size(), 2500000u);
    EXPECT_EQ(content.find_first_not_of('\0'), std::string::npos);

    req.size = 1000;
    // The request is used again. Without this reset the SizeReached left by the run before could
    // pass for the result of this one.
    req.status = PreallocateStatus::Created;
    EXPECT_TRUE(
        Preallocate(path.c_str(), OpenFlag::PreallocateSlow | OpenFlag::Write | OpenFlag::Read, &req));
    EXPECT_EQ(req.status, PreallocateStatus::SizeReached);
    EXPECT_EQ(ReadFile(path).size(), 1000u);

    req.size = 5000000;
    req.status = PreallocateStatus::Created;
    int calls = 0;
    req.userData = &calls;
    // The callback allows the first step (1 < 2) and refuses at the second, so a count of 2 also
    // shows that it is not called again after refusing.
    req.progress = [](uint64_t, void* data) { return ++*static_cast<int*>(data) < 2; };
    SetLastCode(0);
    EXPECT_FALSE(
        Preallocate(path.c_str(), OpenFlag::PreallocateSlow | OpenFlag::Write | OpenFlag::Read, &req));
    EXPECT_EQ(req.status, PreallocateStatus::Cancelled);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(LastCode(), kFileNotDone);
    EXPECT_EQ(LastMessage(), "PreallocateSlow - canceled - " + path);
    EXPECT_FALSE(Preallocate(path.c_str(), OpenFlag::Write | OpenFlag::Read, &req));  // neither way asked for
}

TEST(Preallocate, FastReservesForTheSuperUser) {
    // The reservation is expected to succeed only for the super user, so the test stops here under
    // another account.
    ASSERT_EQ(geteuid(), 0u) << "CI runs as root; the unprivileged answer is tested in a dropped child";
    TempDir dir;
    std::string path = dir / "fast";
    PreallocateRequest req;
    InitPreallocateRequest(&req);
    req.size = 3000000;
    EXPECT_TRUE(Preallocate(
        path.c_str(), OpenFlag::PreallocateFast | OpenFlag::CreateAlways | OpenFlag::Write | OpenFlag::Read,
        &req));
    EXPECT_EQ(req.status, PreallocateStatus::Reserved);
    struct stat sb;
    // The file must have its full size as seen from outside, not just space set aside for it.
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 3000000);
}

TEST(FileApi, IsFileLockedAnswersForFilesThatCanBeOpened) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "f", "x"));
    SetLastCode(0);
    // False does not mean that the file is free to use: a missing file gets the same answer and
    // the same code as one that could be opened.
    EXPECT_FALSE(IsFileLocked((dir / "missing").c_str()));
    EXPECT_EQ(LastCode(), kFileFailed);
    SetLastCode(0);
    EXPECT_FALSE(IsFileLocked((dir / "f").c_str()));  // it could be opened: not locked
    EXPECT_EQ(LastCode(), kFileFailed);
}

TEST(FileApi, DeleteAndSlotThreeAndCloseOfNothing) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "f", "x"));
    EXPECT_TRUE(Delete((dir / "f").c_str()));
    EXPECT_FALSE(Delete((dir / "f").c_str()));
    OpParams p{};
    p.op = Op::Unused12;
    SetLastCode(0);
    // The operation is sent straight to the stack, past the API functions. An operation that no
    // layer carries out must fail with kFileNotDone.
    EXPECT_FALSE(DispatchFileStackOp(GetFileStack(), &p));
    EXPECT_EQ(LastCode(), kFileNotDone);
    EXPECT_FALSE(Close(nullptr));
}

}  // namespace
