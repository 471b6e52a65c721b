// The error catalogue: the layout and texts of the two compiled-in tables,
// the code texts, placeholder filling, locale switches on a fixture table made
// by the same compiler, the exception printer and the help address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bootstrapper/ErrorCatalog.h"
#include "bootstrapper/Exceptions.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/LocalizedStringTable.h"

namespace Bootstrapper::internal {
// Without `extern` a const at namespace scope would be private to its own source file. The bound
// of the array is not known here, so sizeof cannot be used and the length comes from a constant of
// its own.
extern const unsigned char kAgentErrorTable[];
extern const std::size_t kAgentErrorTableSize;
extern const unsigned char kBootstrapperErrorTable[];
extern const std::size_t kBootstrapperErrorTableSize;
}  // namespace Bootstrapper::internal

namespace zn::test {
// Declared without a length, since it is read only through the catalogue and the string table,
// which take a bare pointer.
extern const unsigned char kFixtureErrorTable[];
}  // namespace zn::test

namespace zn::test {
namespace {

using Bootstrapper::BootstrapperException;
using Bootstrapper::ErrorDetails;

// The enUS texts of the bootstrapper's table, as the error screens must show them.
const std::pair<uint32_t, const char*> kBootstrapperTexts[] = {
    {10,
     R"zn(Zentrove is already being used by another user account on this computer. Either log in to that account and close Zentrove, or check for more solutions at the link below.)zn"},
    {11,
     R"zn(Another copy of Zentrove Setup is already running on this computer. Please close it and try again.)zn"},
    {12, R"zn(Your hard drive is full! Please clear some space and try again.)zn"},
    {13,
     R"zn(We're trying to patch a file that is currently in use ("{filename}"). Please try closing the program and try again. If you see this error again, you may need to reinstall Zentrove.)zn"},
    {14,
     R"zn(We can't continue because there's a file named "Zentrove" in your ProgramData folder ("{filename}"). Please delete it and try again.)zn"},
    {15,
     R"zn(Something went wrong while trying to create a directory ("{directory}"). Please ensure you have permission to create the directory and try again.)zn"},
    {16, R"zn(Please close this program, and run the game launcher directly from your game directory.)zn"},
    {35, R"zn(Please log in as an administrator and try again.)zn"},
    {36,
     R"zn(To install this application, please run the Zentrove Setup program while logged into this computer as an administrator.)zn"},
    {37,
     R"zn(Zentrove requires the Windows Secondary Logon service to be enabled. Please click the error code below for instructions on enabling it.)zn"},
    {40,
     R"zn(We can't connect you to the Zentrove patch service. Please check your internet connection and try again.)zn"},
    {41,
     R"zn(We're having problems getting patch information. If you keep seeing this, we've probably broken something. Please bear with us while we fix it.)zn"},
    {50,
     R"zn(Something went wrong while trying to create a directory ("{directory}"). Please try again, or check for more solutions at the link below.)zn"},
    {51,
     R"zn(Something went wrong while trying to create a file ("{file}"). Please try again, or check for more solutions at the link below.)zn"},
    {52,
     R"zn(Something went wrong while trying to write a file ("{file}"). Please try again, or check for more solutions at the link below.)zn"},
    {53, R"zn(Something went wrong while trying to open an archive. Please try again.)zn"},
    {54, R"zn(Something went wrong while trying to extract from an archive. Please try again.)zn"},
    {55,
     R"zn(We couldn't rename a temporary file. This could be caused by anti-virus software (or your hard drive may be full). Please try again.)zn"},
    {70,
     R"zn(Something went wrong while downloading a required update. Please check your internet connection and try again.)zn"},
    {71,
     R"zn(Something went wrong while trying to write to your hard drive. Please make sure your drive has enough free space and try again.)zn"},
    {72,
     R"zn(Something went wrong while downloading a required update. Please check your internet connection and try again.)zn"},
    {73,
     R"zn(Something went wrong while downloading a required update. Please check your internet connection and try again.)zn"},
    {74,
     R"zn(Something went wrong while downloading a required update. Please check your internet connection and try again.)zn"},
    {75,
     R"zn(Something went wrong while trying to install. Please try again. If this error happens again, please download a new installer for what you're trying to install and try again.)zn"},
    {76,
     R"zn(Something went wrong while trying to install. Please try again. If this error happens again, please download a new installer for what you're trying to install and try again.)zn"},
    {77,
     R"zn(Something went wrong while trying to install. Please try again. If this error happens again, please reinstall Zentrove.)zn"},
    {78,
     R"zn(Something went wrong while trying to write to your hard drive. Please make sure your drive has enough free space and try again.)zn"},
    {79,
     R"zn(Something went wrong while downloading a required update. Please check your internet connection and try again.)zn"},
    {80,
     R"zn(Something went wrong while downloading a required update. Please check your internet connection and try again.)zn"},
    {81,
     R"zn(Something went wrong while trying to install. Please try again. If this error happens again, please download a new installer for what you're trying to install and try again.)zn"},
    {82,
     R"zn(Something went wrong while downloading a required update. Please check your internet connection and try again.)zn"},
    {90,
     R"zn(We can't run this program from its current location on your hard drive because its path is too long. Try moving it to a different folder (with a shorter name) and try again.)zn"},
    {91,
     R"zn(Something went wrong while trying to install. Please wait one minute and try again. If this happens again, please try restarting your computer.)zn"},
    {92,
     R"zn(We're having trouble launching Zentrove Update Agent. Please wait one minute and try again. If it happens again, try restarting your computer or reinstalling Zentrove.)zn"},
    {93,
     R"zn(We're having trouble starting Zentrove. Please try again. If the problem persists, try restarting your computer.)zn"},
    {94,
     R"zn(We're trying to launch Zentrove, but it's busy. Try again in a few moments. If it happens again, please try restarting your computer.)zn"},
    {100,
     R"zn(Something went wrong while trying to start your installation. Please close all Zentrove installers, wait 30 seconds, and then try again.)zn"},
    {1001, R"zn(Whoops! Looks like something broke. Error Code: {error_code})zn"},
    {2000, R"zn(Whoops! Looks like something broke. {message})zn"},
};
// The Agent texts the controller treats on its own or that carry placeholders.
const std::pair<uint32_t, const char*> kAgentTexts[] = {
    {1,
     R"zn(Something went wrong while trying to launch a program. Please try restarting the Zentrove desktop app and/or your computer.)zn"},
    {2,
     R"zn(Whoops! Looks like something broke (or crashed). Please try restarting the Zentrove desktop app and/or your computer.)zn"},
    {701, R"zn(You have to agree first!)zn"},
    {704,
     R"zn(Sorry, we can't install {game_name} in your preferred language. It'll be installed in the default language instead.)zn"},
    {705,
     R"zn(You need a decryption key to install {game_name}. Either our server is too busy to give you one, or {game_name} hasn't been released yet. If you're sure it's been released, enter a key below. Otherwise, you'll have to wait until it comes out!)zn"},
    {800,
     R"zn(You can't use a folder with special characters in its name or there's some other problem with the folder you picked.)zn"},
    {801, R"zn(Your hard drive is full! Please clear some space or select a different hard drive.)zn"},
    {802, R"zn(Please insert the disc labeled {error_message}.)zn"},
    {803,
     R"zn(Something has interrupted your network connection. We can't finish your installation or update until it's working again.)zn"},
    {804, R"zn(The folder you selected can't be used. Please select a different one.)zn"},
    {805,
     R"zn(There's already a folder named {error_message} here. We'll replace it and delete any files in it. OK?)zn"},
    {806, R"zn(Please grant us permission to use this folder, or choose a different one.)zn"},
    {807,
     R"zn(We couldn't find data required to install this game. If this happens again, please try installing {game_name} as a digital download on Zentrove.)zn"},
    {808, R"zn(Please install to a path with a shorter name.)zn"},
    {809, R"zn(An uninstallation is in progress. Please wait for this to complete.)zn"},
    {810,
     R"zn(We're having trouble transferring data. We'll automatically keep trying to fix this (no need to try again manually).)zn"},
    {2102,
     R"zn(We can't read this installation disc. If you keep seeing this error, please log in to Zentrove and download the installer for {game_name}.)zn"},
    {2200,
     R"zn(Something went wrong with your connection to our network. This is likely a problem on our end, but please check your internet connection just in case.)zn"},
    {2201,
     R"zn(We weren’t able to contact the server. Please check your internet connection and try again.)zn"},
    {2202,
     R"zn(We’re having a problem transferring data. Please check your internet connection just in case and try again.)zn"},
    {2203, R"zn(Something went unexpectedly wrong. We'll try to fix it, so please try again later.)zn"},
    {2210,
     R"zn(We’re having a problem transferring data and we’re trying to fix it, but you should also check your internet connection just in case.)zn"},
    {2213, R"zn(You're downloading something we don't recognize or hasn't been allowed yet.)zn"},
    {2222,
     R"zn(We’re having a problem understanding data we received. Please restart Zentrove and try again.)zn"},
    {2231, R"zn(We can't start this download. We'll try to fix it, so please try again later.)zn"},
    {2300, R"zn(Whoops! Looks like something broke. We'll try to fix it, so please try again later.)zn"},
    {2421,
     R"zn(We couldn't find {game_name}. Please reinstall it, or point us to its installation folder in the Settings menu.)zn"},
    {2426, R"zn(We can't patch {game_name} with Zentrove. Please log in to {game_name} to update it.)zn"},
    {2501, R"zn((enUS) PH AGT_ERROR_PID_NOT_FOUND (2501))zn"},
    {2510,
     R"zn(Your system doesn't meet the minimum recommended specs for {game_name}. It probably won't run very well. Don't say we didn't warn you!)zn"},
    {2511,
     R"zn(We can't install {game_name} because your operating system doesn't meet the minimum specs to run it.\n\nYour OS: {current_spec}\nMinimum: {min_spec})zn"},
    {2512,
     R"zn(Your system memory (RAM) doesn't meet the minimum recommended specs for {game_name}. It probably won't run very well. Don't say we didn't warn you!\n\nYour RAM: {current_spec}\nMinimum: {min_spec})zn"},
    {2513,
     R"zn(Your CPU doesn't meet the minimum recommended specs for {game_name}.  It probably won't run very well. Don't say we didn't warn you!\n\nYour CPU: {current_spec}\nMinimum: {min_spec})zn"},
    {2602,
     R"zn(We're trying to patch "{filename}" but it's running so we can't.  Please close it and try again.)zn"},
    {3001, R"zn(Decryption key for {game_name} is missing. Please uninstall and reinstall.)zn"},
    {3002, R"zn(Decryption key for {game_name} is invalid. Please uninstall and reinstall.)zn"},
    {700, "Whoops! Looks like something broke. Give it another shot."},
    {2100, "Whoops! Looks like something broke. Give it another shot."},
    {2110, "Whoops! Looks like something broke. Give it another shot."},
    {2120, "Whoops! Looks like something broke. Give it another shot."},
    {2130, "Whoops! Looks like something broke. Give it another shot."},
    {2131, "Whoops! Looks like something broke. Give it another shot."},
    {2132, "Whoops! Looks like something broke. Give it another shot."},
    {2140, "Whoops! Looks like something broke. Give it another shot."},
    {2420, "Whoops! Looks like something broke. Give it another shot."},
    {2425, "Whoops! Looks like something broke. Give it another shot."},
    {2430, "Whoops! Looks like something broke. Give it another shot."},
    {2431, "Whoops! Looks like something broke. Give it another shot."},
    {2432, "Whoops! Looks like something broke. Give it another shot."},
    {2433, "Whoops! Looks like something broke. Give it another shot."},
    {2440, "Whoops! Looks like something broke. Give it another shot."},
    {2441, "Whoops! Looks like something broke. Give it another shot."},
    {2500, "Whoops! Looks like something broke. Give it another shot."},
    {3000, "Whoops! Looks like something broke. Give it another shot."},
};
// In the order of the table, which is ascending. The position of an id in this list is also the
// position of its text in each locale block, so a new id has to be inserted at its sorted place.
const uint32_t kAgentIds[] = {
    1,    2,    700,  701,  702,  703,  704,  705,  800,  801,  802,  803,  804,  805,  806,  807,  808,
    809,  810,  2100, 2101, 2102, 2110, 2111, 2112, 2113, 2115, 2116, 2117, 2118, 2120, 2121, 2122, 2123,
    2126, 2130, 2131, 2132, 2140, 2150, 2151, 2160, 2161, 2200, 2201, 2202, 2203, 2204, 2205, 2206, 2207,
    2210, 2211, 2212, 2213, 2214, 2220, 2221, 2222, 2230, 2231, 2300, 2310, 2311, 2312, 2400, 2410, 2420,
    2421, 2422, 2423, 2424, 2425, 2426, 2427, 2430, 2431, 2432, 2433, 2440, 2441, 2500, 2501, 2510, 2511,
    2512, 2513, 2601, 2602, 2700, 2800, 2801, 2999, 3000, 3001, 3002, 3003};
// Same rule as for the Agent ids: with 10, 11, 12 at the front, the text of 12 is number 2 in each
// block.
const uint32_t kBootstrapperIds[] = {10, 11, 12, 13, 14, 15, 16, 35, 36, 37, 40,  41,   50,
                                     51, 52, 53, 54, 55, 70, 71, 72, 73, 74, 75,  76,   77,
                                     78, 79, 80, 81, 82, 90, 91, 92, 93, 94, 100, 1001, 2000};
// Compared entry by entry with the locale directory of both tables, so the order counts as well as
// the names.
const char* const kDirectory[] = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
                                  "koKR", "plPL", "ptBR", "ptPT", "ruRU", "thTH", "zhCN", "zhTW"};

// Reads a table by its documented layout, independently of the reader under test.
struct TableView {
    // The layout as read here: a four-byte name, the number of locales at 4, the number of ids at
    // 8 and the ids from 12. The directory follows, with eight bytes per locale: four tag letters
    // and the offset of its block from the start of the table. A block starts with one offset per
    // id, counted from the start of that block. Numbers are 32-bit, lowest byte first.
    const unsigned char* bytes;
    size_t size;

    // Reads byte by byte, so neither alignment nor the byte order of the host matters: 28 01 00 00
    // (hex) gives 0x128, which is 296.
    uint32_t Word(size_t at) const {
        // An ASSERT cannot be used in a function that returns a value. The failure is recorded,
        // and the 0 returned below keeps the read inside the table while the test goes on.
        EXPECT_LE(at + 4, size);
        return at + 4 > size ? 0
                             : static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
                                   static_cast<uint32_t>(bytes[at + 2]) << 16 |
                                   static_cast<uint32_t>(bytes[at + 3]) << 24;
    }
    uint32_t Locales() const { return Word(4); }
    uint32_t Ids() const { return Word(8); }
    uint32_t Id(uint32_t i) const { return Word(12 + 4 * i); }
    // With 39 ids the directory starts at 12 + 4 * 39 = 168, with 97 ids at 12 + 4 * 97 = 400.
    size_t DirectoryAt() const { return 12 + 4 * size_t{Ids()}; }
    std::string Tag(uint32_t i) const {
        // The four letters are followed directly by the block offset, not by a NUL, so the length
        // has to be given.
        return std::string(reinterpret_cast<const char*>(bytes) + DirectoryAt() + 8 * i, 4);
    }
    // The second half of the directory entry. Locales may hold the same offset and so share one
    // block.
    uint32_t Block(uint32_t i) const { return Word(DirectoryAt() + 8 * i + 4); }
    // Searches from the front, as the directory has few entries. A tag that is not there fails the
    // test and gives 0, which is the start of the table and not a block.
    uint32_t BlockOf(const std::string& tag) const {
        for (uint32_t i = 0; i < Locales(); ++i) {
            if (Tag(i) == tag)
                return Block(i);
        }
        ADD_FAILURE() << "no locale " << tag;
        return 0;
    }
    // The text at position `i` of a block; it must end inside the table.
    std::string Text(uint32_t block, uint32_t i) const {
        // Two steps: the word for position `i` inside the block, then the block's own offset added
        // to it. The sum is made in size_t so that a bad offset cannot wrap around to a small one.
        size_t at = block + size_t{Word(block + 4 * size_t{i})};
        // Testing `at` first keeps `size - at` from wrapping. The search for the NUL ends with the
        // table, so an unterminated last text is reported instead of being read past the end.
        const void* end = at < size ? std::memchr(bytes + at, '\0', size - at) : nullptr;
        EXPECT_NE(end, nullptr) << "text " << i << " of the block at " << block << " runs off the table";
        return end == nullptr ? "" : std::string(reinterpret_cast<const char*>(bytes) + at);
    }
};

TEST(ErrorTables, CompiledTablesHaveTheLayoutIdsAndTextsTheScreensExpect) {
    struct Case {
        const char* name;
        TableView table;
        std::vector<uint32_t> ids;
        // Where the directory ends and the texts begin. It follows from the number of ids, so
        // adding an id to a table moves it by 4.
        uint32_t firstBlock;
        // May cover fewer ids than the table has: the bootstrapper's list names each of its 39,
        // the Agent's only a selection.
        std::vector<std::pair<uint32_t, const char*>> enUS;
    } cases[] = {
        {"BTS",
         {Bootstrapper::internal::kBootstrapperErrorTable,
          Bootstrapper::internal::kBootstrapperErrorTableSize},
         std::vector<uint32_t>(std::begin(kBootstrapperIds), std::end(kBootstrapperIds)),
         296,
         std::vector<std::pair<uint32_t, const char*>>(std::begin(kBootstrapperTexts),
                                                       std::end(kBootstrapperTexts))},
        {"AGT",
         {Bootstrapper::internal::kAgentErrorTable, Bootstrapper::internal::kAgentErrorTableSize},
         std::vector<uint32_t>(std::begin(kAgentIds), std::end(kAgentIds)),
         528,
         std::vector<std::pair<uint32_t, const char*>>(std::begin(kAgentTexts), std::end(kAgentTexts))},
    };
    // Guards the expectations themselves: an entry lost from the lists above would otherwise only
    // weaken the comparisons or show up as a confusing mismatch.
    ASSERT_EQ(cases[0].ids.size(), 39u);
    ASSERT_EQ(cases[0].enUS.size(), 39u);
    ASSERT_EQ(cases[1].ids.size(), 97u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TableView& t = c.table;
        // The three header fields take 12 bytes; nothing below is worth reading without them.
        ASSERT_GT(t.size, 12u);
        EXPECT_EQ(std::memcmp(t.bytes, c.name, 4), 0);  // three letters and the NUL
        EXPECT_EQ(t.Locales(), 16u);
        // Stops the test on a mismatch, because the directory and each block are located through
        // this count.
        ASSERT_EQ(t.Ids(), c.ids.size());
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < t.Ids(); ++i)
            ids.push_back(t.Id(i));
        EXPECT_EQ(ids, c.ids);
        // The loops below run to a fixed 16, so here a wrong count has to end the test and not
        // just be noted.
        ASSERT_EQ(t.Locales(), 16u);
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(t.Tag(i), kDirectory[i]);
        // The blocks start right behind the 16 directory entries: 168 + 128 = 296 for the
        // bootstrapper, 400 + 128 = 528 for the Agent.
        EXPECT_EQ(t.DirectoryAt() + 8 * 16, c.firstBlock);
        EXPECT_EQ(t.Block(0), c.firstBlock);
        // Equal offsets mean one shared block, not two blocks with equal texts. British English
        // has no texts of its own, and neither has European Portuguese below.
        EXPECT_EQ(t.BlockOf("enGB"), t.BlockOf("enUS"));
        EXPECT_EQ(t.BlockOf("ptPT"), t.BlockOf("ptBR"));
        // Every locale has a text for every id.
        for (uint32_t l = 0; l < 16; ++l) {
            // Calling Text also checks that each string ends inside the table, so this loop covers
            // the bounds of the whole text area, including ids with no expected wording here.
            for (uint32_t i = 0; i < t.Ids(); ++i)
                EXPECT_FALSE(t.Text(t.Block(l), i).empty()) << t.Tag(l) << " id " << t.Id(i);
        }
        const uint32_t enUS = t.BlockOf("enUS");
        for (const auto& [id, text] : c.enUS) {
            // The position in `c.ids` can stand for the position in the block because the ids of
            // the table were compared with this list above.
            auto at = std::find(c.ids.begin(), c.ids.end(), id);
            // Ends the test before `at` is used as a position, which would lie one past the last
            // id.
            ASSERT_NE(at, c.ids.end()) << id;
            // Compares contents, since one side is a std::string. The expected texts are raw
            // literals, so the "\n" in a text such as 2511 is a backslash and an "n" in the table
            // too, not a line break.
            EXPECT_EQ(t.Text(enUS, static_cast<uint32_t>(at - c.ids.begin())), text) << "id " << id;
        }
    }
}

// Covers the parts that work on plain strings and need no catalogue: building the code text and
// filling placeholders.
TEST(ErrorCodes, CodeTextsAndPlaceholdersFollowTheirFormat) {
    struct CodeCase {
        const char* component;
        int code;
        const char* text;
    } codes[] = {
        {"BTS", 12, "QXRZNTBTS0000000C"},         {"AGT", 2602, "QXRZNTAGT00000A2A"},
        {"AGT", 2300, "QXRZNTAGT000008FC"},       {"BTS", -1, "QXRZNTBTSFFFFFFFF"},
        {"BTS", 0x7FFFFFFF, "QXRZNTBTS7FFFFFFF"},
    };
    for (const CodeCase& c : codes) {
        // The number is written as eight upper-case hex digits with leading zeros: 2602 is 0xA2A
        // and gives 00000A2A. A negative code shows its 32-bit pattern, so -1 gives FFFFFFFF.
        EXPECT_EQ(Bootstrapper::FormatErrorCodeString(c.component, c.code), c.text);
        // Six leading characters, three for the component and eight digits make 17 for any code,
        // which is what callers can size a buffer by.
        EXPECT_EQ(Bootstrapper::FormatErrorCodeString(c.component, c.code).size(), 17u);
    }
    // The two short forms differ only in the component they put in: BTS for the bootstrapper, AGT
    // for the Agent.
    EXPECT_EQ(Bootstrapper::GetErrorCodeString(12), "QXRZNTBTS0000000C");
    EXPECT_EQ(Bootstrapper::GetAgentErrorCodeString(2300), "QXRZNTAGT000008FC");
    std::ostringstream printed;
    // Both printers return the stream. The inner call is an argument of the outer one, so its code
    // and the blank are written first.
    Bootstrapper::PrintAgentErrorCode(Bootstrapper::PrintErrorCode(printed, 12) << " ", 2602);
    EXPECT_EQ(printed.str(), "QXRZNTBTS0000000C QXRZNTAGT00000A2A");

    // 17 characters and the closing NUL.
    char buffer[18];
    // A known filling shows whether the refused call below has touched the buffer.
    std::memset(buffer, 'x', sizeof buffer);
    // One byte short: the text would fit but not its NUL, and the call refuses instead of cutting
    // the text.
    EXPECT_FALSE(FormatErrorCode("ZNT", "BTS", 12, buffer, 17));
    EXPECT_EQ(buffer[0], 'x');  // nothing written
    EXPECT_TRUE(FormatErrorCode("ZNT", "BTS", 12, buffer, 18));
    EXPECT_STREQ(buffer, "QXRZNTBTS0000000C");

    // Placeholders are filled one detail after the other over the whole text. A value is not
    // searched again for its own name, so "{a}" with a = "{a}{a}" stops at "{a}{a}". A later
    // detail does search it: a = "{b}" turns the text into "{b}", and b = "B" then makes it "B".
    // Anything that does not match exactly, closing brace included, stays as it is.
    struct FillCase {
        const char* what;
        std::string text;
        ErrorDetails details;
        std::string filled;
    } fills[] = {
        {"a plain placeholder",
         "Please insert the disc labeled {error_message}.",
         {{"error_message", "Disc 2"}},
         "Please insert the disc labeled Disc 2."},
        {"the same placeholder twice",
         "We can't patch {game_name} with Zentrove. Please log in to {game_name} to update it.",
         {{"game_name", "Emberwild"}},
         "We can't patch Emberwild with Zentrove. Please log in to Emberwild to update it."},
        {"an unknown name stays", "Hello {who}, {other}.", {{"who", "you"}}, "Hello you, {other}."},
        {"names are case-sensitive", "{Name} {name}", {{"name", "x"}}, "{Name} x"},
        {"format suffixes are replaced whole",
         "{size:bytes} at {rate:bps}",
         {{"rate", "5 kB/s"}, {"size", "3 MB"}},
         "3 MB at 5 kB/s"},
        {"an unknown suffix or a longer name stays",
         "{size:kb} {sizes} {size:bytes",
         {{"size", "3"}},
         "{size:kb} {sizes} {size:bytes"},
        {"a placeholder cut off at the end", "text {size", {{"size", "3"}}, "text {size"},
        {"the value is not searched again", "{a}", {{"a", "{a}{a}"}}, "{a}{a}"},
        {"later details see earlier values", "{a}", {{"a", "{b}"}, {"b", "B"}}, "B"},
    };
    // Not const, because ReplacePlaceholders rewrites the text of the case in place.
    for (FillCase& c : fills) {
        SCOPED_TRACE(c.what);
        Bootstrapper::ReplacePlaceholders(c.text, c.details);
        EXPECT_EQ(c.text, c.filled);
    }
}

// The catalogue is program-wide: each test builds it and frees it again.
struct CatalogScope {
    // Without an argument the scope builds the catalogue from the program's own tables; tests
    // about switching pass a small fixture list instead.
    explicit CatalogScope(
        const Bootstrapper::ErrorCatalogEntry* entries = Bootstrapper::kErrorCatalogRegistrations) {
        Bootstrapper::InitErrorCatalog(entries);
    }
    ~CatalogScope() {
        Bootstrapper::FreeErrorCatalog();
        // The locale is program-wide as well, and a new catalogue starts in it. Left at "frFR", it
        // would make later tests read French texts.
        Bootstrapper::Localization::Get().SetLocale("enUS");
    }
};

TEST(ErrorCatalog, LocaleSwitchKeepsTheLastLocaleTheTablesHave) {
    // Only a pointer to the entries is handed over, so the null pair has to mark the end of the
    // list.
    const Bootstrapper::ErrorCatalogEntry fixture[] = {{"BTS", kFixtureErrorTable}, {nullptr, nullptr}};
    {
        CatalogScope scope(fixture);
        EXPECT_EQ(Bootstrapper::GetErrorText(12, {}), "Disk full.");
        Bootstrapper::SetErrorCatalogLocale("frFR");
        EXPECT_EQ(Bootstrapper::GetErrorText(12, {}), "Disque plein.");
        // No table has this locale. The switch is ignored and does not fall back to enUS, as the
        // next check shows.
        Bootstrapper::SetErrorCatalogLocale("xxXX");
        EXPECT_EQ(Bootstrapper::GetErrorText(12, {}), "Disque plein.");
        // A text frFR lacks is the compiler's enUS copy, in the French block.
        EXPECT_EQ(Bootstrapper::GetErrorText(4000, {}), "English only.");
        // The answer for a code without a text of its own follows the switched locale too, with
        // the number filled in.
        EXPECT_EQ(Bootstrapper::GetErrorText(77, {}), "Cassé : 77");
        // Works although British English has no texts of its own, because its entry leads to the
        // enUS block.
        Bootstrapper::SetErrorCatalogLocale("enGB");
        EXPECT_EQ(Bootstrapper::GetErrorText(12, {}), "Disk full.");
    }
    // The catalogue starts in the localisation's locale when the table has it.
    Bootstrapper::Localization::Get().SetLocale("frFR");
    {
        CatalogScope scope(fixture);
        EXPECT_EQ(Bootstrapper::GetErrorText(12, {}), "Disque plein.");
    }
    // Has to be set again, as the end of the previous scope put the locale back to enUS. The
    // fixture has no jaJP, so this catalogue starts with the enUS texts.
    Bootstrapper::Localization::Get().SetLocale("jaJP");
    {
        CatalogScope scope(fixture);
        EXPECT_EQ(Bootstrapper::GetErrorText(12, {}), "Disk full.");
    }
}

TEST(ErrorCatalog, TableFindsLocalesByTheirFirstFourBytes) {
    LocalizedStringTable table;
    table.Init(kFixtureErrorTable);
    EXPECT_EQ(table.GetData(), kFixtureErrorTable);
    // A null locale stands for the current one, which is enUS right after Init.
    EXPECT_STREQ(table.GetString(12, nullptr), "Disk full.");
    // FindLocale returns a pointer into the table, so equality here means the very same block. The
    // fifth character is not looked at.
    EXPECT_EQ(table.FindLocale("enUSx"), table.FindLocale("enUS"));
    EXPECT_EQ(table.FindLocale("enGB"), table.FindLocale("enUS"));
    EXPECT_NE(table.FindLocale("frFR"), table.FindLocale("enUS"));
    // A shorter tag cannot match: the fourth byte of "enU" is its NUL, not the "S" of the table.
    // The empty and the null tag below give null as well.
    EXPECT_EQ(table.FindLocale("enU"), nullptr);
    EXPECT_EQ(table.FindLocale(""), nullptr);
    EXPECT_EQ(table.FindLocale(nullptr), nullptr);
    // Naming a locale applies to this call alone. The check after the failed switch below still
    // reads the enUS text.
    EXPECT_STREQ(table.GetString(12, "frFR"), "Disque plein.");
    // With a locale named, there is no fallback: an absent one gives null, just as an absent id
    // does below.
    EXPECT_EQ(table.GetString(12, "deDE"), nullptr);
    EXPECT_EQ(table.GetString(13, nullptr), nullptr);
    // A failed switch reports false and leaves the current locale in place.
    EXPECT_FALSE(table.SetLocale("deDE"));
    EXPECT_STREQ(table.GetString(12, nullptr), "Disk full.");
    // Switching uses the same four-byte match as FindLocale, so the extra letter does no harm.
    EXPECT_TRUE(table.SetLocale("frFRx"));
    EXPECT_STREQ(table.GetString(12, nullptr), "Disque plein.");
}

TEST(ErrorCatalog, TextsOfTheRealTablesFillTheirDetailsAndNameUnknownCodes) {
    // Uses the program's own tables, so a change of wording there must be repeated here.
    CatalogScope scope;
    EXPECT_EQ(Bootstrapper::GetErrorText(12, {}),
              "Your hard drive is full! Please clear some space and try again.");
    EXPECT_EQ(Bootstrapper::GetErrorText(15, {{"directory", "/opt/z"}}),
              "Something went wrong while trying to create a directory (\"/opt/z\"). Please ensure you have "
              "permission to create the directory and try again.");
    EXPECT_EQ(Bootstrapper::GetAgentErrorText(802, {{"error_message", "Disc 2"}}),
              "Please insert the disc labeled Disc 2.");
    EXPECT_EQ(Bootstrapper::GetAgentErrorText(2426, {{"game_name", "Emberwild"}}),
              "We can't patch Emberwild with Zentrove. Please log in to Emberwild to update it.");
    // Codes the tables lack say their number in the text of 1001.
    EXPECT_EQ(Bootstrapper::GetErrorText(33, {{"x", "y"}}),
              "Whoops! Looks like something broke. Error Code: 33");
    // Text 1001 is in the bootstrapper's table and not among the Agent's ids, so unknown Agent
    // codes depend on the bootstrapper's table too. The number comes from the code itself: an
    // "error_code" passed in by the caller has no effect.
    EXPECT_EQ(Bootstrapper::GetAgentErrorText(4242, {{"error_code", "not used"}}),
              "Whoops! Looks like something broke. Error Code: 4242");
    // One call switches the catalogue, after which the known text and the one for unknown codes
    // are both French.
    Bootstrapper::SetErrorCatalogLocale("frFR");
    EXPECT_EQ(Bootstrapper::GetErrorText(12, {}),
              "Votre disque dur est plein ! Veuillez libérer de l'espace et réessayer.");
    EXPECT_EQ(Bootstrapper::GetErrorText(33, {}),
              "Oups ! On dirait que quelque chose s'est cassé. Code d'erreur : 33");
}

TEST(ErrorCatalog, TextsAreEmptyBeforeTheCatalogIsBuiltAndAfterItIsFreed) {
    // Holds only while no other test leaves a catalogue behind, which is why the tests that build
    // one do so through CatalogScope.
    EXPECT_EQ(Bootstrapper::GetErrorText(12, {}), "");
    EXPECT_EQ(Bootstrapper::GetAgentErrorText(2602, {}), "");
    { CatalogScope scope; }
    EXPECT_EQ(Bootstrapper::GetErrorText(12, {}), "");
    // The stand-by text for unknown codes is itself a catalogue text, so without tables this is
    // empty as well and does not name the number.
    EXPECT_EQ(Bootstrapper::GetAgentErrorText(4242, {}), "");
    Bootstrapper::SetErrorCatalogLocale("frFR");  // no tables: nothing to switch
    // Code texts are computed from the number and need no table, so an error can still be named
    // when no message is available.
    EXPECT_EQ(Bootstrapper::GetErrorCodeString(12), "QXRZNTBTS0000000C");
}

TEST(Exceptions, PrinterWritesTheCodeTextAndDetailsWithoutClosingParenthesis) {
    // Details are printed in the order of their names, whatever order they were given in: b before
    // a goes in, a before b comes out.
    EXPECT_EQ(Bootstrapper::ExceptionText(BootstrapperException(12, {{"b", "2"}, {"a", "1"}})),
              "BootstrapperException(code=QXRZNTBTS0000000C, details={a=1,b=2}");
    // With no details the braces are still written, just empty.
    EXPECT_EQ(Bootstrapper::ExceptionText(Bootstrapper::AgentException(2602, {})),
              "AgentException(code=QXRZNTAGT00000A2A, details={}");
    // A code of 1000 without an Agent code is printed as the bootstrapper's.
    EXPECT_EQ(Bootstrapper::ExceptionText(BootstrapperException(1000, {})),
              "BootstrapperException(code=QXRZNTBTS000003E8, details={}");

    // Thrown on, an Agent error is a plain copy of all four fields.
    try {
        Bootstrapper::ThrowCopy(Bootstrapper::AgentException(805, {{"error_message", "Games"}}));
    } catch (const Bootstrapper::AgentException&) {
        ADD_FAILURE() << "the copy kept its derived type";
    } catch (const BootstrapperException& e) {
        // An Agent error carries 1000 as its general code, and the Agent's own number, here 805,
        // travels in a separate field.
        EXPECT_EQ(e.code(), 1000);
        EXPECT_EQ(e.agentCode(), 805);
        EXPECT_EQ(Bootstrapper::GetAgentCode(e), 805);
        EXPECT_EQ(e.details(), (ErrorDetails{{"error_message", "Games"}}));
        // The caught object is a plain BootstrapperException, yet it prints as an Agent error: the
        // printer goes by the Agent code, not by the type of the object. 805 is 0x325.
        EXPECT_EQ(Bootstrapper::ExceptionText(e),
                  "AgentException(code=QXRZNTAGT00000325, details={error_message=Games}");
    }
    try {
        Bootstrapper::ThrowCopy(Bootstrapper::NativeException(16, {}));
    } catch (const BootstrapperException& e) {
        // The native mark survives the copy, and the Agent code stays 0 for an error that did not
        // come from the Agent.
        EXPECT_TRUE(e.native());
        EXPECT_EQ(Bootstrapper::GetAgentCode(e), 0);
    }
}

TEST(ErrorHelp, HelpAddressIsOnTheHelpHostSetting) {
    struct Case {
        const char* host;  // null: unset
        const char* url;
    } cases[] = {
        {"help.test:8080", "http://help.test:8080/App/frFR/setup/error/QXRZNTBTS0000000C"},
        {nullptr, "http://help.zentrove.net/App/frFR/setup/error/QXRZNTBTS0000000C"},
        {"odd%shost", "http://odd%shost/App/frFR/setup/error/QXRZNTBTS0000000C"},
    };
    for (const Case& c : cases) {
        // The variable belongs to the whole process. The last argument of setenv makes it replace
        // the value left by an earlier case.
        if (c.host != nullptr)
            setenv("ZENTROVE_HELP_HOST", c.host, 1);
        else
            unsetenv("ZENTROVE_HELP_HOST");
        EXPECT_EQ(Bootstrapper::GetErrorHelpUrl("frFR", "QXRZNTBTS0000000C"), c.url);
    }
    // Leaves the setting unset, so tests that run later in this process get the default host.
    unsetenv("ZENTROVE_HELP_HOST");
}

}  // namespace
}  // namespace zn::test
