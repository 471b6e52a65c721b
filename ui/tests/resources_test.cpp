/*
 * Checks how files in an application bundle are found by name and type and read whole, and which
 * font families count as installed. The fixture builds a small bundle in a temporary folder before
 * each of its tests. The font test uses no fixture and depends on the fonts present on the
 * machine.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/testsupport/TestSupport.h"
#include "ui/Resources.h"

namespace {

using zn::test::TempDir;
using zn::test::WriteFile;

// A bundle tree with a few resources, one typed, one without a type.
class ResourceBundle : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle_ = dir_ / "Fixture.app";
        // The folder screen.sub has the form of a name with a type, so it can stand in for a file
        // that isn't one.
        ASSERT_EQ(zn::test::RunCommand({"mkdir", "-p", bundle_ + "/Contents/Resources/screen.sub"}).code, 0);
        ASSERT_TRUE(WriteFile(bundle_ + "/Contents/Resources/Settings.json", "{\"a\":1}"));
        // The explicit length of 3 keeps the zero byte and the y after it, which a plain C string
        // would lose.
        ASSERT_TRUE(WriteFile(bundle_ + "/Contents/Resources/embeddeddata", std::string("x\0y", 3)));
    }

    TempDir dir_;
    std::string bundle_;
};

TEST_F(ResourceBundle, ResourcesAreFoundByNameAndTypeAndReadWhole) {
    std::string text = "unchanged";
    ASSERT_TRUE(ui::ReadResourceIn(bundle_, "Settings", "json", &text));
    EXPECT_EQ(text, "{\"a\":1}");
    ASSERT_TRUE(ui::ReadResourceIn(bundle_, "embeddeddata", "", &text));
    EXPECT_EQ(text, std::string("x\0y", 3));
    EXPECT_TRUE(ui::HasResourceIn(bundle_, "Settings", "json"));
    // The path is only put together: the fixture has no Strings.bin.
    EXPECT_EQ(ui::BundleResourcePath(bundle_, "Strings", "bin"), bundle_ + "/Contents/Resources/Strings.bin");
}

TEST_F(ResourceBundle, MissingResourcesLeaveTheOutputAlone) {
    struct Case {
        const char* bundle;
        const char* name;
        const char* type;
    } cases[] = {
        {nullptr, "Settings", "bin"},     // another type
        {nullptr, "settings", "json"},    // names are exact
        {nullptr, "screen.sub", "json"},  // not a file
        {nullptr, "screen", "sub"},       // a folder
        {"", "Settings", "json"},         // no bundle
    };
    for (const Case& c : cases) {
        // Null stands for the fixture's bundle, whose path isn't known when the table is written.
        // An empty string is passed on as it is.
        const std::string bundle = c.bundle != nullptr ? c.bundle : bundle_;
        // A fresh value for each row shows that a failed read doesn't even clear the output.
        std::string text = "unchanged";
        EXPECT_FALSE(ui::ReadResourceIn(bundle, c.name, c.type, &text)) << c.name << "." << c.type;
        EXPECT_EQ(text, "unchanged");
        EXPECT_FALSE(ui::HasResourceIn(bundle, c.name, c.type)) << c.name << "." << c.type;
    }
}

// The first two families must be installed for this to pass.
TEST(FontFamilies, InstalledFamiliesMatchExactlyAndAliasesAreNoFamilies) {
    struct Case {
        const char* family;
        bool available;
    } cases[] = {
        {"DejaVu Sans", true}, {"WenQuanYi Micro Hei", true}, {"dejavu sans", false},  // the case counts
        {"Corvanth", false},   {"sans-serif", false},                                  // an alias
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui::IsFontFamilyAvailable(c.family), c.available) << c.family;
}

}  // namespace
