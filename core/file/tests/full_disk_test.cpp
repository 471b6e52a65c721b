#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/file/File.h"
#include "core/file/tests/ErrorProbe.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::File;
using zn::test::LastCode;
using zn::test::ReadFile;
using zn::test::SetLastCode;
using zn::test::TempDir;
using zn::test::WriteFile;

// The bootstrap tells a full disk (its own code) from other failures to make a
// folder by the code a failed mkdir leaves. The full disk is a tmpfs with room
// for three inodes, mounted in a child's private mount namespace and filled up
// before the calls, so nothing is left behind and no real disk is filled.
TEST(CreateDirectory, FullDiskRecordsCode11AndOtherFailuresCode8) {
    TempDir dir;
    const std::string full = dir / "full";
    const std::string report = dir / "report";
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    auto status = zn::test::RunInChild([&] {
        std::string problems;
        auto expect = [&](bool made, int code, const std::string& what) {
            if (made || LastCode() != code)
                problems += what + ": made " + std::to_string(made) + ", code " + std::to_string(LastCode()) +
                            " (wanted " + std::to_string(code) + ")\n";
        };
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,nr_inodes=3") != 0) {
            problems = std::string("no private tmpfs (this needs root): ") + std::strerror(errno) + "\n";
        } else {
            int made = 0;
            while (made < 8 && mkdir((full + "/filler" + std::to_string(made)).c_str(), 0700) == 0)
                ++made;
            if (errno != ENOSPC)
                problems += std::string("the tmpfs did not fill up: ") + std::strerror(errno) + "\n";
            SetLastCode(0);
            expect(CreateDirectory((full + "/plain").c_str(), false), 11, "plain mkdir on a full disk");
            SetLastCode(0);
            expect(CreateDirectory((full + "/a/b").c_str(), true), 11, "recursive mkdir on a full disk");
            SetLastCode(0);
            expect(CreateDirectory((dir / "missing/child").c_str(), false), 8,
                   "plain mkdir without a parent");
        }
        WriteFile(report, problems);
        return problems.empty() ? 0 : 1;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe() << "\n" << ReadFile(report);
}

}  // namespace
