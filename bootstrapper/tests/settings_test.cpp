// The settings document read into the record: which members count, which
// lines the load logs, and what a failed load leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bootstrapper/Settings.h"
#include "core/log/Log.h"
#include "tools/testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

using internal::SettingsSources;

// The log lines ("I message", "E message", ...) while it lives.
class LineSink : public zntv::log::Sink {
  public:
    // The log refers to this object from here on, so the destructor has to take it out again.
    LineSink() { zntv::log::AddSink(this); }
    ~LineSink() override { zntv::log::RemoveSink(this); }
    void Write(const zntv::log::Entry& entry) override {
        // The level is an index into the letters and must be 0 to 5: level 2 gives "I" and level 4
        // gives "E".
        lines.push_back(std::string(1, "NDIWEF"[entry.level]) + " " + entry.message);
    }
    std::vector<std::string> lines;
};

// Builds the sources from memory. Any text counts as a document that was found, even one that does
// not parse; the "no document" case uses plain SettingsSources instead.
SettingsSources Document(const std::string& text, const std::string& game = "", bool interstitial = false) {
    SettingsSources sources;
    // The text is captured by value, because the sources outlive this call and the argument may be
    // a temporary.
    sources.loadDocument = [text](std::string* out) {
        *out = text;
        return true;
    };
    // A single resource name can be answered with yes, and that answer ends up in the record as
    // HasInterstitialScreen.
    sources.hasJsonResource = [interstitial](const std::string& name) {
        return interstitial && name == "screen.interstitial";
    };
    sources.game = game;
    return sources;
}

// Holds the required members and nothing optional. Leaving out ClientProductCode, for example,
// logs a "Missing Setting" line for it and fails the load.
const char kLeaf[] = R"({"BaseSetupName":"Zentrove-Setup","ProductUid":"zntv","SetupProductCode":"ZNTVSETUP",
                        "ClientProductCode":"ZNTV"})";
const std::vector<std::string> kSuccess = {"I Initializing settings", "I Successfully initialized settings"};
const std::vector<std::string> kFailure = {"I Initializing settings", "E Failed to parse settings"};

TEST(SettingsDocument, DocumentsBecomeRecordFieldsAndLogLines) {
    // The ProductUid beside game_map has a text of its own, so a load that read it in place of the
    // chosen product's would show.
    const std::string gameMap = R"({"game_map":{
        "aaa":{"BaseSetupName":"A Setup","ProductUid":"aaa","SetupProductCode":"AS","ClientProductCode":"AC"},
        "bbb":{"BaseSetupName":"B Setup","ProductUid":"bbb","SetupProductCode":"BS","ClientProductCode":"BC",
               "IsLauncher":true}},
        "ProductUid":"root ignored"})";
    struct Case {
        const char* what;
        SettingsSources sources;
        bool loaded;
        std::vector<std::string> lines;
        // Runs after failed loads as well, since what was read before the failure stays in the
        // record.
        std::function<bool(const Settings&)> check;
    } cases[] = {
        {"a leaf with every member",
         Document(R"({"HasLocaleSpecificUid":true,"IsLanthorTool":true,"IsLauncher":true,
            "DefaultLocale":"frFR","DefaultRegion":"EU","DetermineLocaleType":"ew2","BaseSetupName":"S",
            "ProductUid":"p","SetupProductCode":"sc","ClientProductCode":"cc",
            "resource_map":{"a":"b","a":"c"},"launch_options":{"z":"last","m":"mid"}})",
                  "", true),
         true, kSuccess,
         [](const Settings& s) {
             // The key "a" occurs twice in resource_map and its last value, "c", counts. Among the
             // document's own members it is the other way round: the first ProductUid of two
             // counts, as a case below shows.
             return s.HasLocaleSpecificUid && s.IsLanthorTool && s.IsLauncher && s.DefaultLocale == "frFR" &&
                    s.DefaultRegion == "EU" && s.DetermineLocaleType == "ew2" && s.BaseSetupName == "S" &&
                    s.ProductUid == "p" && s.SetupProductCode == "sc" && s.ClientProductCode == "cc" &&
                    !s.HasGameMap && s.HasInterstitialScreen &&
                    s.ResourceMap == std::unordered_map<std::string, std::string>{{"a", "c"}} &&
                    s.LaunchOptions == std::map<std::string, std::string>{{"m", "mid"}, {"z", "last"}};
         }},
        {"the game option picks its product", Document(gameMap, "bbb_xxyy"), true, kSuccess,
         [](const Settings& s) {
             // The option "bbb_xxyy" is longer than the key "bbb" and still finds it. Without an
             // option the first entry, "aaa", is taken with an error line and the load succeeds,
             // while "ccc", which matches no key, makes the load fail.
             return s.HasGameMap && s.ProductUid == "bbb" && s.BaseSetupName == "B Setup" && s.IsLauncher;
         }},
        {"no game option takes the first product",
         Document(gameMap),
         true,
         {"I Initializing settings", "E No required UID specified for settings",
          "I Successfully initialized settings"},
         [](const Settings& s) { return s.HasGameMap && s.ProductUid == "aaa" && !s.IsLauncher; }},
        {"a product the map lacks", Document(gameMap, "ccc"), false, kFailure,
         [](const Settings& s) { return s.HasGameMap && s.ProductUid.empty() && s.BaseSetupName.empty(); }},
        {"a missing required member",
         Document(R"({"BaseSetupName":"S","ProductUid":"p","SetupProductCode":"sc","DefaultRegion":"EU"})"),
         false,
         {"I Initializing settings", "I Missing Setting: ClientProductCode", "E Failed to parse settings"},
         [](const Settings& s) { return s.ProductUid == "p" && s.DefaultRegion == "EU"; }},
        {"booleans as strings and strings as numbers keep their defaults",
         Document(R"({"IsLauncher":"true","DefaultLocale":7,"BaseSetupName":"S","ProductUid":"p",
                      "SetupProductCode":"sc","ClientProductCode":"cc"})"),
         true, kSuccess, [](const Settings& s) { return !s.IsLauncher && s.DefaultLocale.empty(); }},
        {"a required member of another kind",
         Document(R"({"BaseSetupName":1,"ProductUid":"p",
            "SetupProductCode":"sc","ClientProductCode":"cc"})"),
         false,
         {"I Initializing settings", "I Missing Setting: BaseSetupName", "E Failed to parse settings"},
         [](const Settings& s) { return s.ProductUid == "p"; }},
        {"a number among the launch options", Document(R"({"BaseSetupName":"S","ProductUid":"p",
            "SetupProductCode":"sc","ClientProductCode":"cc","launch_options":{"a":"x","b":2}})"),
         false, kFailure,
         [](const Settings& s) { return s.ProductUid == "p" && s.LaunchOptions.count("a") == 1; }},
        {"a resource map that is no object", Document(R"({"BaseSetupName":"S","ProductUid":"p",
            "SetupProductCode":"sc","ClientProductCode":"cc","resource_map":[]})"),
         false, kFailure, [](const Settings& s) { return s.ResourceMap.empty(); }},
        {"a game map that is no object", Document(R"({"game_map":"aaa"})"), false, kFailure,
         [](const Settings& s) { return !s.HasGameMap; }},
        {"duplicate members: the first counts", Document(R"({"ProductUid":"first","ProductUid":"second",
            "BaseSetupName":"S","SetupProductCode":"sc","ClientProductCode":"cc"})"),
         true, kSuccess, [](const Settings& s) { return s.ProductUid == "first"; }},
        {"not JSON", Document("{"), false, kFailure, [](const Settings& s) { return s.ProductUid.empty(); }},
        {"a root that is no object", Document("[1]"), false, kFailure, [](const Settings&) { return true; }},
        {"no document", SettingsSources(), false, kFailure, [](const Settings&) { return true; }},
    };
    for (const Case& c : cases) {
        Settings record;
        // Has to exist before the load to catch its first line. A new sink and a new record keep
        // the cases apart.
        LineSink sink;
        EXPECT_EQ(internal::LoadSettings(record, c.sources), c.loaded) << c.what;
        EXPECT_EQ(record.Loaded, c.loaded) << c.what;
        // The whole list is compared, so an extra line, a lacking one or a different order fails.
        EXPECT_EQ(sink.lines, c.lines) << c.what;
        EXPECT_TRUE(c.check(record)) << c.what;
    }
}

TEST(SettingsDocument, AFailedLoadIsRepeatedWithItsLinesUntilOneSucceeds) {
    Settings record;
    LineSink sink;
    internal::GetLoaded(record, Document("{"));
    // The record is still not loaded, so this document is read. It stores ProductUid and logs the
    // three other required members as missing.
    internal::GetLoaded(record, Document(R"({"ProductUid":"p"})"));
    EXPECT_FALSE(record.Loaded);
    EXPECT_EQ(record.ProductUid, "p");  // what the failed load stored stays
    internal::GetLoaded(record, Document(kLeaf));
    // This text would fail to parse and add two more lines, but the list below ends with the
    // success before it.
    internal::GetLoaded(record, Document("{"));  // loaded: not read again
    EXPECT_TRUE(record.Loaded);
    EXPECT_EQ(record.ProductUid, "zntv");
    // Nine lines: two from the text that does not parse, five from the incomplete document and two
    // from the good one.
    EXPECT_EQ(sink.lines,
              (std::vector<std::string>{"I Initializing settings", "E Failed to parse settings",
                                        "I Initializing settings", "I Missing Setting: BaseSetupName",
                                        "I Missing Setting: SetupProductCode",
                                        "I Missing Setting: ClientProductCode", "E Failed to parse settings",
                                        "I Initializing settings", "I Successfully initialized settings"}));
}

// The test binary's own folder carries the product's Settings.json, as the
// bundle does.
TEST(SettingsDocument, TheBundledDocumentNamesTheProductAndTheGettersReadIt) {
    // AppInfo answers from this same object, so the values written to it further down change what
    // info says.
    Settings& settings = Settings::Get();
    ASSERT_TRUE(settings.Loaded);
    AppInfo& info = AppInfo::Get();
    EXPECT_EQ(info.GetProductUid(), "zntv");
    EXPECT_NE(info.GetProductUid(), "client");  // the Agent client's own uid
    EXPECT_EQ(info.GetSetupAppName(), "Zentrove-Setup.app");
    EXPECT_FALSE(info.HasInterstitialScreen());

    settings.ResourceMap = {{"splash.png", "splash-wow.png"}};
    std::string name = "splash.png";
    // The name goes in and its replacement comes back in the same string.
    EXPECT_TRUE(info.GetResource(&name));
    EXPECT_EQ(name, "splash-wow.png");
    // Keys are compared with their case, so this name is not found and keeps its text.
    name = "Splash.png";
    EXPECT_FALSE(info.GetResource(&name));
    EXPECT_EQ(name, "Splash.png");

    // The legacy games' detectors find nothing where no game is; an unknown
    // type, or one in another case, never asks them.
    for (const char* type : {"ew2", "hlm", "EW2", ""}) {
        // The type is looked at when DetectGameLocale is called, so writing it here is enough.
        settings.DetermineLocaleType = type;
        // A fresh marker in each round: a call that finds nothing has to leave the caller's string
        // alone.
        std::string locale = "unchanged";
        EXPECT_FALSE(info.DetectGameLocale("/nowhere", &locale)) << type;
        EXPECT_EQ(locale, "unchanged");
    }
    // Each type asks its own game's detector: "hlm" the role-playing game's
    // data folders, "ew2" the strategy game's asset files.
    zn::test::TempDir game;
    // Both games' files stand in one folder and name different locales, so the result tells which
    // detector was asked.
    ASSERT_EQ(zn::test::RunCommand({"mkdir", "-p", game / "Data/frFR", game / "Mods/Core.EW2Mod"}).code, 0);
    // The content is a mere "x", so deDE has to come from the file's name.
    ASSERT_TRUE(zn::test::WriteFile(game / "Mods/Core.EW2Mod/deDE.EW2Assets", "x"));
    struct Row {
        const char* type;
        const char* locale;  // null: nothing found
    } rows[] = {{"hlm", "frFR"}, {"ew2", "deDE"}, {"EW2", nullptr}};
    for (const Row& row : rows) {
        settings.DetermineLocaleType = row.type;
        std::string locale = "unchanged";
        // The "EW2" row shows that the type is matched with its case: the strategy game's files
        // are there, yet the call returns false and the marker stays.
        EXPECT_EQ(info.DetectGameLocale(game.path(), &locale), row.locale != nullptr) << row.type;
        EXPECT_EQ(locale, row.locale ? row.locale : "unchanged") << row.type;
    }
    // The settings object outlives this test, so the values set above are emptied before another
    // test can read them.
    settings.DetermineLocaleType.clear();
    settings.ResourceMap.clear();
    AppInfo::Release();
}

}  // namespace
}  // namespace Bootstrapper
