/*
 * Runs argument lists through the command line parsers and checks the result from several sides:
 * the typed option values, the names of the options present, the arguments kept as unknown, the
 * list Format writes back and the warnings logged on the way. A table of cases drives the
 * installer's parser from raw process arguments, then copies the parser and changes the copy to
 * show that the original does not follow. Shorter tests hand Parse ready-made lists, cover the
 * client's option set and trim the ends of paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bootstrapper/CommandLine.h"
#include "core/log/Log.h"

namespace Bootstrapper {
namespace {

// Collects the warning lines of the log while it lives.
class WarningSink : public zntv::log::Sink {
  public:
    // The log is given this object's own address, so the sink must stay where it was built and be
    // removed before its memory goes. Pairing the two calls in constructor and destructor keeps
    // that true on every way out of a scope.
    WarningSink() { zntv::log::AddSink(this); }
    ~WarningSink() override { zntv::log::RemoveSink(this); }
    void Write(const zntv::log::Entry& entry) override {
        if (entry.level == zntv::log::kLevelWarning)
            lines.push_back(entry.message);
    }
    std::vector<std::string> lines;
};

// The set gives up the order of the options; the comparison with the output of Format covers that
// instead.
std::set<std::string> PresentNames(const CommandLine& line) {
    std::set<std::string> names;
    for (const auto& [name, formatter] : line.presentOptions())
        names.insert(name);
    return names;
}

TEST(InstallerCommandLine, ParsesCopiesAndFormatsBackAsGiven) {
    using Check = std::function<bool(const InstallerOptions&)>;
    struct Case {
        std::vector<std::string> argv;  // as the process got them, program first
        // Also checks what a rejected value leaves behind: after "abc" transport is still 2, and
        // 4294967296, which is 2^32 and one too many for 32 bits, leaves crashdelay at 0.
        Check values;
        std::set<std::string> present;
        std::vector<std::string> unknown;
        std::vector<std::string> formatted;
        std::vector<std::string> warnings;
    } cases[] = {
        {{"prog", "--elevated --mode=setup --cmdver=1"},
         [](const InstallerOptions& o) { return o.elevated && o.mode == "setup" && o.cmdver == 1; },
         {"cmdver", "elevated", "mode"},
         {},
         {"--cmdver=1", "--elevated", "--mode=setup"},
         {}},
        // A packed value holding "--" is cut there; "-- " separators drop out.
        {{"prog", "--elevated -- --metadata=a--b"},
         [](const InstallerOptions& o) { return o.elevated && o.metadata == "a"; },
         {"elevated", "metadata"},
         {"--b"},
         {"--elevated", "--metadata=a", "--b"},
         {}},
        {{"prog", "--transport=+3"},
         [](const InstallerOptions& o) { return o.transport == 3; },
         {"transport"},
         {},
         {"--transport=3"},
         {}},
        {{"prog", "--transport=abc", "--crashdelay=4294967296"},
         [](const InstallerOptions& o) { return o.transport == 2 && o.crashdelay == 0; },
         {},
         {},
         {},
         {"Failed to parse command line argument \"transport\" with value \"abc\"",
          "Failed to parse command line argument \"crashdelay\" with value \"4294967296\""}},
        {{"prog", "--elevated=1", "--selectlang"},
         [](const InstallerOptions& o) { return !o.elevated && o.selectlang; },
         {"selectlang"},
         {},
         {"--selectlang"},
         {"Failed to parse command line argument \"elevated\" with value \"1\""}},
        {{"prog", "--LANG=enUS", "-x"},
         [](const InstallerOptions& o) { return o.lang.empty(); },
         {},
         {"--LANG=enUS", "-x"},
         {"--LANG=enUS", "-x"},
         {}},
        // "lang" and "locale" share one value; the later one wins and both are written.
        {{"prog", "--lang=enUS", "--locale=deDE"},
         [](const InstallerOptions& o) { return o.lang == "deDE"; },
         {"lang", "locale"},
         {},
         {"--lang=deDE", "--locale=deDE"},
         {}},
        {{"prog", "--lang"},
         [](const InstallerOptions& o) { return o.lang.empty(); },
         {},
         {},
         {},
         {"Failed to parse command line argument \"lang\" with value \"\""}},
        // Blanks and double quotes around the name and the value are trimmed.
        {{"prog", " --lang = \"enUS\" ", "--region=\"EU\""},
         [](const InstallerOptions& o) { return o.lang == "enUS" && o.region == "EU"; },
         {"lang", "region"},
         {},
         {"--lang=enUS", "--region=EU"},
         {}},
        // Present options come in byte order of their names, unknown ones after, as they came.
        {{"prog", "--zzz=1", "--session=abc", "--cmdver=-2", "", "--error=15"},
         [](const InstallerOptions& o) { return o.session == "abc" && o.cmdver == -2 && o.error == 15; },
         {"cmdver", "error", "session"},
         {"--zzz=1", ""},
         {"--cmdver=-2", "--error=15", "--session=abc", "--zzz=1", ""},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "");
        InstallerCommandLine line;
        // Built before Parse so that it hears its warnings, and anew for each case so that none
        // carry over.
        WarningSink warnings;
        // Together these two calls drop the program name and break up packed arguments:
        // "--elevated --mode=setup --cmdver=1" arrives as one string and ends as three options.
        line.Parse(CommandLine::CollectArguments(c.argv));
        EXPECT_TRUE(c.values(line.options()));
        EXPECT_EQ(PresentNames(line), c.present);
        EXPECT_EQ(line.unknownArguments(), c.unknown);
        // Format writes from the parsed values, not from the given text, so "--transport=+3" comes
        // back as "--transport=3".
        EXPECT_EQ(line.Format(), c.formatted);
        EXPECT_EQ(warnings.lines, c.warnings);

        // A copy formats the same, and setting options on it leaves the original alone.
        InstallerCommandLine copy(line);
        EXPECT_EQ(copy.Format(), c.formatted);
        // The option members belong to the copy. If they still referred to the values of the
        // original, the checks on `line` below would fail.
        copy.SetOption(copy.modeOption, "launcher");
        copy.SetOption(copy.cmdverOption, 7);
        copy.SetOption(copy.elevatedOption, true);
        EXPECT_EQ(line.Format(), c.formatted);
        EXPECT_TRUE(c.values(line.options()));
        EXPECT_EQ(copy.options().mode, "launcher");
        std::vector<std::string> copied = copy.Format();
        // Index 0 holds because "cmdver" sorts before every other option name used in the cases. A
        // new case with an earlier name present would need a search here, as for the two options
        // below.
        EXPECT_EQ(copied[0], "--cmdver=7");
        EXPECT_NE(std::find(copied.begin(), copied.end(), "--mode=launcher"), copied.end());
        EXPECT_NE(std::find(copied.begin(), copied.end(), "--elevated"), copied.end());
    }
}

TEST(InstallerCommandLine, NothingGivenFormatsOnlyTheUnknownArgumentsUntilAnOptionIsSet) {
    InstallerCommandLine line;
    // Parse takes the list without a program name, so "-psx" is already an argument. Neither entry
    // starts with "--", and both are kept as unknown.
    line.Parse({"-psx", "plain"});
    EXPECT_EQ(line.Format(), (std::vector<std::string>{"-psx", "plain"}));
    line.SetOption(line.cmdverOption, 1);
    EXPECT_EQ(line.Format(), (std::vector<std::string>{"--cmdver=1", "-psx", "plain"}));
}

TEST(AppCommandLine, KnowsTheClientOptionsWithTheirMinusSigns) {
    AppCommandLine line;
    EXPECT_EQ(line.knownOptions().size(), 14u);
    // "--lang" is an installer option that this parser does not know, so it ends up behind the
    // four known ones.
    line.Parse({"--detected-country=DE", "--install", "--game=zntv", "--setlanguage=deDE", "--lang=x"});
    EXPECT_EQ(line.options().detectedCountry, "DE");
    EXPECT_TRUE(line.options().install);
    EXPECT_EQ(line.Format(), (std::vector<std::string>{"--detected-country=DE", "--game=zntv", "--install",
                                                       "--setlanguage=deDE", "--lang=x"}));
    AppCommandLine copy(line);
    copy.SetOption(copy.setregionOption, "EU");
    // Four present options and one unknown argument make 5; the region set on the copy makes 6
    // there only.
    EXPECT_EQ(line.Format().size(), 5u);
    EXPECT_EQ(copy.Format().size(), 6u);
}

TEST(CommandLineText, TrailingSeparatorsAreTrimmed) {
    struct Case {
        std::string in, out;
    } cases[] = {{"C:\\Games\\ \t\\", "C:\\Games"}, {"/a/b", "/a/b"}, {" \\\t", ""}, {"", ""}};
    // Taken by value because the trimming edits the string in place. In the first case the run of
    // backslash, blank, tab and backslash goes, while the backslash after "C:" stays because "s"
    // stops the trimming.
    for (Case c : cases) {
        TrimTrailingSeparators(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

}  // namespace
}  // namespace Bootstrapper
