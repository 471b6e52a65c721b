/*
 * Tests the support helpers themselves, since other tests lean on their results. The file helpers
 * are checked against real entries made with plain system calls, and the child helpers by the exit
 * code or signal that comes back. What a child finds out reaches the test only through that
 * status, so its checks are turned into distinct exit codes.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

TEST(TestSupport, TempDirIsRemovedWithItsContents) {
    std::string kept;
    {
        TempDir dir;
        kept = dir.path();
        ASSERT_TRUE(WriteFile(dir / "a", "hello"));
        // A folder without write permission, so removal has to cope with a read-only entry.
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0500), 0);
        EXPECT_EQ(ReadFile(dir / "a"), "hello");
    }
    struct stat sb;
    // The path was copied out because the TempDir is already destroyed here; stat() must fail for
    // it.
    EXPECT_NE(stat(kept.c_str(), &sb), 0);
}

TEST(TestSupport, EntryQueriesLookAtTheEntryItselfNotALinksTarget) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "file", "x"));
    // chmod() sets the exact bits, whereas a mode given at creation is cut by the umask.
    ASSERT_EQ(chmod((dir / "file").c_str(), 0640), 0);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0750), 0);
    // The target is relative, so it resolves within the link's own folder. The two links differ in
    // whether the target exists, yet the table expects the same answers for both.
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
    struct Case {
        const char* name;
        bool exists;
        mode_t mode;
        mode_t kind;
    } cases[] = {
        {"file", true, 0640, S_IFREG},     {"folder", true, 0750, S_IFDIR}, {"link", true, 0777, S_IFLNK},
        {"dangling", true, 0777, S_IFLNK}, {"missing", false, kNoMode, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Exists(dir / c.name), c.exists) << c.name;
        EXPECT_EQ(ModeOf(dir / c.name), c.mode) << c.name;
        EXPECT_EQ(KindOf(dir / c.name), c.kind) << c.name;
    }
}

TEST(TestSupport, RandomBytesAreFixedPerSeedAndGrowByAppending) {
    const std::string run = RandomBytes(1000, 7);
    EXPECT_EQ(run.size(), 1000u);
    EXPECT_EQ(RandomBytes(1000, 7), run);
    EXPECT_EQ(RandomBytes(10, 7), run.substr(0, 10));
    EXPECT_NE(RandomBytes(1000, 8), run);
    // Fails if every byte equals the first, which the comparisons above would not notice.
    EXPECT_NE(run.find_first_not_of(run[0]), std::string::npos);
}

TEST(TestSupport, ChildReportsExitCodeAndSignal) {
    EXPECT_TRUE(RunInChild([] { return 7; }).ExitedWith(7));
    // The signal ends the child before it reaches the return, so a status of 0 here would mean
    // raise() had no effect.
    ChildStatus s = RunInChild([] {
        raise(SIGABRT);
        return 0;
    });
    EXPECT_TRUE(s.signaled);
    EXPECT_EQ(s.signal, SIGABRT);
}

TEST(TestSupport, DroppedChildRunsAsNobodyAndWritesItsFolder) {
    if (geteuid() != 0)
        GTEST_SKIP() << "dropping privileges needs root; CI runs as root";
    // Passing true hands the folder to 65534; otherwise the dropped child could not create a file
    // in it.
    TempDir dir(true);
    ChildStatus s = RunAsNobody([&] {
        // Exit code 1 means the identity was not dropped and 2 that the write failed; Describe()
        // shows the status on failure.
        if (geteuid() != kNobodyUid)
            return 1;
        return WriteFile(dir / "mine", "x") ? 0 : 2;
    });
    EXPECT_TRUE(s.ExitedWith(0)) << s.Describe();
}

TEST(TestSupport, CommandOutputIsCaptured) {
    std::string out;
    // The nonzero exit shows that output is captured and the status kept even when the command
    // fails.
    EXPECT_TRUE(RunCommand({"sh", "-c", "echo hi; exit 3"}, false, &out).ExitedWith(3));
    EXPECT_EQ(out, "hi\n");
}

}  // namespace
}  // namespace zn::test
