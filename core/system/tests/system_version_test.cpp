/*
 * Checks the two sources of a system version record: the release file gives the numbers and the
 * name, while uname gives the build text. One test parses small release files written to a
 * temporary directory, the other covers a missing file, a null record and the machine's own file.
 */
#include "core/system/SystemVersion.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Process {
namespace {

TEST(SystemVersion, ReadsReleaseNumbersAndNameFromTheReleaseFile) {
    zn::test::TempDir dir;
    // Number parts absent from the file are expected as 0, and "04" counts as decimal 4.
    struct Case {
        const char* file;
        int major, minor, bugFix;
        const char* name;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", 12, 0, 0, "Debian GNU/Linux"},
        {"VERSION_ID=22.04.3\nNAME='Other'\nPRETTY_NAME=\"x\"\n", 22, 4, 3, "Other"},
        {"ID=nothing\n", 0, 0, 0, ""},
    };
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    for (const Case& c : cases) {
        ASSERT_TRUE(zn::test::WriteFile(dir / "os-release", c.file));
        SystemVersion v;
        GetSystemVersionFrom((dir / "os-release").c_str(), &v);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.bugFix, c.bugFix);
        EXPECT_STREQ(v.productName, c.name);
        // The build text is the kernel release cut to its first 31 characters.
        EXPECT_EQ(std::string(v.buildVersion), std::string(names.release).substr(0, 31));
        EXPECT_EQ(v.flag, 0);
    }
}

TEST(SystemVersion, UnreadableFileLeavesTextsEmptyAndNullRecordIsIgnored) {
    SystemVersion v;
    GetSystemVersionFrom("/nonexistent/os-release", &v);
    EXPECT_EQ(v.major, 0);
    EXPECT_STREQ(v.productName, "");
    GetSystemVersion(nullptr);
    GetSystemVersion(&v);
    EXPECT_GT(v.major, 0);  // this machine has a release file
}

}  // namespace
}  // namespace Corvanth::Process
