// The installed legacy games' locale: which start-up file decides, what a
// locale line must look like, the strategy game's data archive (written by the
// independent archive tool), and the folder and asset fallbacks.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/FileLookup.h"
#include "bootstrapper/GameLocale.h"
#include "tools/testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

// A game tree from entries "path=content" (a file; parents made) and
// "path/" (a folder).
void MakeTree(const zn::test::TempDir& dir, const std::vector<std::string>& entries) {
    // An entry is cut at its first '=', so content may hold more of them. An entry without one
    // becomes a folder even if it lacks the closing slash, as "Data/enTW" does below. A failed
    // ASSERT leaves only this helper; the calling test runs on.
    for (const std::string& e : entries) {
        const size_t eq = e.find('=');
        std::string path = dir / (eq == std::string::npos ? e : e.substr(0, eq));
        // With the slash kept, rfind('/') below would not yield the parent: mkdir -p would create
        // the folder itself, and the mkdir after it would fail because the folder exists.
        if (path.back() == '/')
            path.pop_back();
        // -p accepts existing parents, so several entries can share one folder.
        ASSERT_EQ(zn::test::RunCommand({"mkdir", "-p", path.substr(0, path.rfind('/'))}).code, 0) << e;
        if (eq == std::string::npos) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << e;
        } else {
            ASSERT_TRUE(zn::test::WriteFile(path, e.substr(eq + 1))) << e;
        }
    }
}

// Writes the archive of a manifest's "files" list with the archive tool.
void BuildArchive(const std::string& out, const std::string& files) {
    const std::string manifest = out + ".json";
    // files is pasted in as it stands, so it must be JSON objects separated by commas, without the
    // enclosing brackets.
    ASSERT_TRUE(zn::test::WriteFile(manifest, "{\"version\": 1, \"files\": [" + files + "]}"));
    std::string output;
    const zn::test::ChildStatus status = zn::test::RunCommand(
        {"python3", ZN_TOOLS_DIR "/dunvex_tool.py", "build", manifest, out}, false, &output);
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe() << "\n" << files << "\n" << output;
}

int OpenArchiveCount() {
    Corvanth::Dunvex::ArchiveHandle handles[256];
    return Corvanth::Dunvex::GetArchiveSearchList(handles, 256);
}

// The locale stands on the second line, so a reader has to pass over another setting to reach it.
std::string Line(const char* code) {
    return std::string("SET textSpeed \"2\"\nSET locale \"") + code + "\"\n";
}

// Where sources compete in a tree they carry different codes, so the code returned tells which one
// won. With "xxXX" and then "frFR" in Config.qcf beside a folder Data/itIT, the answer is itIT:
// the unknown first code ends the reading of that file, and the search goes on to the data
// folders.
TEST(RolePlayingGameLocale, TheBestRankedStartUpFileWithAKnownFirstLocaleLineDecides) {
    struct Case {
        const char* what;
        std::vector<std::string> tree;
        const char* locale;  // null: nothing found
    } cases[] = {
        {"runonce-installer.qcf before RunOnce.qcf",
         {"QCF/RunOnce.qcf=" + Line("frFR"), "QCF/runonce-installer.qcf=" + Line("deDE")},
         "deDE"},
        {"runonce.qcf before RunOnce-old.qcf",
         {"QCF/RunOnce-old.qcf=" + Line("frFR"), "QCF/runonce.qcf=" + Line("esES")},
         "esES"},
        {"start-up files before configuration files",
         {"QCF/Config.qcf=" + Line("itIT"), "QCF/RunOnce-x.qcf=" + Line("koKR")},
         "koKR"},
        {"a start-up file without a locale line passes on",
         {"QCF/RunOnce.qcf=SET other \"1\"\n", "QCF/runonce-rdn.qcf=", "QCF/Config.qcf=" + Line("ptBR")},
         "ptBR"},
        {"the first line of a file decides", {"QCF/Config.qcf=" + Line("ruRU") + Line("enGB")}, "ruRU"},
        {"a first line no list holds yields nothing from that file",
         {"QCF/Config.qcf=" + Line("xxXX") + Line("frFR"), "Data/itIT/"},
         "itIT"},
        {"the strategy game's code is no role-playing code",
         {"QCF/Config.qcf=" + Line("plPL"), "Data/zhTW/"},
         "zhTW"},
        {"keywords and code in any case, written as the list writes it",
         {"QCF/Config.qcf=set   LOCALE\t\"ENGB\""},
         "enGB"},
        {"a folder named like a configuration file is skipped",
         {"QCF/Config.qcf/", "QCF/RunOnce.qcf/", "Data/koKR/"},
         "koKR"},
        {"other names are not read",
         {"QCF/Settings.qcf=" + Line("frFR"), "QCF/Config.txt=" + Line("frFR")},
         nullptr},
        {"the first data folder in list order", {"Data/ruRU/", "Data/deDE/", "Data/enTW"}, "deDE"},
        {"a data file is no data folder", {"Data/enGB=x"}, nullptr},
        {"an empty game folder", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zn::test::TempDir dir;
        MakeTree(dir, c.tree);
        // The preset text makes a write on failure visible: where nothing is found, the caller's
        // string must stay as it was.
        std::string locale = "unchanged";
        EXPECT_EQ(DetectRolePlayingGameLocale(dir.path(), locale), c.locale != nullptr);
        EXPECT_EQ(locale, c.locale ? c.locale : "unchanged");
    }
    std::string locale = "unchanged";
    EXPECT_FALSE(DetectRolePlayingGameLocale("/nonexistent/game", locale));
    EXPECT_EQ(locale, "unchanged");
}

TEST(RolePlayingGameLocale, RankedStartUpFilesSortFirstAndTheRestKeepTheirOrder) {
    std::vector<std::string> names = {"RunOnce-old.qcf", "RunOnce.qcf",          "zzz.qcf",
                                      "RUNONCE-RDN.qcf", "runonce-vsk.qcf",      "RunOnce-Launcher.qcf",
                                      "aaa.qcf",         "runonce-installer.qcf"};
    // "zzz.qcf" and "aaa.qcf" are both unranked, and only a stable sort guarantees that they stay
    // in input order.
    std::stable_sort(names.begin(), names.end(), CompareRunOnceFiles);
    EXPECT_EQ(names, (std::vector<std::string>{"RUNONCE-RDN.qcf", "runonce-vsk.qcf", "RunOnce-Launcher.qcf",
                                               "runonce-installer.qcf", "RunOnce.qcf", "RunOnce-old.qcf",
                                               "zzz.qcf", "aaa.qcf"}));
    // Names that differ only in case rank equal; returning true here would break the strict weak
    // ordering that the sort requires.
    EXPECT_FALSE(CompareRunOnceFiles("runonce.qcf", "RunOnce.qcf"));
    EXPECT_FALSE(CompareRunOnceFiles("other.qcf", "runonce.qcf"));
}

TEST(StrategyGameLocale, TheProductLocaleTextGivesItsFirstFourCharacters) {
    const std::string bom("\xFF\xFE", 2);
    // Builds little-endian UTF-16 by putting a zero byte after each ASCII character. "dede"
    // becomes 2 mark bytes, 8 text bytes and the extra zero, 11 in all, so the code under test
    // meets an odd length.
    auto utf16 = [&](const std::string& ascii) {
        std::string out = bom;
        for (char ch : ascii)
            out += std::string{ch, '\0'};
        return out + std::string(1, '\0');  // the loader's extra zero byte
    };
    // "dede" stays in lower case because this step only extracts characters. Text shorter than
    // four characters is returned as it is, and a zero byte ends it early. "en\0US" needs its
    // explicit length 5, since the plain constructor would stop at the zero.
    struct Case {
        std::string data;
        const char* candidate;
    } cases[] = {
        {"frFR\n", "frFR"},
        {utf16("dede"), "dede"},
        {utf16("enUSextra"), "enUS"},
        {utf16("ab"), "ab"},
        {bom, ""},
        {std::string("en\0US", 5), "en"},
        {"es", "es"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(internal::ProductLocaleCandidate(c.data), c.candidate) << c.candidate;
}

// Presence alone decides here: the empty plPL file counts, while a folder with an asset file's
// name does not. esMX is created first yet enUS wins, so the order of creation plays no part.
TEST(StrategyGameLocale, WithoutTheArchiveTheFirstAssetFileInListOrderDecides) {
    struct Case {
        const char* what;
        std::vector<std::string> tree;
        const char* locale;
    } cases[] = {
        {"enUS before esMX",
         {"Mods/Core.EW2Mod/esMX.EW2Assets=x", "Mods/Core.EW2Mod/enUS.EW2Assets=x"},
         "enUS"},
        {"a strategy code", {"Mods/Core.EW2Mod/plPL.EW2Assets="}, "plPL"},
        {"an assets folder is no assets file", {"Mods/Core.EW2Mod/frFR.EW2Assets/"}, nullptr},
        {"a role-playing code is no strategy code", {"Mods/Core.EW2Mod/enTW.EW2Assets=x"}, nullptr},
        {"no assets", {"Mods/Core.EW2Mod/"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zn::test::TempDir dir;
        MakeTree(dir, c.tree);
        std::string locale = "unchanged";
        EXPECT_EQ(DetectStrategyGameLocale(dir.path(), locale), c.locale != nullptr);
        EXPECT_EQ(locale, c.locale ? c.locale : "unchanged");
    }
}

TEST(StrategyGameLocale, TheDataArchiveDecidesBeforeTheAssetFiles) {
    constexpr char kArchive[] = "Mods/Core.EW2Mod/Base.EW2Data";
    // content and codec are raw JSON, so callers supply the quotes: R"("zlib")" is a JSON string,
    // while the default is the literal null. In R"("frFR\n")" the backslash and n reach the
    // manifest unchanged, and JSON turns them into a line break.
    auto locale = [](const char* content, const char* codec = "null") {
        return std::string("{\"name\":\"ProductLocale.txt\",\"content\":") + content + ",\"codec\":" + codec +
               "}";
    };
    const std::string other = R"({"name":"Other.txt","content":"frFR","codec":null})";
    // The hex content is the mark FF FE followed by 64 00 65 00 64 00 65 00, that is "dede", which
    // is reported in the list's spelling, deDE. When the archive gives no known code the asset
    // files decide, and without those nothing is found.
    struct Case {
        const char* what;
        std::string files;  // the archive's "files" entries; empty: no archive built
        std::vector<std::string> tree;
        const char* locale;
    } cases[] = {
        {"a text code and its line break", locale(R"("frFR\n")"), {}, "frFR"},
        {"little-endian UTF-16 with its mark", locale(R"({"hex":"fffe6400650064006500"})"), {}, "deDE"},
        {"a compressed text in any case", locale(R"("PTbr")", R"("zlib")"), {}, "ptBR"},
        {"the archive over the assets", locale(R"("itIT")"), {"Mods/Core.EW2Mod/enUS.EW2Assets=x"}, "itIT"},
        {"an unknown code falls back to the first asset in list order",
         locale(R"("xxXX")"),
         {"Mods/Core.EW2Mod/esMX.EW2Assets=x", "Mods/Core.EW2Mod/enUS.EW2Assets=x"},
         "enUS"},
        {"a role-playing code is no strategy code", locale(R"("enTW")"), {}, nullptr},
        {"an archive without the locale file", other, {"Mods/Core.EW2Mod/ruRU.EW2Assets=x"}, "ruRU"},
        {"an empty locale file", locale(R"("")"), {"Mods/Core.EW2Mod/koKR.EW2Assets=x"}, "koKR"},
        {"a data file that is no archive",
         "",
         {std::string(kArchive) + "=frFR", "Mods/Core.EW2Mod/zhCN.EW2Assets=x"},
         "zhCN"},
        {"a data folder is not opened", "", {std::string(kArchive) + "/ProductLocale.txt=frFR"}, nullptr},
    };
    // Counting here, instead of expecting a fixed 0, keeps the check below independent of archives
    // opened before this test.
    const int openBefore = OpenArchiveCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zn::test::TempDir dir;
        MakeTree(dir, c.tree);
        if (!c.files.empty()) {
            // MakeTree creates nothing for an empty tree, so the folder must exist before the
            // manifest and the archive are written into it.
            ASSERT_EQ(zn::test::RunCommand({"mkdir", "-p", dir / "Mods/Core.EW2Mod"}).code, 0);
            BuildArchive(dir / kArchive, c.files);
        }
        std::string found = "unchanged";
        EXPECT_EQ(DetectStrategyGameLocale(dir.path(), found), c.locale != nullptr);
        EXPECT_EQ(found, c.locale ? c.locale : "unchanged");
        // The archive is closed again whatever it held.
        EXPECT_EQ(OpenArchiveCount(), openBefore);
    }
}

TEST(StrategyGameLocale, TheArchivedFileLoadsWithOneZeroByteAfterIt) {
    zn::test::TempDir dir;
    const std::string archive = dir / "data.dvx";
    BuildArchive(archive, R"({"name":"ProductLocale.txt","content":"enGB","codec":"zlib"})");
    std::string data;
    ASSERT_TRUE(internal::LoadArchivedFile(archive, "ProductLocale.txt", &data));
    // Four bytes of "enGB" and the added zero; the explicit length keeps that zero in the expected
    // string.
    EXPECT_EQ(data, std::string("enGB\0", 5));
    // Neither a name missing from the archive nor a missing archive may touch the output.
    data = "kept";
    EXPECT_FALSE(internal::LoadArchivedFile(archive, "Missing.txt", &data));
    EXPECT_FALSE(internal::LoadArchivedFile(dir / "none.dvx", "ProductLocale.txt", &data));
    EXPECT_EQ(data, "kept");
    EXPECT_EQ(OpenArchiveCount(), 0);
}

}  // namespace
}  // namespace Bootstrapper
