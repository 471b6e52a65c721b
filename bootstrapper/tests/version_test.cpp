// Four-part versions: what parses, how they order and print, and what a
// bundle's Info.plist gives.
#include <gtest/gtest.h>

#include <string>

#include "bootstrapper/Version.h"
#include "tools/testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

// Parse has two outcomes here: a text that starts with four non-negative numbers fills the
// version, and anything else leaves all four parts at -1. Text after the fourth number is ignored,
// as in "10.20.30.2696 trailing", but a leading "v" makes the parse fail.
TEST(Versions, AnythingShortOfFourNonNegativePartsParsesToTheDefault) {
    struct Case {
        const char* text;
        bool valid;
        const char* printed;
    } cases[] = {
        {"1.2.3.4", true, "1.2.3.4"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"10.20.30.2696 trailing", true, "10.20.30.2696"},
        {"1.2.3", false, "-1.-1.-1.-1"},
        {"1.2.3.-4", false, "-1.-1.-1.-1"},
        {"", false, "-1.-1.-1.-1"},
        {"v1.2.3.4", false, "-1.-1.-1.-1"},
        {nullptr, false, "-1.-1.-1.-1"},
    };
    for (const Case& c : cases) {
        Version v(9, 9, 9, 9);
        EXPECT_EQ(v.Parse(c.text), c.valid) << (c.text ? c.text : "(null)");
        EXPECT_EQ(v.IsValid(), c.valid);
        EXPECT_EQ(v.ToString(), c.printed) << (c.text ? c.text : "(null)");
    }
    EXPECT_EQ(Version().ToString(), "-1.-1.-1.-1");
    EXPECT_EQ(DefaultVersion(), Version(-1, -1, -1, -1));
}

TEST(Versions, TheFirstDifferingPartDecidesTheOrder) {
    const Version low(1, 2, 3, 4);
    struct Case {
        Version other;
        int compare;
    } cases[] = {
        {Version(1, 2, 3, 4), 0}, {Version(1, 2, 3, 5), -1}, {Version(1, 2, 4, 0), -1},
        {Version(0, 9, 9, 9), 1}, {Version(2, 0, 0, 0), -1}, {Version(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other.ToString());
        // This expects exactly -1, 0 or 1, not just the right sign; the six operators must then
        // agree with the same column.
        EXPECT_EQ(low.Compare(c.other), c.compare);
        EXPECT_EQ(low == c.other, c.compare == 0);
        EXPECT_EQ(low != c.other, c.compare != 0);
        EXPECT_EQ(low < c.other, c.compare < 0);
        EXPECT_EQ(low > c.other, c.compare > 0);
        EXPECT_EQ(low <= c.other, c.compare <= 0);
        EXPECT_EQ(low >= c.other, c.compare >= 0);
    }
    Version v(1, 2, 3, 4);
    v.SetAll(7);
    EXPECT_EQ(v.ToString(), "7.7.7.7");
    EXPECT_EQ(v.Get(3), 7);
    v.Reset();
    EXPECT_FALSE(v.IsValid());
}

// Builds a real bundle directory on disk. `entries` goes into the plist's dict unescaped, so it
// must already be well-formed key and value elements. The checks are EXPECT because gtest's ASSERT
// macros can't be used in a function that returns a value.
std::string MakeBundle(const zn::test::TempDir& dir, const std::string& name, const std::string& entries) {
    const std::string bundle = dir / name;
    EXPECT_EQ(zn::test::RunCommand({"mkdir", "-p", bundle + "/Contents"}).code, 0);
    EXPECT_TRUE(zn::test::WriteFile(
        bundle + "/Contents/Info.plist",
        "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n"));
    return bundle;
}

TEST(FileVersions, TheBundleVersionGivesTheLeadingPartsAndZerosTheRest) {
    zn::test::TempDir dir;
    // `version` is what `v` must hold afterwards, also when nothing is found. A file version of
    // 1.2.3 lacks a part, so the bundle version 7 is used instead and filled up to 7.0.0.0.
    struct Case {
        const char* what;
        std::string entries;
        bool found;
        const char* version;
    } cases[] = {
        {"four-part file version",
         "<key>CorvanthFileVersion</key><string>1.2.3.4</string><key>CFBundleVersion</key><string>9</string>",
         true, "1.2.3.4"},
        {"three-part file version falls to the bundle version",
         "<key>CorvanthFileVersion</key><string>1.2.3</string><key>CFBundleVersion</key><string>7</string>",
         true, "7.0.0.0"},
        {"two-part bundle version", "<key>CFBundleVersion</key><string>2.5</string>", true, "2.5.0.0"},
        {"neither entry", "<key>CFBundleName</key><string>x</string>", false, "8.8.8.8"},
        {"no number", "<key>CFBundleVersion</key><string>beta</string>", false, "8.8.8.8"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // The counter gives each case its own bundle, V0.app, V1.app and so on, so no case reads a
        // plist written for another.
        const std::string bundle = MakeBundle(dir, "V" + std::to_string(i++) + ".app", c.entries);
        Version v(8, 8, 8, 8);
        EXPECT_EQ(GetFileVersion(bundle, v), c.found) << c.what;
        EXPECT_EQ(v.ToString(), c.version) << c.what;
    }
    Version v(8, 8, 8, 8);
    EXPECT_FALSE(GetFileVersion(dir / "missing.app", v));
    EXPECT_FALSE(GetFileVersion("", v));
    // The cast gives the null the type of a C string, which a bare nullptr would not have.
    EXPECT_FALSE(GetFileVersion(static_cast<const char*>(nullptr), v));
    EXPECT_EQ(v.ToString(), "8.8.8.8");
}

}  // namespace
}  // namespace Bootstrapper
