/*
 * Checks the bootstrapper's platform functions one by one: rights, random ids, bundle versions and
 * resources, folder kinds, UUID texts and the user id. The tests share no state, and those that
 * need files build them in a temporary folder, with MakeBundle supplying the bundles. Whatever
 * needs another user or a changed environment runs in a child process, which reports through its
 * exit code, 0 meaning that all was as expected. The parent thus stays root, which the first test
 * asserts and the last one relies on.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "bootstrapper/Platform.h"
#include "tools/testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

TEST(Rights, RootIsAdministratorAndNobodyIsNot) {
    // ASSERT, since the checks below mean nothing under another user, and switching to 65534 takes
    // root.
    ASSERT_EQ(geteuid(), 0u) << "the tests run as root";
    EXPECT_TRUE(IsAdministrator());
    EXPECT_FALSE(NeedsElevation());
    // Both answers are folded into one exit code, so 1 means that at least one of them was wrong
    // for 65534.
    zn::test::ChildStatus status =
        zn::test::RunAsNobody([] { return !IsAdministrator() && NeedsElevation() ? 0 : 1; });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

TEST(RandomIds, SessionHashesAreUnsignedDecimalsThatDoNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        // Room for the 20 digits of the largest 64-bit number and the closing NUL.
        char text[32];
        NewRandomIdText(text, sizeof text);
        std::string id = text;
        EXPECT_FALSE(id.empty());
        EXPECT_LE(id.size(), 20u);  // the digits of a 64-bit number
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        // The way through a number and back gives the same text only without leading zeros. A
        // value beyond 64 bits would make stoull throw.
        EXPECT_EQ(std::to_string(std::stoull(id)), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
    // Five bytes hold four digits and the closing NUL.
    char small[5] = "xxxx";
    NewRandomIdText(small, sizeof small);
    EXPECT_EQ(std::string(small).size(), 4u);  // cut to the buffer
}

// A bundle with an Info.plist of the given dictionary entries.
std::string MakeBundle(const zn::test::TempDir& dir, const std::string& name, const std::string& entries) {
    const std::string bundle = dir / name;
    // Making Resources also makes Contents, which the Info.plist below needs.
    EXPECT_EQ(zn::test::RunCommand({"mkdir", "-p", bundle + "/Contents/Resources"}).code, 0);
    // The entries go into the dictionary as they are, so they must be complete key and value
    // pairs. An empty string gives an empty dictionary.
    EXPECT_TRUE(zn::test::WriteFile(
        bundle + "/Contents/Info.plist",
        "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n"));
    return bundle;
}

// In the second row "1.2.3" fills the first three parts and leaves 0 in the fourth. Being short of
// four, it lets the bundle version "7" write over the parts it has, which is the first alone,
// hence 7.2.3.0. With four parts, the bundle version 9 is ignored.
TEST(BundleVersions, TheFileVersionCountsOnlyWithFourPartsElseTheBundleVersionFillsIn) {
    zn::test::TempDir dir;
    struct Case {
        const char* what;
        std::string entries;
        bool found;
        int parts[4];
    } cases[] = {
        {"four parts",
         "<key>CorvanthFileVersion</key><string>1.2.3.4</string>"
         "<key>CFBundleVersion</key><string>9</string>",
         true,
         {1, 2, 3, 4}},
        {"three parts, then 7",
         "<key>CorvanthFileVersion</key><string>1.2.3</string>"
         "<key>CFBundleVersion</key><string>7</string>",
         true,
         {7, 2, 3, 0}},
        {"the bundle version alone",
         "<key>CFBundleVersion</key><string>1.0.0.2696</string>",
         true,
         {1, 0, 0, 2696}},
        {"neither entry", "<key>CFBundleName</key><string>x</string>", false, {0, 0, 0, 0}},
        {"no number anywhere",
         "<key>CorvanthFileVersion</key><string>v1</string>"
         "<key>CFBundleVersion</key><string>beta</string>",
         false,
         {0, 0, 0, 0}},
    };
    // Numbers the bundles B0.app, B1.app and so on, so that the rows can share one folder.
    int i = 0;
    for (const Case& c : cases) {
        const std::string bundle = MakeBundle(dir, "B" + std::to_string(i++) + ".app", c.entries);
        // Starts at -1, so that the zeros expected on failure must have been written by the call.
        int parts[4] = {-1, -1, -1, -1};
        EXPECT_EQ(GetBundleFileVersion(bundle, parts), c.found) << c.what;
        EXPECT_EQ(std::memcmp(parts, c.parts, sizeof parts), 0)
            << c.what << ": " << parts[0] << "." << parts[1] << "." << parts[2] << "." << parts[3];
    }
    int parts[4] = {-1, -1, -1, -1};
    EXPECT_FALSE(GetBundleFileVersion(dir / "missing.app", parts));
    // Four untouched parts would add up to -4.
    EXPECT_EQ(parts[0] + parts[1] + parts[2] + parts[3], 0);
}

TEST(BundleResources, PathsNeedABundleFolder) {
    zn::test::TempDir dir;
    const std::string bundle = MakeBundle(dir, "R.app", "");
    EXPECT_EQ(GetBundleResourcePath(bundle, "Strings.bin"), bundle + "/Contents/Resources/Strings.bin");
    // A backslash at the end counts as a separator and is dropped before the path is joined.
    std::string backslashed = bundle + "\\";
    EXPECT_EQ(GetBundleResourcePath(backslashed, "x"), bundle + "/Contents/Resources/x");
    EXPECT_EQ(GetBundleResourcePath(dir / "missing.app", "x"), "");
    EXPECT_EQ(GetPlatformName(), std::string("Mac"));  // the version query's component code
    EXPECT_TRUE(Platform::CanStartAgentUnelevated());
}

TEST(FolderKinds, KindsMapOntoThePlatformFolders) {
    zn::test::TempDir dir;
    const std::string root = dir / "root";
    // The variable is set in a child, so the other tests do not see the changed root.
    zn::test::ChildStatus status = zn::test::RunInChild([&] {
        setenv("ZENTROVE_PLATFORM_ROOT", root.c_str(), 1);
        struct Case {
            // Kinds without a folder of their own, here 0 and 7, give the documents folder.
            // Applications is the one path that does not move below the root.
            int kind;
            std::string path;
        } cases[] = {
            {kFolderApplications, "/Applications/"},
            {kFolderDesktop, ""},  // never made, and not there
            {kFolderDocuments, root + "/Documents"},
            {0, root + "/Documents"},
            {kFolderPreferences, root + "/Library/Preferences"},
            {kFolderSharedData, root + "/Users/Shared"},
            {kFolderTemporaryItems, root + "/scratch"},
            {7, root + "/Documents"},
        };
        int bad = 0;
        for (const Case& c : cases) {
            // Preset, so that the empty desktop path shows the call clearing the string and not
            // leaving it alone.
            std::string path = "unset";
            GetFolderPath(c.kind, &path);
            if (path != c.path) {
                // A gtest failure inside the child would not reach the parent, so mismatches are
                // printed and counted into the exit code.
                std::fprintf(stderr, "kind %d: %s\n", c.kind, path.c_str());
                ++bad;
            }
        }
        // Adds 1 if the folder is absent: asking for the shared data path must have created it.
        bad += !zn::test::Exists(root + "/Users/Shared");
        // The desktop gave an empty path while it was missing. Once it exists, the same question
        // returns it.
        zn::test::RunCommand({"mkdir", "-p", root + "/Desktop"});
        std::string desktop;
        GetFolderPath(kFolderDesktop, &desktop);
        return bad + (desktop != root + "/Desktop");
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();

    // The folder codes for each kind. Only the desktop is not to be created, which matches its
    // empty path above, and -1 falls back to the documents codes.
    struct Codes {
        int kind;
        FolderDomain domain;
        uint32_t type;
        bool create;
    } codes[] = {
        {2, FolderDomain::kVolumeAppropriate, FourCharCode("desk"), false},
        {3, FolderDomain::kUser, FourCharCode("docs"), true},
        {-1, FolderDomain::kUser, FourCharCode("docs"), true},
        {4, FolderDomain::kUser, FourCharCode("pref"), true},
        {5, FolderDomain::kUser, FourCharCode("sdat"), true},
        {6, FolderDomain::kVolumeAppropriate, FourCharCode("flnt"), true},
    };
    for (const Codes& c : codes) {
        FolderDomain domain = FolderDomain::kUser;
        uint32_t type = 0;
        // Preset to the opposite of the expected value, so the check passes only if the call
        // writes it.
        bool create = !c.create;
        GetFolderCodes(c.kind, &domain, &type, &create);
        EXPECT_EQ(domain, c.domain) << c.kind;
        EXPECT_EQ(type, c.type) << c.kind;
        EXPECT_EQ(create, c.create) << c.kind;
    }
    // These two kinds have no type code, and 42 must survive the call. For 7 this differs from the
    // path lookup above, which answers with the documents folder.
    for (int kind : {1, 7}) {
        FolderDomain domain = FolderDomain::kUser;
        uint32_t type = 42;
        bool create = false;
        GetFolderCodes(kind, &domain, &type, &create);
        EXPECT_EQ(type, 42u) << kind;  // unchanged
    }
}

TEST(Uuids, TextsAreUpperCaseAndSmallBuffersStayUntouched) {
    char text[kUuidTextSize];
    NewUuidText(text, sizeof text);
    ASSERT_EQ(std::strlen(text), 36u);
    // Only the hex letters can have a case, so it is enough that none of the lower-case ones
    // occurs.
    EXPECT_EQ(std::string(text).find_first_of("abcdef"), std::string::npos) << text;
    unsigned char uuid[kUuidSize];
    // Text to bytes and back must give the same text, which checks the two conversions against
    // each other.
    ASSERT_TRUE(ParseUuid(uuid, text));
    char again[kUuidTextSize];
    ASSERT_TRUE(UuidToText(uuid, sizeof again, again));
    EXPECT_STREQ(again, text);

    // One byte short: 36 characters fit, but the closing NUL does not. Both writers must then
    // leave the buffer alone instead of cutting the text, unlike the random ids above.
    char small[36];
    std::memset(small, 'x', sizeof small);
    NewUuidText(small, sizeof small);
    // Built with a length, because the buffer holds no NUL to stop at.
    EXPECT_EQ(std::string(small, sizeof small), std::string(36, 'x'));
    EXPECT_FALSE(UuidToText(uuid, sizeof small, small));
    EXPECT_EQ(std::string(small, sizeof small), std::string(36, 'x'));
    EXPECT_FALSE(ParseUuid(uuid, "not a uuid"));
}

TEST(UserIds, TheRealUserIdInDecimal) {
    EXPECT_EQ(GetUserIdText(), "0");
    // Asked again in a child running as 65534, so a constant "0" could not pass.
    zn::test::ChildStatus status = zn::test::RunAsNobody([] { return GetUserIdText() == "65534" ? 0 : 1; });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

}  // namespace
}  // namespace Bootstrapper
