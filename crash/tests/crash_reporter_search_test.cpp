// Where the reporter is looked for, and which places a root process refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash/tests/CrashBundle.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using zn::test::ChildStatus;
using zn::test::CrashBundle;

// Gives one entry for each "reporter=" in the child's output, so an empty entry means a search
// that found nothing, while an empty vector means no search was printed. A last line without a
// newline is taken to the end of the text; `at` then becomes npos and the loop ends.
std::vector<std::string> Found(const std::string& out) {
    std::vector<std::string> paths;
    size_t at = 0;
    while ((at = out.find("reporter=", at)) != std::string::npos) {
        size_t end = out.find('\n', at);
        paths.push_back(out.substr(at + 9, end - at - 9));
        at = end;
    }
    return paths;
}

TEST(ReporterSearch, FirstPlaceThatHoldsTheReporterWins) {
    struct Case {
        const char* what;
        std::vector<std::string> places;  // relative to the test folder; "@" is the bundle's MacOS folder
        std::vector<std::string> files;   // "Corvanth Error.app" as a plain file there
        std::string given;                // the directory argument, relative
        std::string second;               // a second search's argument, relative ("" = none)
        // One entry per search, in the order they run; "" stands for a search without a result.
        std::vector<std::string> expected;
    } cases[] = {
        {"inside and beside: inside", {"@", "."}, {}, "nowhere", "", {"@"}},
        {"a given folder with a trailing separator", {"agent"}, {}, "agent/", "", {"agent"}},
        {"a plain file inside is skipped", {"."}, {"@"}, "nowhere", "", {"."}},
        {"a later search that finds nothing keeps the first",
         {"agent"},
         {},
         "agent",
         "nowhere",
         {"agent", "agent"}},
        {"nowhere", {}, {}, "nowhere", "", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashBundle b;
        // "@" and "." are matched whole; other names go below the test folder, so "agent" becomes
        // folder() + "/agent".
        auto place = [&](const std::string& p) {
            return p == "@" ? b.bundle() + "/Contents/MacOS" : p == "." ? b.folder() : b.folder() + "/" + p;
        };
        for (const std::string& p : c.places)
            b.PlaceReporter(place(p));
        // The file bears the reporter's own name, so a check for mere existence would stop here
        // instead of going on to the folder beside the bundle.
        for (const std::string& p : c.files)
            ASSERT_TRUE(zn::test::WriteFile(place(p) + "/Corvanth Error.app", "not a bundle"));
        // The argument keeps its trailing separator: "agent/" is passed as written, yet the
        // expected path has a single slash before the reporter's name.
        std::vector<std::string> args{c.second.empty() ? "search" : "search-twice",
                                      b.folder() + "/" + c.given};
        if (!c.second.empty())
            args.push_back(b.folder() + "/" + c.second);
        std::string out;
        ChildStatus status = b.Run(args, true, &out);
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
        std::vector<std::string> expected;
        // The empty name has to stay empty; put through place() it would turn into a path below
        // the test folder.
        for (const std::string& e : c.expected)
            expected.push_back(e.empty() ? "" : place(e) + "/Corvanth Error.app");
        EXPECT_EQ(Found(out), expected);
    }
}

// Each row runs the child twice, once to print what the search chose and once to crash, so that
// the choice and its effect on a crash are checked together.
TEST(ReporterSearch, RootUsesOnlyAReporterNoOtherUserCouldHavePlanted) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the root rules need a root test run";
    struct Case {
        const char* what;
        std::string place;   // "@": inside the bundle; "family/...": under the family folder; else relative
        bool groupWritable;  // the reporter's folder is made group-writable
        bool used;
    } cases[] = {
        {"inside the bundle", "@", false, true},
        {"in the family folder's Agent folder", "family/Agent", false, true},
        {"beside the bundle", ".", false, false},
        {"a given folder outside the family folder", "agent", false, false},
        {"in the family folder below a group-writable folder", "family/Agent", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashBundle b;
        // substr(6) leaves the slash in place: "family/Agent" gives familyFolder() + "/Agent".
        std::string folder = c.place == "@"                     ? b.bundle() + "/Contents/MacOS"
                             : c.place.rfind("family/", 0) == 0 ? b.familyFolder() + c.place.substr(6)
                             : c.place == "."                   ? b.folder()
                                                                : b.folder() + "/" + c.place;
        b.PlaceReporter(folder);
        // Comes after the reporter is placed, because chmod needs an existing folder. The mode is
        // set outright, as the umask does not apply to chmod.
        if (c.groupWritable)
            chmod(folder.c_str(), 0775);
        // The first two kinds of place must be found without help, so the argument names a folder
        // that holds no reporter. Otherwise the argument is the reporter's own folder, so a
        // refusal there comes from the root rules and not from a place that was not looked at.
        std::string given = c.place == "@" || c.place == "." ? b.folder() + "/nowhere" : folder;
        std::string out;
        ChildStatus status = b.Run({"search", given}, false, &out);
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
        // A refused reporter still gives one entry, an empty one.
        EXPECT_EQ(Found(out), std::vector<std::string>{c.used ? folder + "/Corvanth Error.app" : ""});
        // Without a usable reporter a crash takes its default course.
        ChildStatus crash = b.Run({"null-worker", given}, false);
        // Exit code 1 marks a crash that was reported; death by SIGSEGV marks one left to the
        // system's default action, with nothing recorded.
        if (c.used) {
            EXPECT_TRUE(crash.ExitedWith(1)) << crash.Describe();
            std::vector<std::string> lines = b.RecordLines(1);
            ASSERT_EQ(lines.size(), 1u);
            // The raw text is searched, so the two keys must stay adjacent, in this order and
            // without spaces.
            EXPECT_NE(lines[0].find("\"uid\":0,\"euid\":0"), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(crash.signaled && crash.signal == SIGSEGV) << crash.Describe();
            EXPECT_FALSE(zn::test::Exists(b.errors()));
        }
    }
}

// The counterpart of the "beside the bundle" row above: the same placement, which a root process
// refuses, is accepted here.
TEST(ReporterSearch, UnprivilegedRunUsesTheReporterBesideTheBundle) {
    CrashBundle b;
    b.PlaceReporter(b.folder());
    std::string out;
    ChildStatus status = b.Run({"search", b.folder() + "/nowhere"}, true, &out);
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    EXPECT_EQ(Found(out), std::vector<std::string>{b.folder() + "/Corvanth Error.app"});
}

}  // namespace
