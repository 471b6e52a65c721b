#include "platform/Bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tools/testsupport/TestSupport.h"

namespace zn::platform {
namespace {

void MakeExecutable(const std::string& path) {
    ASSERT_TRUE(zn::test::WriteFile(path, "#!\n"));
    chmod(path.c_str(), 0755);
}

TEST(Bundle, ExecutableInsideContentsMacOSBelongsToItsBundle) {
    struct Case {
        const char* exe;
        const char* bundle;
    } cases[] = {
        {"/opt/X.app/Contents/MacOS/x", "/opt/X.app"},
        {"/a b/Some Game.app/Contents/MacOS/Some Game", "/a b/Some Game.app"},
        {"X.app/Contents/MacOS/x", "X.app"},
        {"/opt/X.app/Contents/MacOS/sub/x", ""},  // not directly in MacOS
        {"/opt/X.app/Contents/Resources/x", ""},
        {"/opt/X/Contents/MacOS/x", ""},     // folder is no .app
        {"/opt/.app/Contents/MacOS/x", ""},  // a bare ".app" names nothing
        {"/usr/bin/env", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BundleOfExecutable(c.exe), c.bundle) << c.exe;
}

TEST(Bundle, MainBundleOfAnUnbundledProgramIsItsFolder) {
    std::string exe = SelfExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(MainBundlePath(), exe.substr(0, exe.rfind('/')));
}

TEST(Bundle, ExecutableComesFromInfoPlistOrTheBundleName) {
    zn::test::TempDir dir;
    // Named in Info.plist.
    std::string a = dir / "A.app";
    ASSERT_TRUE(std::filesystem::create_directories(a + "/Contents/MacOS"));
    MakeExecutable(a + "/Contents/MacOS/tool");
    MakeExecutable(a + "/Contents/MacOS/A");
    PlistValue info = PlistValue::MakeDict({{"CFBundleExecutable", PlistValue::String("tool")}});
    ASSERT_TRUE(WritePlistFileAtomic(a + "/Contents/Info.plist", info));
    EXPECT_EQ(BundleExecutablePath(a), a + "/Contents/MacOS/tool");
    EXPECT_EQ(BundleExecutablePath(a + "/"), a + "/Contents/MacOS/tool");
    PlistValue read;
    ASSERT_TRUE(ReadBundleInfo(a, &read));
    EXPECT_EQ(read, info);
    EXPECT_EQ(BundleResourcesPath(a), a + "/Contents/Resources");

    // Named in Info.plist but missing: no executable, even though <name> exists.
    ASSERT_TRUE(
        WritePlistFileAtomic(a + "/Contents/Info.plist",
                             PlistValue::MakeDict({{"CFBundleExecutable", PlistValue::String("gone")}})));
    EXPECT_EQ(BundleExecutablePath(a), "");

    // No Info.plist: the bundle's own name.
    std::string b = dir / "B.app";
    ASSERT_TRUE(std::filesystem::create_directories(b + "/Contents/MacOS"));
    MakeExecutable(b + "/Contents/MacOS/B");
    EXPECT_EQ(BundleExecutablePath(b), b + "/Contents/MacOS/B");

    // Info.plist without the key: the bundle's own name too.
    ASSERT_TRUE(WritePlistFileAtomic(b + "/Contents/Info.plist", PlistValue::MakeDict()));
    EXPECT_EQ(BundleExecutablePath(b), b + "/Contents/MacOS/B");

    // A folder that is no bundle, and a folder whose executable is a directory.
    EXPECT_EQ(BundleExecutablePath(dir.path()), "");
    std::string c = dir / "C.app";
    ASSERT_TRUE(std::filesystem::create_directories(c + "/Contents/MacOS/C"));
    EXPECT_EQ(BundleExecutablePath(c), "");
}

}  // namespace
}  // namespace zn::platform
