#include "platform/FileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace
}  // namespace zn::platform
