// The localisation table over tables made by tools/make-strings: lookups with
// their fallbacks, sizes as text, font lists, and the locale chosen from the
// user's language environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrapper/Localization.h"
#include "platform/PreferredLanguages.h"
#include "tools/testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

std::string Fixture() {
    std::string data = zn::test::ReadFile(ZN_FIXTURE_STRINGS);
    // Names the path when the file is missing or empty. The tests would still run then, but on a
    // table that gives only fallbacks.
    EXPECT_FALSE(data.empty()) << ZN_FIXTURE_STRINGS;
    return data;
}

TEST(LocalizationTable, LookupsFindRecordsAliasesAndFallBack) {
    // The preferred tag "fr-FR" makes frFR the system locale, which sets the two kinds of fallback
    // apart: the filtered ruRU gives enUS, while the unknown deDE gives frFR. With enUS as the
    // system locale they would look the same.
    Localization table(Fixture(), {"fr-FR"});
    EXPECT_EQ(table.GetSystemLocale(), "frFR");
    EXPECT_EQ(table.GetLocale(), "frFR");
    struct Case {
        const char* code;
        const char* found;
        const char* region;
    } cases[] = {
        {"enus", "enUS", "US"}, {"ENUS", "enUS", "US"},
        {"eNuS", "enUS", "US"}, {"enGB", "enUS", "US"},  // an alias
        {"frca", "frFR", "FR"},                          // aliases ignore case too
        {"ruRU", "enUS", "US"},                          // filtered
        {"ruru", "ruRU", "RU"},                          // the filter is exact: another case finds the record
        {"deDE", "frFR", "FR"},                          // unknown: the system locale
        {"", "frFR", "FR"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.GetLocaleCode(c.code), c.found) << c.code;
        EXPECT_EQ(table.GetDefaultRegion(c.code), c.region) << c.code;
    }
}

TEST(LocalizationTable, TextsComeFromTheCurrentLocaleWithTheKeyInBracesWhenMissing) {
    // Without preferred languages the system locale is enUS.
    Localization table(Fixture(), {});
    EXPECT_EQ(table.GetSystemLocale(), "enUS");
    EXPECT_EQ(table.GetString("Greeting"), "Hello");
    EXPECT_EQ(table.GetString("greeting"), "{greeting}");  // keys are exact
    EXPECT_EQ(table.GetString("Nothing"), "{Nothing}");
    EXPECT_EQ(table.FormatString("Count", 3, "boxes"), "3 items of boxes");
    // Locale codes ignore case, unlike the string keys above, and GetLocale returns the record's
    // own spelling.
    table.SetLocale("FRFR");
    EXPECT_EQ(table.GetLocale(), "frFR");
    EXPECT_EQ(table.GetString("Greeting"), "Bonjour");
    EXPECT_EQ(table.GetString("Kilobytes"), "%s Kilobytes");  // enUS's text, repeated by the compiler
    // An unknown code does not leave the current locale alone: frFR was set, and the result is
    // enUS.
    table.SetLocale("xxXX");
    EXPECT_EQ(table.GetLocale(), "enUS");  // the system locale
}

TEST(LocalizationTable, OfferedLocalesLeaveOutTheFilteredOnes) {
    Localization table(Fixture(), {});
    EXPECT_EQ(table.GetLocales(), (std::vector<std::string>{"enUS", "frFR", "zhTW", "zhCN"}));
    // The names cover all six records, including ruRU, which the list of four offered locales
    // leaves out.
    EXPECT_EQ(table.GetLocaleNames().size(), 6u);  // every record has its name
    EXPECT_EQ(table.GetLocaleNames().at("ruRU"), "Русский");
    EXPECT_EQ(table.GetLocaleNames().at("zhCN"), "简体中文");
}

TEST(LocalizationTable, SizesKeepThreeDigitsInTheirUnitAndTheLocalesDecimalMark) {
    struct Case {
        uint64_t bytes;
        // Matters for zero only: 0 gives "--" with it and "0.00 Bytes" without, while 1500000000
        // is written out either way.
        bool dash;
        const char* locale;
        const char* text;
    } cases[] = {
        {0, true, "enUS", "--"},
        {0, false, "enUS", "0.00 Bytes"},
        {999, false, "enUS", "999 Bytes"},
        {1000, false, "enUS", "1.00 Kilobytes"},
        {12340, false, "enUS", "12.3 Kilobytes"},
        {123450, false, "enUS", "123 Kilobytes"},
        {1500000, false, "enUS", "1.50 Megabytes"},
        {1500000, false, "frFR", "1,50 Mo,"},  // the comma replaces every point of the result
        {1500000000, true, "enUS", "1.50 Gigabytes"},
        {5000000000000000ull, false, "enUS", "5000 Terabytes"},
        {18446744073709551615ull, false, "enUS", "18446744 Terabytes"},
    };
    // Units step by 1000, and the decimals shrink as the whole part grows: 1.00, 12.3, 123.
    // Terabytes are the last unit, so larger sizes just get longer, and the largest 64-bit value
    // gives 18446744.
    Localization table(Fixture(), {});
    for (const Case& c : cases) {
        // The unit's text and the decimal mark come from the current locale, and the table is
        // shared by the rows, so each row sets its own.
        table.SetLocale(c.locale);
        EXPECT_EQ(table.FormatSize(c.bytes, c.dash), c.text) << c.bytes << " " << c.locale;
    }
}

TEST(LocalizationTable, FontListsGiveTheirFirstInstalledFamily) {
    Localization table(Fixture(), {});
    // The result depends on the fonts of the machine, so both families expected here must be
    // installed where the test runs. A list without an installed family and a missing list both
    // give an empty string.
    EXPECT_EQ(table.GetFontFamily("enUS"), "DejaVu Sans");  // "Corvanth" is not installed
    EXPECT_EQ(table.GetFontFamily("ZHcn"), "WenQuanYi Micro Hei");
    EXPECT_EQ(table.GetFontFamily("none"), "");
    EXPECT_EQ(table.GetFontFamily("empty"), "");
    EXPECT_EQ(table.GetFontFamily("missing"), "");
}

TEST(LocalizationTable, WithoutATableEveryLookupKeepsItsFallback) {
    // No data, data too short, and 28 bytes of 0xFF, in which any unsigned count or offset would
    // read as far too large. None of them may crash the constructor, and the wish for "fr" must
    // still end at enUS.
    for (const std::string& data : {std::string(), std::string("short"), std::string(28, '\xff')}) {
        Localization table(data, {"fr"});
        EXPECT_EQ(table.GetLocale(), "enUS");
        EXPECT_EQ(table.GetSystemLocale(), "enUS");
        EXPECT_EQ(table.GetDefaultRegion("frFR"), "US");
        EXPECT_EQ(table.GetString("Bytes"), "{Bytes}");
        EXPECT_EQ(table.FormatSize(0, true), "--");
        EXPECT_TRUE(table.GetLocales().empty());
    }
}

// The system locale as a run's environment chooses it, in a child that sets
// its own variables.
TEST(LocalizationTable, TheLanguageEnvironmentChoosesTheSystemLocale) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lang;
        const char* locale;
    } cases[] = {
        {nullptr, nullptr, "fr_FR.UTF-8", "frFR"},
        {nullptr, nullptr, "zh_TW.UTF-8", "zhTW"},
        {nullptr, "zh_SG.UTF-8", "fr_FR.UTF-8", "zhCN"},
        {nullptr, nullptr, "C", "enUS"},
        {"ru_RU", nullptr, "fr_FR.UTF-8", "enUS"},  // ruRU is filtered
        {"de:fr_CA", nullptr, nullptr, "frFR"},
        {nullptr, nullptr, "de_DE.UTF-8", "enUS"},  // no record has the tag
    };
    // Read once in the parent; the children use it through the capture.
    const std::string fixture = Fixture();
    for (const Case& c : cases) {
        zn::test::ChildStatus status = zn::test::RunInChild([&] {
            // LC_MESSAGES is cleared in each case, and so is any variable the case leaves null, so
            // the settings of whoever runs the test cannot change the result. The rows show
            // LANGUAGE and LC_ALL going before LANG, and "de:fr_CA" moving on to its second entry
            // because de has no record.
            const std::pair<const char*, const char*> vars[] = {
                {"LANGUAGE", c.language}, {"LC_ALL", c.lcAll}, {"LC_MESSAGES", nullptr}, {"LANG", c.lang}};
            for (const auto& [name, value] : vars) {
                if (value != nullptr)
                    setenv(name, value, 1);
                else
                    unsetenv(name);
            }
            // Built after the variables are set, since PreferredLanguages takes its answer from
            // them.
            Localization table(fixture, zn::platform::PreferredLanguages());
            return table.GetSystemLocale() == c.locale && table.GetLocale() == c.locale ? 0 : 1;
        });
        EXPECT_TRUE(status.ExitedWith(0)) << (c.lang ? c.lang : "-") << " should give " << c.locale;
    }
}

// The build compiles the product's table into the bundle (and beside the test
// binaries, which is what Get reads here).
TEST(LocalizationTable, TheBundleCarriesTheProductsTable) {
    const std::string bundled = zn::test::ReadFile(std::string(ZN_TEST_BINARY_DIR) +
                                                   "/apps/Zentrove-Setup.app/Contents/Resources/Strings.bin");
    ASSERT_FALSE(bundled.empty());
    EXPECT_EQ(bundled, zn::test::ReadFile(ZN_PRODUCT_STRINGS));
    zn::test::ChildStatus status = zn::test::RunInChild([] {
        // Set before the child's first call of Get, so that the table chooses its system locale by
        // it.
        setenv("LANGUAGE", "ja", 1);
        Localization& table = Localization::Get();
        // Counts the failed checks and becomes the exit status, so 0 means that all held and
        // another value tells how many did not.
        int bad = table.GetSystemLocale() != "jaJP";
        bad += table.GetLocales().size() != 16;
        bad += table.FormatSize(2500000, false) != "2.50 MB";
        table.SetLocale("deDE");
        bad += table.FormatSize(2500000, false) != "2,50 MB";
        table.SetLocale("frFR");
        bad += table.FormatSize(2500000, false) != "2,50 Mo";
        bad += table.GetFontFamily("koKR") != "WenQuanYi Micro Hei";
        bad += table.GetFontFamily("deDE") != "DejaVu Sans";
        return bad;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

}  // namespace
}  // namespace Bootstrapper
