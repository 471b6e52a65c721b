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
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0500), 0);
        EXPECT_EQ(ReadFile(dir / "a"), "hello");
    }
    struct stat sb;
    EXPECT_NE(stat(kept.c_str(), &sb), 0);
}

TEST(TestSupport, ChildReportsExitCodeAndSignal) {
    EXPECT_TRUE(RunInChild([] { return 7; }).ExitedWith(7));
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
    TempDir dir(true);
    ChildStatus s = RunAsNobody([&] {
        if (geteuid() != kNobodyUid)
            return 1;
        return WriteFile(dir / "mine", "x") ? 0 : 2;
    });
    EXPECT_TRUE(s.ExitedWith(0)) << s.Describe();
}

TEST(TestSupport, CommandOutputIsCaptured) {
    std::string out;
    EXPECT_TRUE(RunCommand({"sh", "-c", "echo hi; exit 3"}, false, &out).ExitedWith(3));
    EXPECT_EQ(out, "hi\n");
}

}  // namespace
}  // namespace zn::test
