/*
 * Runs the digest program as a child process and checks its exit code and output, taking the
 * system's md5sum and sha1sum as the reference.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tools/testsupport/TestSupport.h"

namespace {

using zn::test::RunCommand;

std::string RunTool(const std::vector<std::string>& argv, int expectedCode) {
    std::string out;
    auto status = RunCommand(argv, false, &out);
    EXPECT_TRUE(status.ExitedWith(expectedCode)) << status.Describe();
    return out;
}

// The driver's lines must be interchangeable with md5sum's and sha1sum's,
// names included, for several files in one call.
TEST(DigestTool, LinesMatchMd5sumAndSha1sum) {
    zn::test::TempDir dir;
    // The fixed seed gives the same file contents on every run.
    std::mt19937 rng(99);
    std::vector<std::string> files;
    // Covers empty input, a single byte, exactly one 64-byte hash block (padding then needs a
    // second block), and a file too long for one 65536-byte read of the driver.
    for (std::size_t length : {0u, 1u, 64u, 3000001u}) {
        std::string data(length, '\0');
        for (auto& c : data) {
            c = static_cast<char>(rng());
        }
        files.push_back(dir / ("file " + std::to_string(length)));
        ASSERT_TRUE(zn::test::WriteFile(files.back(), data));
    }
    for (const char* kind : {"md5", "sha1"}) {
        std::vector<std::string> ours = {ZN_DIGEST_TOOL, kind};
        std::vector<std::string> peer = {std::string(kind) + "sum"};
        ours.insert(ours.end(), files.begin(), files.end());
        peer.insert(peer.end(), files.begin(), files.end());
        EXPECT_EQ(RunTool(ours, 0), RunTool(peer, 0)) << kind;
    }
}

TEST(DigestTool, MissingFileFailsButOthersArePrinted) {
    zn::test::TempDir dir;
    ASSERT_TRUE(zn::test::WriteFile(dir / "abc", "abc"));
    // The missing file comes first, so the line for "abc" shows that the driver carries on after a
    // failure while still exiting with 1.
    const std::string out = RunTool({ZN_DIGEST_TOOL, "md5", dir / "missing", dir / "abc"}, 1);
    EXPECT_EQ(out, "900150983cd24fb0d6963f7d28e17f72  " + (dir / "abc") + "\n");
}

TEST(DigestTool, UnknownKindIsAUsageError) {
    RunTool({ZN_DIGEST_TOOL, "sha256", "/dev/null"}, 2);
    // A valid kind without any file is a usage error too.
    RunTool({ZN_DIGEST_TOOL, "md5"}, 2);
}

}  // namespace
