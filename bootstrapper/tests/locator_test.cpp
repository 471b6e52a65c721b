// The Locator as a run resolves it: copies of Locator-Dump.app placed in small
// fixture trees print the resolved fields, with a platform root of their own
// and the geo-IP lookup at a loopback peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "json/Elements.h"
#include "json/Exception.h"
#include "json/Reader.h"
#include "tools/geoip-peer/GeoIpPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

// Joined behind the lower-case region to form the expected patch host, so "EU" is expected as the
// label "eu" in front of this suffix. Regions that are not two letters are expected as "us" in
// front of it.
const std::string kSuffix = ".patch.zentrove.net";

// A copy of the dump bundle at <folder>/<name>.
std::string CopyDumpBundle(const std::string& folder, const std::string& name = "Dump.app") {
    // The copy below needs its parent folder to exist. A folder that is already there is no error,
    // so a test may make it beforehand.
    std::filesystem::create_directories(folder);
    std::string to = folder + "/" + name;
    // A bundle is a folder tree, so the copy must be recursive or the program below Contents would
    // not come along. Tests write into the copy and put files beside it, which is why each run
    // gets one of its own.
    std::filesystem::copy(std::string(ZN_TEST_BINARY_DIR) + "/apps/Locator-Dump.app", to,
                          std::filesystem::copy_options::recursive);
    return to;
}

// The JSON object printed by one run. The getters never fail on an absent field or one of another
// type; they return a stand-out value, so that the comparison in the test fails and shows which
// field was wrong.
struct Dump {
    json::Object fields;
    std::string Text(const char* name) const {
        // The lookup and the cast may each give null, so both are checked before the value is
        // read.
        const json::UnknownElement* e = fields.Find(name);
        const json::String* s = e != nullptr ? e->As<json::String>() : nullptr;
        return s != nullptr ? s->Value() : "(missing)";
    }
    double Number(const char* name) const {
        const json::UnknownElement* e = fields.Find(name);
        const json::Number* n = e != nullptr ? e->As<json::Number>() : nullptr;
        // No expected number comes near -1000. In particular it differs from -1, which is a real
        // answer for installedAgentVersion.
        return n != nullptr ? n->Value() : -1000;
    }
    // An absent field reads as false here, so only an expectation of true proves that the field
    // was printed.
    bool Flag(const char* name) const {
        const json::UnknownElement* e = fields.Find(name);
        const json::Boolean* b = e != nullptr ? e->As<json::Boolean>() : nullptr;
        return b != nullptr && b->Value();
    }
};

// Runs the bundle's dump in `cwd` with the platform root `root` and the
// geo-IP peer.
Dump RunDump(const std::string& bundle, const std::string& root, const std::string& cwd,
             const GeoIpPeer& geoip, const std::vector<std::string>& arguments) {
    // env reads its own options first, then NAME=VALUE pairs, then the program, so this order is
    // fixed. The working folder and both variables apply to the child alone, and the test process
    // keeps its own.
    std::vector<std::string> argv = {"env",
                                     "-C",
                                     cwd,
                                     "ZENTROVE_PLATFORM_ROOT=" + root,
                                     "ZENTROVE_REDIRECT_HOST=" + geoip.HostAndPort(),
                                     bundle + "/Contents/MacOS/locator-dump"};
    // The arguments go behind the program path, where env hands them on untouched instead of
    // taking them for its own options.
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string out;
    ChildStatus status = RunCommand(argv, false, &out);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function. A
    // failed run therefore still goes on to the parser, whose message shows what was printed.
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
    Dump dump;
    // Output that does not parse is recorded as a failure together with the text. The dump is
    // returned all the same, and the caller's field checks then run against whatever was read.
    try {
        json::Reader::Read(dump.fields, out);
    } catch (const json::Exception&) {
        ADD_FAILURE() << "no JSON: " << out;
    }
    return dump;
}

// Replaces the settings document in the copied bundle. `extra` is spliced in just before the
// closing brace, so it must be empty or start with a comma, as in `, "DefaultRegion": "TW"`. It
// must run after the bundle was copied and before the dump starts.
void WriteSettings(const std::string& bundle, const std::string& extra) {
    ASSERT_TRUE(WriteFile(bundle + "/Contents/Resources/Settings.json",
                          R"({"BaseSetupName": "Zentrove-Setup", "ProductUid": "zntv", "SetupProductCode": )"
                          R"("ZNTVSETUP", "ClientProductCode": "ZNTV")" +
                              extra + "}"));
}

// Writes `manifest` beside `out` and builds the archive it describes with the
// independent archive tool.
void BuildArchive(const std::string& manifest, const std::string& out) {
    // The manifest's folder matters: a "file" entry names its source relative to it, so `out` has
    // to be chosen in the folder of the files that go in.
    const std::string path = out + ".json";
    ASSERT_TRUE(WriteFile(path, manifest));
    ASSERT_EQ(RunCommand({"python3", ZN_TOOLS_DIR "/dunvex_tool.py", "build", path, out}).code, 0);
}

// An archive holding one file.
void MakeSetupArchive(const std::string& name, const std::string& content, const std::string& to) {
    // The content travels as hex, so that line breaks and NUL bytes pass through the JSON manifest
    // without escaping. "ptBR" followed by a NUL becomes 7074425200. The name is not escaped and
    // must already be valid inside a JSON string.
    std::string hex;
    // Unsigned, because a plain char above 127 may be negative and would then give a negative
    // index after the shift.
    for (unsigned char ch : content) {
        const char* digits = "0123456789abcdef";
        hex += digits[ch >> 4];
        hex += digits[ch & 15];
    }
    BuildArchive(R"({"files": [{"name": ")" + name + R"(", "content": {"hex": ")" + hex + R"("}}]})", to);
}

// The rows show three places in order. A given folder is taken as it stands. Otherwise an
// Apps/Zentrove pair in the bundle's own path counts if .agent.db lies in the folder holding Apps,
// so x/Apps/Zentrove needs x/.agent.db; a path without the pair may have Apps/Zentrove beside the
// bundle. Failing these, the shared users folder is used.
TEST(Locator, ProductFamilyFolderIsFoundBesideTheBundleOrGivenOrShared) {
    // In the second row the path holds the pair twice. The marker lies only above the later one,
    // and the expected folder is the whole path in its original case.
    struct Case {
        const char* what;
        std::string bundleFolder;          // relative to the test folder
        std::vector<std::string> markers;  // files made, relative
        std::vector<std::string> folders;  // folders made, relative
        std::vector<std::string> args;
        std::string zntvDir;  // relative; "shared" for the shared users folder's
        // False only for the shared folder; a folder given by option counts as true as well.
        bool beside;
    } cases[] = {
        {"marker above Apps", "x/Apps/Zentrove", {"x/.agent.db"}, {}, {}, "x/Apps/Zentrove", true},
        {"last occurrence, any case",
         "x/apps/zentrove/y/APPS/ZENTROVE",
         {"x/apps/zentrove/y/.agent.db"},
         {},
         {},
         "x/apps/zentrove/y/APPS/ZENTROVE",
         true},
        {"no marker and nothing joined", "x/Apps/Zentrove", {}, {}, {}, "shared", false},
        {"no occurrence, the folder beside", "y", {}, {"y/Apps/Zentrove"}, {}, "y/Apps/Zentrove", true},
        {"given", "y", {}, {}, {"--zntvdir=/opt/given"}, "/opt/given", true},
        {"nothing", "y", {}, {}, {}, "shared", false},
    };
    // One peer serves all rows. It must outlive the runs, since each gets its host and port
    // through the environment.
    GeoIpPeer geoip(GeoIpAnswer::Of("US", "US"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each row, so that a marker made for one cannot be found by the next.
        TempDir dir;
        std::string bundle = CopyDumpBundle(dir / c.bundleFolder);
        // The bundle was copied first, so the folders that the markers go into already exist.
        for (const std::string& m : c.markers)
            ASSERT_TRUE(WriteFile(dir / m, ""));
        for (const std::string& f : c.folders)
            std::filesystem::create_directories(dir / f);
        std::vector<std::string> args = c.args;
        // Settles the region by option, so that the folder checks do not hang on the lookup's
        // answer.
        args.push_back("--region=US");
        Dump dump = RunDump(bundle, dir / "root", dir.path(), geoip, args);
        // Three forms: the word "shared" stands for the folder below the platform root, an
        // absolute path such as /opt/given is kept, and anything else is put below the test
        // folder. A row must not leave zntvDir empty, because front() reads its first character.
        std::string expected = c.zntvDir == "shared"      ? dir / "root/Users/Shared/Zentrove"
                               : c.zntvDir.front() == '/' ? c.zntvDir
                                                          : dir / c.zntvDir;
        EXPECT_EQ(dump.Text("zntvDir"), expected);
        EXPECT_EQ(dump.Flag("zntvDirBesideBundle"), c.beside);
        // The agent and setup paths are all derived from the one folder, so a wrong choice shows
        // in each of them.
        EXPECT_EQ(dump.Text("agentDir"), expected + "/Agent");
        EXPECT_EQ(dump.Text("agentAppPath"), expected + "/Agent/Agent.app");
        EXPECT_EQ(dump.Text("setupProductFolder"), expected + "/Setup/zntv");
        EXPECT_EQ(dump.Text("setupAppPath"), expected + "/Setup/zntv/Zentrove-Setup.app");
        // The slash is appended to the joined path, as / binds tighter than +. The reported bundle
        // folder ends in a slash, unlike the other folders checked here.
        EXPECT_EQ(dump.Text("bundleFolder"), dir / c.bundleFolder + "/");
        EXPECT_EQ(dump.Text("bundleName"), "Dump.app");
        // No fixture contains an installed agent, and -1 is the answer for that.
        EXPECT_EQ(dump.Number("installedAgentVersion"), -1);
    }
}

// Rows stack weaker sources under the one that should win, which gives the order: language option,
// Launcher.db in the launch folder, Launcher.db in the setup archive, the settings' default, the
// preference. The first row offers deDE, frFR, esES and koKR together and expects deDE.
TEST(Locator, LocaleComesFromTheFirstSourceThatNamesOne) {
    // A loose file counts only at exactly four bytes, so "frFR" with a line break has five and the
    // next source is asked. The archive's file is read up to a NUL: "ptBR", a NUL and "junk" give
    // ptBR. The explicit length 9 keeps the bytes behind the NUL, where a plain literal would end.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // A key that starts with "archive:" names a file packed into a setup archive beside the
        // bundle instead of one written to disk.
        std::map<std::string, std::string>
            files;               // relative to the test folder; "bundle/" = the launch folder
        std::string settings;    // extra members of the settings document
        std::string preference;  // the "Locale" preference, if any
        std::string locale;
    } cases[] = {
        {"lang first",
         {"--lang=deDE"},
         {{"bundle/Launcher.db", "frFR"}},
         R"(, "DefaultLocale": "esES")",
         "koKR",
         "deDE"},
        {"locale writes lang", {"--locale=itIT"}, {}, "", "", "itIT"},
        {"launch folder's file",
         {},
         {{"bundle/Launcher.db", "frFR"}},
         R"(, "DefaultLocale": "esES")",
         "",
         "frFR"},
        {"process path's folder is the launch folder",
         {"--processpath=PROC/Setup.app"},
         {{"proc/Launcher.db", "plPL"}, {"bundle/Launcher.db", "frFR"}},
         "",
         "",
         "plPL"},
        {"five bytes are ignored",
         {},
         {{"bundle/Launcher.db", "frFR\n"}},
         R"(, "DefaultLocale": "esES")",
         "koKR",
         "esES"},
        {"the setup archive's file: any length up to a NUL",
         {},
         {{"bundle/Launcher.db", "frFR\n"}, {"archive:Launcher.db", std::string("ptBR\0junk", 9)}},
         R"(, "DefaultLocale": "esES")",
         "",
         "ptBR"},
        {"settings default", {}, {}, R"(, "DefaultLocale": "esES")", "koKR", "esES"},
        {"preference of the product", {}, {}, "", "koKR", "koKR"},
        {"preference of five characters", {}, {}, "", "koKRX", ""},
        {"unknown lang leaves it empty", {"--lang=xxXX"}, {}, "", "", ""},
        {"enUS itself is taken", {"--lang=enUS"}, {}, "", "", "enUS"},
    };
    GeoIpPeer geoip(GeoIpAnswer::Of("US", "US"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string bundle = CopyDumpBundle(dir / "bundle");
        // Only the folder of the process path has to exist. No Setup.app is made in it, and the
        // row still expects the plPL file there to win.
        std::filesystem::create_directories(dir / "proc");
        if (!c.settings.empty())
            WriteSettings(bundle, c.settings);
        for (const auto& [name, content] : c.files) {
            // rfind with position 0 tests for the prefix, and substr(8) drops its eight
            // characters. Each such entry writes the same archive path, so a row can have one at
            // most.
            if (name.rfind("archive:", 0) == 0) {
                MakeSetupArchive(name.substr(8), content, dir / "bundle/SetupOSX.dvx");
            } else {
                ASSERT_TRUE(WriteFile(dir / name, content));
            }
        }
        if (!c.preference.empty()) {
            // The preference file lies below the run's own platform root, which keeps the
            // machine's real preferences out of the result.
            std::filesystem::create_directories(dir / "root/Library/Preferences");
            ASSERT_TRUE(
                WriteFile(dir / "root/Library/Preferences/net.zentrove.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                          "\t<key>Varnel Launcher/zntv/Locale</key>\n\t<string>" +
                              c.preference + "</string>\n</dict>\n</plist>\n"));
        }
        std::vector<std::string> args = {"--region=US"};
        // Taken by value because the table is const: the placeholder is replaced by a path that is
        // only known once the row's test folder exists.
        for (std::string a : c.args) {
            if (size_t at = a.find("PROC"); at != std::string::npos)
                a.replace(at, 4, dir / "proc");
            args.push_back(a);
        }
        Dump dump = RunDump(bundle, dir / "root", dir.path(), geoip, args);
        // Both fields agree in every row, and a locale that was not found stays empty in both. The
        // region behaves differently, as the next test shows.
        EXPECT_EQ(dump.Text("detectedLocale"), c.locale);
        EXPECT_EQ(dump.Text("locale"), c.locale);
    }
}

// The order is option, settings' default, then the region of the language, and at last the lookup.
// The language counts only with a process path and without --cmdver: frFR gives FR in the fourth
// row, and nothing in the two after it.
TEST(Locator, RegionSourcesAndThePatchServiceHost) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string settings;
        // What the run found by itself. It stays empty when the lookup had to answer, while
        // `region` then holds that answer.
        std::string detected;
        std::string region;
        std::string patchUrl;  // "" = "http://" + lower(region) + suffix + ":1119/patch"
    } cases[] = {
        {"option", {"--region=EU"}, "", "EU", "EU", ""},
        {"option over the settings", {"--region=KR"}, R"(, "DefaultRegion": "TW")", "KR", "KR", ""},
        {"settings default", {}, R"(, "DefaultRegion": "TW")", "TW", "TW", ""},
        {"the language's region for a first copy",
         {"--lang=frFR", "--processpath=/opt/Setup.app"},
         "",
         "FR",
         "FR",
         ""},
        {"not in a copy of ours",
         {"--lang=frFR", "--processpath=/opt/Setup.app", "--cmdver=1"},
         "",
         "",
         "GB",
         ""},
        {"not without a process path", {"--lang=frFR"}, "", "", "GB", ""},
        {"nothing: the lookup", {}, "", "", "GB", ""},
        {"digit", {"--region=E1"}, "", "E1", "E1", "http://us" + kSuffix + ":1119/patch"},
        {"three letters", {"--region=EUR"}, "", "EUR", "EUR", "http://us" + kSuffix + ":1119/patch"},
        {"line break",
         {},
         R"(, "DefaultRegion": "e\nu")",
         "e\nu",
         "e\nu",
         "http://us" + kSuffix + ":1119/patch"},
        {"patchurl survives the locale change",
         {"--region=EU", "--lang=enUS", "--patchurl=http://127.0.0.1:9/base", "--dump-setlocale=frFR"},
         "",
         "EU",
         "EU",
         "http://127.0.0.1:9/base/patch"},
    };
    // No row names GB in its options or settings, so a GB in the result can only come from the
    // lookup.
    GeoIpPeer geoip(GeoIpAnswer::Of("GB", "GB"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string bundle = CopyDumpBundle(dir / "bundle");
        if (!c.settings.empty())
            WriteSettings(bundle, c.settings);
        Dump dump = RunDump(bundle, dir / "root", dir.path(), geoip, c.args);
        EXPECT_EQ(dump.Text("detectedRegion"), c.detected);
        EXPECT_EQ(dump.Text("region"), c.region);
        std::string lower = c.region;
        // tolower is defined for unsigned char values and EOF only, hence the cast before the
        // call.
        for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The region becomes a host label only if it is two letters. E1, EUR and the value with a
        // line break are kept as the region, but their host starts with "us". A --patchurl base
        // replaces the host altogether, gets /patch appended, and is still in force after the
        // locale was changed.
        EXPECT_EQ(dump.Text("patchUrl"),
                  c.patchUrl.empty() ? "http://" + lower + kSuffix + ":1119/patch" : c.patchUrl);
    }
}

// The tome is looked for by option and beside the bundle, where the encrypted .DVXE is taken
// before the .DVX. A disc folder adds its own answers without displacing a tome given by option,
// as the last row shows.
TEST(Locator, InstallerMediaAndTheSetupArchive) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // "DIR" = the test folder
        std::map<std::string, std::string> files;
        // 1 when no tome file was found, also if the option named a path. That path is reported
        // all the same.
        int missing;
        // 0 for no tome, 1 for .DVX and 2 for the encrypted .DVXE. It follows the name, so a
        // missing none.DVX still gives 1.
        int kind;
        std::string tome;  // relative
        // The two defaults let rows without a disc leave these members out.
        bool discId = false;
        // The MajorInstallVer value from the disc's Setup.db. In "MajorInstallVer = 3 " the blanks
        // around the equals sign are dropped and the one behind the 3 is kept, which gives "3 ".
        std::string expansion = "";
    } cases[] = {
        {"nothing", {}, {}, 1, 0, ""},
        {"encrypted tome named in lower case",
         {"--tomepath=DIR/media/installer tome 1.dvxe"},
         {{"media/installer tome 1.dvxe", "x"}},
         0,
         2,
         "media/installer tome 1.dvxe"},
        {"tome option naming nothing", {"--tomepath=DIR/media/none.DVX"}, {}, 1, 1, "media/none.DVX"},
        {"tomes beside the bundle: encrypted first",
         {},
         {{"bundle/Installer Tome 1.DVX", "x"}, {"bundle/Installer Tome 1.DVXE", "x"}},
         0,
         2,
         "bundle/Installer Tome 1.DVXE"},
        {"disc folder decides first",
         {"--mediadir=DIR/disc", "--tomepath=DIR/media/Installer Tome 1.DVX"},
         {{"disc/disc.id", ""},
          {"disc/Setup.db", "name=x\nMajorInstallVer = 3 \nexpansion=4\n"},
          {"media/Installer Tome 1.DVX", "x"}},
         0,
         1,
         "media/Installer Tome 1.DVX",
         true,
         "3 "},
    };
    GeoIpPeer geoip(GeoIpAnswer::Of("US", "US"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string bundle = CopyDumpBundle(dir / "bundle");
        // Both folders exist in every row, mostly empty, so a folder alone must not be enough to
        // count as media.
        std::filesystem::create_directories(dir / "media");
        std::filesystem::create_directories(dir / "disc");
        for (const auto& [name, content] : c.files)
            ASSERT_TRUE(WriteFile(dir / name, content));
        std::vector<std::string> args = {"--region=US"};
        for (std::string a : c.args) {
            // The search minds case, so the "dir" in --mediadir is left alone and only the
            // placeholder is replaced.
            if (size_t at = a.find("DIR"); at != std::string::npos)
                a.replace(at, 3, dir.path());
            args.push_back(a);
        }
        Dump dump = RunDump(bundle, dir / "root", dir.path(), geoip, args);
        EXPECT_EQ(dump.Number("mediaMissing"), c.missing);
        EXPECT_EQ(dump.Number("tomeKind"), c.kind);
        // An empty row value means an empty field; joining it would give the test folder itself.
        EXPECT_EQ(dump.Text("tomePath"), c.tome.empty() ? "" : dir / c.tome);
        EXPECT_EQ(dump.Flag("hasDiscId"), c.discId);
        EXPECT_EQ(dump.Text("discExpansion"), c.expansion);
    }

    // A setup archive beside the bundle holds the locale file.
    TempDir dir;
    std::string bundle = CopyDumpBundle(dir / "bundle");
    // No loose Launcher.db exists here, so ruRU can only have been read out of the archive.
    MakeSetupArchive("Launcher.db", "ruRU", dir / "bundle/SetupOSX.dvx");
    Dump dump = RunDump(bundle, dir / "root", dir.path(), geoip, {"--region=US"});
    EXPECT_EQ(dump.Text("detectedLocale"), "ruRU");
    EXPECT_TRUE(dump.Flag("setupArchive"));
    EXPECT_EQ(dump.Text("setupArchiveLocation"), dir / "bundle/SetupOSX.dvx");
    EXPECT_FALSE(dump.Flag("canEnumerateSetupArchive"));  // no client data in it

    // With the client's data below "Zentrove", and beside a process path.
    TempDir media;
    std::string started = CopyDumpBundle(media / "bundle");
    std::filesystem::create_directories(media / "disc");
    // The doubled backslashes are JSON escapes inside a raw string, so the stored name has single
    // ones. An entry below Zentrove is what turns canEnumerateSetupArchive true.
    BuildArchive(R"({"files": [{"name": "Zentrove\\Data\\data.001", "content": "x"}, )"
                 R"({"name": "Launcher.db", "content": "deDE"}]})",
                 media / "disc/SetupOSX.dvx");
    // The archive lies beside the process path and not beside the bundle, so finding it shows that
    // the launch folder follows the option. Installer.app itself is never made.
    dump = RunDump(started, media / "root", media.path(), geoip,
                   {"--region=US", "--processpath=" + media / "disc/Installer.app"});
    EXPECT_EQ(dump.Text("detectedLocale"), "deDE");
    EXPECT_EQ(dump.Text("setupArchiveLocation"), media / "disc/SetupOSX.dvx");
    EXPECT_TRUE(dump.Flag("canEnumerateSetupArchive"));

    // Inside the installer tome beside the process path: not held by location.
    TempDir tome;
    std::string inner = CopyDumpBundle(tome / "bundle");
    std::filesystem::create_directories(tome / "disc");
    // This archive lies above both the bundle and the disc folder, where the locator is not
    // expected to look. It is only the source for the tome.
    BuildArchive(
        R"({"files": [{"name": "Zentrove\\x", "content": "x"}, {"name": "Launcher.db", "content": "itIT"}]})",
        tome / "SetupOSX.dvx");
    // The tome's manifest lies beside the inner archive, which it names.
    BuildArchive(R"({"files": [{"name": "SetupOSX.dvx", "content": {"file": "SetupOSX.dvx"}}]})",
                 tome / "tome.dvx");
    // The tome had to be built next to the inner archive and is moved afterwards to the place and
    // name that the run searches.
    std::filesystem::rename(tome / "tome.dvx", tome / "disc/Installer Tome 1.DVX");
    dump = RunDump(inner, tome / "root", tome.path(), geoip,
                   {"--region=US", "--processpath=" + tome / "disc/Installer.app"});
    EXPECT_EQ(dump.Text("detectedLocale"), "itIT");
    EXPECT_TRUE(dump.Flag("setupArchive"));
    // An archive opened from within a tome has no path of its own, so the location is empty while
    // the flags and the locale still show that it was read.
    EXPECT_EQ(dump.Text("setupArchiveLocation"), "");
    EXPECT_TRUE(dump.Flag("canEnumerateSetupArchive"));
}

// An elevated run compares where a folder really leads, not how its text begins: SHARED/../Agent
// starts with the shared folder and still leaves it. A refused option is reported in refusedFolder
// and the default takes its place. Without --elevated any folder is accepted.
TEST(Locator, ElevatedCopyTakesFolderOptionsOnlyInsideItsOwnProductFamilyFolder) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // "SHARED" = the shared product family folder
        // Empty when nothing was refused.
        std::string refused;
        std::string agentDir;  // "" = the default
    } cases[] = {
        {"outside", {"--elevated", "--zntvdir=/etc/zentrove"}, "/etc/zentrove", ""},
        {"not elevated: as given", {"--agentdir=/opt/agent"}, "", "/opt/agent"},
        {"inside", {"--elevated", "--agentdir=SHARED/Other/Agent"}, "", "SHARED/Other/Agent"},
        {"dot-dot", {"--elevated", "--agentdir=SHARED/../Agent"}, "SHARED/../Agent", ""},
        {"a link out", {"--elevated", "--setupdir=SHARED/out/Setup"}, "SHARED/out/Setup", ""},
        {"relative", {"--elevated", "--agentdir=Agent"}, "Agent", ""},
    };
    GeoIpPeer geoip(GeoIpAnswer::Of("US", "US"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string bundle = CopyDumpBundle(dir / "bundle");
        const std::string shared = dir / "root/Users/Shared/Zentrove";
        // The shared folder must exist before the link can be made in it. The link named "out"
        // leads to /tmp, so a path through it looks as if it were inside but is not.
        std::filesystem::create_directories(shared);
        std::filesystem::create_directory_symlink("/tmp", shared + "/out");
        // Used for the arguments and for the expected values alike, so both name the same folder.
        // Text without the placeholder, the empty string included, comes back unchanged.
        auto expand = [&](std::string a) {
            if (size_t at = a.find("SHARED"); at != std::string::npos)
                a.replace(at, 6, shared);
            return a;
        };
        std::vector<std::string> args = {"--region=US"};
        for (const std::string& a : c.args)
            args.push_back(expand(a));
        Dump dump = RunDump(bundle, dir / "root", dir.path(), geoip, args);
        EXPECT_EQ(dump.Text("refusedFolder"), expand(c.refused));
        // The default in every row: the one --zntvdir given is refused, and an accepted --agentdir
        // moves the agent's folder alone.
        EXPECT_EQ(dump.Text("zntvDir"), shared);
        EXPECT_EQ(dump.Text("agentDir"), c.agentDir.empty() ? shared + "/Agent" : expand(c.agentDir));
        // The only --setupdir in the table goes through the link and is refused, so this too is
        // the default throughout.
        EXPECT_EQ(dump.Text("setupDir"), shared + "/Setup");
    }
}

}  // namespace
}  // namespace zn::test
