#include "platform/FileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tools/testsupport/TestSupport.h"

namespace zn::platform {
namespace {

mode_t PermissionsOf(const std::string& path) {
    struct stat sb;
    EXPECT_EQ(lstat(path.c_str(), &sb), 0) << path;
    return sb.st_mode & 07777;
}

// The failure comes back as the errno value itself, so that a caller's cleanup
// cannot overwrite it; a link entry is refused, never followed to its target.
TEST(ChmodEntry, ChangesTheEntryAndAnswersTheReasonWhenItCannot) {
    zn::test::TempDir dir;
    const std::string file = dir / "file";
    const std::string link = dir / "link";
    ASSERT_TRUE(zn::test::WriteFile(file, "x"));
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    int entry = OpenEntryNoFollow(AT_FDCWD, file.c_str());
    ASSERT_GE(entry, 0);
    EXPECT_EQ(ChmodEntry(entry, 0640), 0);
    EXPECT_EQ(PermissionsOf(file), 0640u);
    close(entry);

    int linkEntry = OpenEntryNoFollow(AT_FDCWD, link.c_str());
    ASSERT_GE(linkEntry, 0);
    EXPECT_EQ(ChmodEntry(linkEntry, 0666), ELOOP);
    EXPECT_EQ(PermissionsOf(file), 0640u);
    close(linkEntry);

    EXPECT_EQ(ChmodEntry(linkEntry, 0666), EBADF);  // closed above
}

// The copy happens at the offsets given, not at the descriptors' positions; the
// end of the source is 0 bytes, not a failure; a refusal comes back as its reason.
TEST(CopyFileRange, CopiesAtTheOffsetsGivenAndAnswersWhyItCannot) {
    zn::test::TempDir dir;
    ASSERT_TRUE(zn::test::WriteFile(dir / "in", "0123456789"));
    int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    size_t copied = 99;
    EXPECT_EQ(CopyFileRange(in, 3, out, 2, 4, &copied), 0);
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(CopyFileRange(in, 10, out, 6, 4, &copied), 0);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0);
    EXPECT_EQ(lseek(out, 0, SEEK_CUR), 0);
    EXPECT_EQ(zn::test::ReadFile(dir / "out"), std::string("\0\0"
                                                           "3456",
                                                           6));

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_EQ(CopyFileRange(pipeFds[0], 0, out, 0, 4, &copied), EINVAL);  // not a file: copy through memory
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(in);
    EXPECT_EQ(CopyFileRange(in, 0, out, 0, 4, &copied), EBADF);
    EXPECT_EQ(copied, 0u);
    close(out);
}

}  // namespace
}  // namespace zn::platform
