/*
 * Checks permission repair, exclusive locks, the rooted folders and the directory walks against
 * real files in temporary folders. Root passes permission checks, so tests that depend on a
 * refusal run their body in a child as nobody. That child writes its findings to a report file,
 * and the parent first checks the exit status and then expects the report to be empty.
 * Process-wide settings such as the umask, the environment and the lock switch are changed in a
 * child or put back afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/file/DirectoryWalk.h"
#include "core/file/File.h"
#include "core/file/Folders.h"
#include "core/file/PosixLayer.h"
#include "core/file/Preallocate.h"
#include "core/file/tests/ErrorProbe.h"
#include "platform/DirectoryReader.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::File;
using zn::test::Exists;
using zn::test::ModeOf;
using zn::test::TempDir;
using zn::test::WriteFile;

// Collects failure descriptions in a child and hands them to the parent in a file.
struct Report {
    std::string text;
    // Adds a line per failed check and carries on, so one run reports all of them. Empty text
    // means that everything passed.
    void Check(bool ok, const std::string& what) {
        if (!ok) {
            text += what + "\n";
        }
    }
};

TEST(RepairPermissions, RepairsElevenLevelsAndNeverLinksOrWorldWrite) {
    // Tests with a child running as nobody pass true here, because that child has to create files
    // in the folder.
    TempDir dir(true);
    std::string reportPath = dir / "report";
    zn::test::ChildStatus s = zn::test::RunAsNobody([&] {
        Report r;
        // The expected modes depend on the umask, so it is fixed first: 0777 without 022 gives the
        // 0755 checked below.
        umask(022);
        // root (level 0) / L1 / L2 / ... / L12, a file "f" in every folder.
        std::string root = dir / "tree";
        std::vector<std::string> levels{root};
        mkdir(root.c_str(), 0700);
        for (int k = 1; k <= 12; ++k) {
            levels.push_back(levels.back() + "/L" + std::to_string(k));
            mkdir(levels.back().c_str(), 0700);
        }
        for (int k = 0; k <= 11; ++k) {
            WriteFile(levels[k] + "/f", "x");  // level k + 1
            // Even k starts at 0666 and odd k at 0600, so both loose and tight modes are repaired.
            // The file for k = 11 starts at 0600, the mode that shows below that it was left
            // alone.
            chmod((levels[k] + "/f").c_str(), k % 2 ? 0600 : 0666);
        }
        chmod(levels[3].c_str(), 0777);  // world-writable folders lose it
        WriteFile(root + "/.DS_Store", "x");
        chmod((root + "/.DS_Store").c_str(), 0600);
        std::string outside = dir / "outside";
        WriteFile(outside, "x");
        chmod(outside.c_str(), 0600);
        symlink(outside.c_str(), (root + "/link").c_str());

        r.Check(RepairPermissionsRecursive(root.c_str(), true), "repair answered false");
        // Folders at levels 0 to 11 are repaired, but files only down to level 11. The file in
        // levels[10] is at level 11 and becomes 0755; the one in levels[11] is at level 12 and
        // keeps 0600.
        for (int k = 0; k <= 11; ++k) {
            r.Check(ModeOf(levels[k]) == 0755, "folder level " + std::to_string(k));
            r.Check(ModeOf(levels[k] + "/f") == (k == 11 ? 0600u : 0755u),
                    "file level " + std::to_string(k + 1));
        }
        r.Check(ModeOf(levels[12]) == 0700, "level 12 folder was changed");
        r.Check(ModeOf(root + "/.DS_Store") == 0600, ".DS_Store was changed");
        r.Check(ModeOf(outside) == 0600, "the link's target was changed");
        // With no umask at all the target still never has other-write.
        umask(0);
        std::string g = dir / "g";
        WriteFile(g, "x");
        chmod(g.c_str(), 0666);
        r.Check(RepairPermissionsRecursive(g.c_str(), false), "file-mode repair answered false");
        r.Check(ModeOf(g) == 0664, "file-mode file");
        r.Check(HasModeAccess(g.c_str(), kAccessRead | kAccessWrite), "access after repair");
        r.Check(!HasModeAccess(g.c_str(), kAccessExecute), "execute without the bits");
        std::string h7 = dir / "h7";
        WriteFile(h7, "x");
        // The owner can change a file's mode without having write permission on it, so a read-only
        // file can be repaired too.
        chmod(h7.c_str(), 0400);
        r.Check(RepairPermissionsRecursive(h7.c_str(), false) && ModeOf(h7) == 0664, "file-mode from 0400");
        umask(022);

        // Unprivileged preallocation answers false and posts nothing.
        FileHandle* h = nullptr;
        r.Check(Open((dir / "pre").c_str(), OpenFlag::CreateOrTruncate, &h), "open for preallocation");
        PreallocateRequest req;
        InitPreallocateRequest(&req);
        req.size = 1000000;
        // The post count is remembered and the last code cleared, so that anything left by earlier
        // calls is not blamed on the preallocation.
        int posts = zn::test::PostCount();
        zn::test::SetLastCode(0);
        r.Check(!PreallocateFast(h, &req), "preallocate as nobody succeeded");
        r.Check(zn::test::PostCount() == posts && zn::test::LastCode() == 0, "preallocate as nobody posted");
        Close(h);
        // The child returns 0 even when checks failed; the failures travel in this text. It is
        // written last so that it covers every check.
        WriteFile(reportPath, r.text);
        return 0;
    });
    ASSERT_TRUE(s.ExitedWith(0)) << s.Describe();
    EXPECT_EQ(zn::test::ReadFile(reportPath), "");
}

TEST(ExclusiveLock, ASecondProcessIsRefused) {
    TempDir dir(true);
    std::string path = dir / "locked";
    ASSERT_TRUE(WriteFile(path, "x"));
    // Nobody must have write permission on the file, or the open would be refused by its mode and
    // not by the lock.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // The switch is on only around this one open. The handle keeps its lock until it is closed,
    // which must not happen before the child has ended.
    SetExclusiveLockOnOpen(true);
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open(path.c_str(), OpenFlag::ExistingOnly | OpenFlag::Write, &h));
    SetExclusiveLockOnOpen(false);
    std::string reportPath = dir / "report";
    zn::test::ChildStatus s = zn::test::RunAsNobody([&] {
        Report r;
        EXPECT_FALSE(SetExclusiveLockOnOpen(true));
        FileHandle* mine = nullptr;
        zn::test::SetLastCode(0);
        r.Check(!Open(path.c_str(), OpenFlag::ExistingOnly | OpenFlag::Write, &mine),
                "second exclusive open succeeded");
        r.Check(zn::test::LastCode() == kFileOpenFailed, "code " + std::to_string(zn::test::LastCode()));
        r.Check(zn::test::LastMessage() == "Posix Open", "message " + zn::test::LastMessage());
        // A shared open takes no lock and is let in; the lock check sees the lock.
        r.Check(Open(path.c_str(), OpenFlag::ExistingOnly | OpenFlag::Shared | OpenFlag::Write, &mine) &&
                    Close(mine),
                "shared open refused");
        r.Check(IsFileLocked(path.c_str()), "not reported locked");
        WriteFile(reportPath, r.text);
        return 0;
    });
    EXPECT_TRUE(s.ExitedWith(0)) << s.Describe();
    EXPECT_EQ(zn::test::ReadFile(reportPath), "");
    EXPECT_TRUE(Close(h));
}

TEST(Folders, RootedFoldersOfTheFileLayer) {
    TempDir dir;
    std::string root = dir / "root";
    std::string decoy = dir / "decoy";
    // The variables are set in a child, so the environment of the other tests stays as it was.
    zn::test::ChildStatus s = zn::test::RunInChild([&] {
        setenv("ZENTROVE_PLATFORM_ROOT", root.c_str(), 1);
        // These variables all point below a decoy folder that the test never creates. If it exists
        // at the end, some path was taken from them and not from the platform root.
        for (const char* v :
             {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            setenv(v, (decoy + "/" + v).c_str(), 1);
        }
        // Each comparison adds 0 or 1, so the exit code is the number of failed checks and 0 means
        // success.
        int bad = 0;
        bad += GetPreferencesFolder() != root + "/Library/Preferences";
        // The test never creates this folder itself, so asking for its path just before must have
        // made it. The shared folder is checked only after EnsureFolder.
        bad += !IsDirectory((root + "/Library/Preferences").c_str());
        bad += GetSharedDataFolder() != root + "/Users/Shared/Corvanth";
        bad += GetFolder(true) != GetPreferencesFolder();
        bad += GetFolder(false) != GetSharedDataFolder();
        bad += !EnsureFolder(false);
        bad += !IsDirectory((root + "/Users/Shared/Corvanth").c_str());
        bad += !IsFolderReadable(false);
        bad += !EnsureFolder(true);  // exists: repaired
        bad += Corvanth::Process::IsRoot() != (geteuid() == 0);
        return bad;
    });
    EXPECT_TRUE(s.ExitedWith(0)) << s.Describe();
    EXPECT_FALSE(Exists(decoy));
}

TEST(Access, OwnerAndModeChecks) {
    TempDir dir;
    std::string f = dir / "f";
    ASSERT_TRUE(WriteFile(f, "x"));
    // The mode expected from EnsureAccess depends on the umask: 0666 without 022 is 0644. The old
    // mask is put back at the end.
    mode_t old = umask(022);
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    EXPECT_TRUE(HasOwnerAccess(f.c_str(), kAccessRead | kAccessWrite));
    EXPECT_FALSE(HasOwnerAccess(f.c_str(), kAccessExecute));
    EXPECT_FALSE(HasModeAccess(f.c_str(), kAccessRead));  // others may not read
    EXPECT_TRUE(EnsureAccess(f.c_str(), 0666, kAccessRead | kAccessWrite));
    EXPECT_EQ(ModeOf(f), 0644u);
    EXPECT_TRUE(ClearImmutableFlags(f.c_str()));
    EXPECT_FALSE(ClearImmutableFlags((dir / "missing").c_str()));
    // EnsureAccess on a link changes neither the link nor its target.
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    ASSERT_EQ(symlink(f.c_str(), (dir / "l").c_str()), 0);
    EXPECT_FALSE(EnsureAccess((dir / "l").c_str(), 0666, kAccessRead));
    // Following the link would have given the target 0644.
    EXPECT_EQ(ModeOf(f), 0600u);
    umask(old);
}

TEST(DirectoryWalk, RemoveTreeNeverFollowsLinksAndClearsReadOnly) {
    TempDir dir;
    std::string tree = dir / "tree";
    std::string keep = dir / "keep";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(tree + "/a/b/ro", "x"));
    ASSERT_EQ(chmod((tree + "/a/b/ro").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(keep.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(keep + "/precious", "x"));
    // A walk that followed this link would empty the keep folder. Only the link itself may go.
    ASSERT_EQ(symlink(keep.c_str(), (tree + "/a/linkdir").c_str()), 0);
    EXPECT_TRUE(RemoveDirectoryTree(tree.c_str(), true));
    EXPECT_FALSE(Exists(tree));
    EXPECT_TRUE(Exists(keep + "/precious"));
    EXPECT_FALSE(RemoveDirectoryTree((keep + "/precious").c_str(), false));  // not a folder
}

TEST(DirectoryWalk, RemoveTreeLeavesWhatItsLinksLeadToAsItWas) {
    // The four cases combine listed or unknown entry types with clearing read-only or not. With
    // unknown types the walk cannot take from the listing that an entry is a link.
    struct Case {
        const char* what;
        bool unknownTypes;  // the listing gives no entry types, as some file systems do
        bool clearReadOnly;
    } cases[] = {
        {"listed types, clear read-only", false, true},
        {"listed types", false, false},
        {"unknown types, clear read-only", true, true},
        {"unknown types", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string outsideFile = dir / "outside-file";
        std::string outsideFolder = dir / "outside-folder";
        std::string inner = outsideFolder + "/inner";
        ASSERT_TRUE(WriteFile(outsideFile, "outside bytes"));
        // chmod follows symbolic links, so clearing read-only through the link would make this
        // outside file writable. The 0444 checked after the removal would show that, even with the
        // bytes unchanged.
        ASSERT_EQ(chmod(outsideFile.c_str(), 0444), 0);
        ASSERT_EQ(mkdir(outsideFolder.c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(inner, "inner bytes"));
        ASSERT_EQ(chmod(inner.c_str(), 0444), 0);
        std::string tree = dir / "tree";
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(tree + "/sub/ro", "x"));
        ASSERT_EQ(chmod((tree + "/sub/ro").c_str(), 0444), 0);
        ASSERT_EQ(symlink(outsideFile.c_str(), (tree + "/to-file").c_str()), 0);
        ASSERT_EQ(symlink(outsideFolder.c_str(), (tree + "/to-folder").c_str()), 0);
        ASSERT_EQ(symlink(inner.c_str(), (tree + "/sub/to-inner").c_str()), 0);

        // The setting is process-wide, so it covers just the one call. The former value is put
        // back right after it, and a failed EXPECT does not return early, so that step is reached.
        bool wasUnknown = zn::platform::SetEntryTypesUnknownForTesting(c.unknownTypes);
        EXPECT_TRUE(RemoveDirectoryTree(tree.c_str(), c.clearReadOnly));
        zn::platform::SetEntryTypesUnknownForTesting(wasUnknown);
        EXPECT_FALSE(Exists(tree));
        EXPECT_EQ(zn::test::ReadFile(outsideFile), "outside bytes");
        EXPECT_EQ(ModeOf(outsideFile), 0444u);
        EXPECT_EQ(ModeOf(outsideFolder), 0755u);
        EXPECT_EQ(zn::test::ReadFile(inner), "inner bytes");
        EXPECT_EQ(ModeOf(inner), 0444u);
    }
}

TEST(DirectoryWalk, RemoveTreeKeepsTheTopWhenSomethingStays) {
    // Root may delete anything, so the failing entry is made by a nobody child in
    // a folder it cannot write.
    TempDir dir(true);
    std::string reportPath = dir / "report";
    zn::test::ChildStatus s = zn::test::RunAsNobody([&] {
        std::string tree = dir / "tree";
        mkdir(tree.c_str(), 0755);
        mkdir((tree + "/stuck").c_str(), 0755);
        WriteFile(tree + "/stuck/f", "x");
        WriteFile(tree + "/gone", "x");
        // Deleting a file needs write permission on its folder, not on the file. With 0555 the
        // file in stuck cannot go, while gone lies in the writable tree folder and can.
        chmod((tree + "/stuck").c_str(), 0555);
        bool removed = RemoveDirectoryTree(tree.c_str(), false);
        // Each wrong outcome adds a word, so an empty report means that the call answered false,
        // gone was deleted and the stuck file stayed.
        std::string out = removed ? "removed " : "";
        out += Exists(tree + "/gone") ? "gone-kept " : "";
        out += Exists(tree + "/stuck/f") ? "" : "stuck-lost ";
        // Write permission comes back so that the remaining tree can be deleted later.
        chmod((tree + "/stuck").c_str(), 0755);
        WriteFile(reportPath, out);
        return 0;
    });
    ASSERT_TRUE(s.ExitedWith(0)) << s.Describe();
    EXPECT_EQ(zn::test::ReadFile(reportPath), "");
}

// Reaches the callback through the entry's context pointer. The names are kept in the order they
// were handed out, which is what the test checks.
struct Order {
    std::vector<std::string> seen;
    bool walkedIn = false;
};
bool Record(const DirEntry* e) {
    auto* o = static_cast<Order*>(e->context);
    o->seen.push_back(std::string(e->isDirectory ? "D:" : "F:") + e->name);
    if (e->isDirectory) {
        // Walking into the folder is possible here: the parent's stream is closed.
        Order inner;
        // Unlike ||, |= always evaluates its right side, so the nested walk runs for each folder
        // even after an earlier one has succeeded.
        o->walkedIn |=
            EnumerateDirectory((std::string(e->directory) + "/" + e->name).c_str(), &inner, Record, true);
    }
    return true;
}

TEST(DirectoryWalk, EnumerateHandsOutFoldersAfterFiles) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "d1").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(dir / "f1", "x"));
    ASSERT_TRUE(WriteFile(dir / "f2", "x"));
    Order o;
    EXPECT_TRUE(EnumerateDirectory(dir.path().c_str(), &o, Record, true));
    // Fatal, because calling back() on an empty vector is undefined. The order of the two files is
    // up to the file system, so only the last entry is compared.
    ASSERT_EQ(o.seen.size(), 3u);
    EXPECT_EQ(o.seen.back(), "D:d1");
    EXPECT_TRUE(o.walkedIn);
    // A callback that answers false makes the whole walk answer false. It never touches the
    // context, so null will do.
    EXPECT_FALSE(EnumerateDirectory(
        dir.path().c_str(), nullptr, [](const DirEntry*) { return false; }, true));

    EXPECT_FALSE(IsDirectoryEmpty(dir.path().c_str()));
    EXPECT_TRUE(IsDirectoryEmpty((dir / "d1").c_str()));
    // A folder that is missing does not count as empty, so callers cannot read false as proof that
    // it has entries.
    EXPECT_FALSE(IsDirectoryEmpty((dir / "missing").c_str()));
}

}  // namespace
