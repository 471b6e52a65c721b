// The user's preferences in a rooted Preferences folder: consent, the user's
// UUID and the product family's keys, as files other programs can read.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "bootstrapper/Preferences.h"
#include "tools/testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

using zn::test::TempDir;

// The body goes in as it stands, without escaping, so a caller passes ready markup.
std::string PlistOf(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// Runs `fn` in a child whose platform root is `root`.
zn::test::ChildStatus InRoot(const std::string& root, const std::function<int()>& fn, bool asNobody = false) {
    // What fn returns becomes the child's exit code, and the tests take 0 as success. Expectations
    // inside fn would not reach this process, so results come back through that code or through
    // files under the root.
    return zn::test::RunInChild(
        [&] {
            // Set in the child before fn touches a preference, so this process keeps its own
            // environment. The last argument, 1, replaces an inherited value.
            setenv("ZENTROVE_PLATFORM_ROOT", root.c_str(), 1);
            return fn();
        },
        asNobody);
}

class RootedPreferences : public ::testing::Test {
  protected:
    // The folder is made before the test body, so a case without a file still has its folder.
    void SetUp() override { ASSERT_EQ(zn::test::RunCommand({"mkdir", "-p", folder_}).code, 0); }
    std::string File(const char* name) const { return folder_ + "/" + name; }

    // Members are initialized in the order they are declared. root_ is built from dir_ and folder_
    // from root_, so these three lines must keep their order.
    TempDir dir_{true};
    std::string root_ = dir_ / "root";
    std::string folder_ = root_ + "/Library/Preferences";
};

TEST(PreferenceKeys, SectionAndNameJoinWithOneForwardSlash) {
    struct Case {
        const char* section;
        const char* name;
        const char* key;
    } cases[] = {
        {"A", "B", "A/B"},
        {"A/", "B", "A/B"},
        {"A\\", "B", "A/B"},
        {"", "B", "B"},
        {"Varnel Launcher\\emberwild", "Locale", "Varnel Launcher/emberwild/Locale"},
        {"a\\b/c", "d\\e", "a/b/c/d/e"},
    };
    // A separator is added where the section does not already end in one: "A", "A/" and "A\" with
    // "B" make "A/B". An empty section adds none, so the key is "B" and not "/B". Backslashes
    // within either part become forward slashes.
    for (const Case& c : cases)
        EXPECT_EQ(MakePreferenceKey(c.section, c.name), c.key) << c.section;
}

TEST_F(RootedPreferences, ASetPreferenceIsAPropertyListThatOthersReadAndThatReadsBack) {
    ASSERT_TRUE(InRoot(root_, [] {
                    SetPreference("Varnel Launcher\\emberwild", "Locale", "frFR");
                    SetPreference("Varnel Launcher\\emberwild", "Region", "EU");
                    SetPreference("Varnel Launcher\\emberwild", "Locale", "deDE");  // replaces
                    std::string value;
                    // Read with a forward slash where the writes used a backslash: both spellings
                    // make the same key.
                    GetPreference("Varnel Launcher/emberwild", "Locale", &value);
                    return value == "deDE" ? 0 : 1;
                }).ExitedWith(0));
    // An independent reader of property lists: Python's.
    std::string out;
    // The items are sorted before printing, so the expected text does not depend on the order of
    // the keys in the file.
    zn::test::ChildStatus status = zn::test::RunCommand({"python3", "-c",
                                                         "import plistlib, sys\n"
                                                         "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                                         "print(sorted(d.items()))",
                                                         File("net.zentrove.plist")},
                                                        false, &out);
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe() << out;
    EXPECT_EQ(out,
              "[('Varnel Launcher/emberwild/Locale', 'deDE'), ('Varnel Launcher/emberwild/Region', 'EU')]\n");
}

TEST_F(RootedPreferences, OnlyStringValuesAreRead) {
    ASSERT_TRUE(
        zn::test::WriteFile(File("net.zentrove.plist"),
                            PlistOf("<dict><key>S/n</key><integer>3</integer>"
                                    "<key>S/b</key><true/><key>S/s</key><string>text</string></dict>")));
    EXPECT_TRUE(InRoot(root_, [] {
                    int bad = 0;
                    for (const char* name : {"n", "b", "missing"}) {
                        std::string value = "unchanged";
                        GetPreference("S", name, &value);
                        bad += value != "unchanged";
                    }
                    std::string value;
                    GetPreference("S", "s", &value);
                    // The exit code counts mistakes: up to three from the loop and one more if the
                    // string member is not read.
                    return bad + (value != "text");
                }).ExitedWith(0));
}

TEST_F(RootedPreferences, AnalyticsConsentIsOnUnlessTheFileSaysFalse) {
    struct Case {
        const char* what;
        std::string file;  // "" for none
        bool enabled;
    } cases[] = {
        {"no file", "", true},
        {"no member", PlistOf("<dict><key>Other</key><false/></dict>"), true},
        {"false", PlistOf("<dict><key>AnalyticsEnabled</key><false/></dict>"), false},
        {"true", PlistOf("<dict><key>AnalyticsEnabled</key><true/></dict>"), true},
        {"a string", PlistOf("<dict><key>AnalyticsEnabled</key><string>false</string></dict>"), true},
        {"not a property list", "<plist><dict>", true},
    };
    for (const Case& c : cases) {
        // The previous case's file has to go, or the case without a file would read it. The result
        // is ignored, as there may be nothing to delete.
        unlink(File("net.zentrove.plist").c_str());
        if (!c.file.empty()) {
            ASSERT_TRUE(zn::test::WriteFile(File("net.zentrove.plist"), c.file));
        }
        // Each case gets its own child, so an answer held in memory by one cannot reach the next.
        EXPECT_TRUE(InRoot(root_, [&] { return IsAnalyticsEnabled() == c.enabled ? 0 : 1; }).ExitedWith(0))
            << c.what;
    }
}

// 32 hexadecimal digits and four dashes make 36 characters, grouped 8-4-4-4-12. The digits must be
// upper case.
bool IsUuidText(const std::string& text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : std::string("0123456789ABCDEF").find(text[i]) == std::string::npos)
            return false;
    }
    return true;
}

TEST_F(RootedPreferences, TheUserUuidIsKeptInANewFileOrOneThatCouldBeRead) {
    const std::string file = File("com.corvanth.corvantherror.plist");
    // No file yet: it is made with the new UUID, which then stays.
    EXPECT_TRUE(InRoot(root_, [&] {
                    const std::string a = GetUserUUID();
                    return IsUuidText(a) && GetUserUUID() == a && zn::test::Exists(file) ? 0 : 1;
                }).ExitedWith(0));
    EXPECT_NE(zn::test::ReadFile(file).find("<key>UserUUID</key>"), std::string::npos);
    // A readable file without one: the new UUID is stored and stays.
    ASSERT_TRUE(zn::test::WriteFile(file, PlistOf("<dict><key>Other</key><string>x</string></dict>")));
    EXPECT_TRUE(InRoot(root_, [] {
                    const std::string a = GetUserUUID();
                    return IsUuidText(a) && GetUserUUID() == a ? 0 : 1;
                }).ExitedWith(0));
    // The update has to add to the stored dictionary and not start a new one, so Other must still
    // be there.
    const std::string written = zn::test::ReadFile(file);
    EXPECT_NE(written.find("<key>Other</key>"), std::string::npos) << written;
    EXPECT_NE(written.find("<key>UserUUID</key>"), std::string::npos) << written;
    // A stored one is answered as it stands.
    ASSERT_TRUE(zn::test::WriteFile(file, PlistOf("<dict><key>UserUUID</key><string>mine</string></dict>")));
    // "mine" is not in UUID form, which shows that a stored value is answered without a check of
    // its format.
    EXPECT_TRUE(InRoot(root_, [] { return GetUserUUID() == "mine" ? 0 : 1; }).ExitedWith(0));
}

TEST_F(RootedPreferences, AFileTheUserCannotReadGivesANewUuidEachTimeAndStaysAsItIs) {
    const std::string file = File("com.corvanth.corvantherror.plist");
    const std::string kept = PlistOf("<dict><key>UserUUID</key><string>kept</string></dict>");
    ASSERT_TRUE(zn::test::WriteFile(file, kept));
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    // Nobody now owns the folder and could replace the file in it, so the file's survival comes
    // from the code under test and not from missing rights. Changing the owner needs root, and
    // mode 0 would not keep root from reading, hence the child that runs as nobody.
    ASSERT_EQ(chown(folder_.c_str(), zn::test::kNobodyUid, zn::test::kNobodyGid), 0);
    zn::test::ChildStatus status = InRoot(
        root_,
        [] {
            const std::string a = GetUserUUID();
            const std::string b = GetUserUUID();
            // The two differ within one process, so the UUID is not remembered in memory either.
            return IsUuidText(a) && IsUuidText(b) && a != b ? 0 : 1;
        },
        true);
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
    // The mode is put back for the read here. The whole text is compared, so any rewrite that
    // changed it would show.
    chmod(file.c_str(), 0644);
    EXPECT_EQ(zn::test::ReadFile(file), kept);
}

}  // namespace
}  // namespace Bootstrapper
