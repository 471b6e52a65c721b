// The versioned copies beside a bundle: which folders count, per channel, and
// when the search widens to every channel.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootstrapper/AppBundleFinder.h"
#include "tools/testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

// A folder entry beside Agent.app: "Agent.100/" is a folder holding
// Agent.app, "Agent.200/-" a folder without it, "Agent.300" a plain file.
void MakeEntry(const zn::test::TempDir& dir, const std::string& entry) {
    // The suffix picks the kind of entry and is cut off before use: "Agent.200/-" loses two
    // characters and "Agent.100/" one. A name with neither suffix is written as an empty file.
    if (entry.back() == '-') {
        ASSERT_EQ(mkdir((dir / entry.substr(0, entry.size() - 2)).c_str(), 0755), 0) << entry;
    } else if (entry.back() == '/') {
        const std::string folder = dir / entry.substr(0, entry.size() - 1);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << entry;
        ASSERT_EQ(mkdir((folder + "/Agent.app").c_str(), 0755), 0) << entry;
    } else {
        ASSERT_TRUE(zn::test::WriteFile(dir / entry, "")) << entry;
    }
}

// Each case gets its own folder, so no entry leaks into the next. The rows show the mask as bits:
// 1 for plain builds, 2 for beta, 4 for ptr, -1 for every channel. The highest build within the
// mask wins. When the mask matches nothing, as with mask 1 and a lone Agent.beta.120, the search
// widens and yields 120.
TEST(AppBundleFinder, TheBestBuildOfTheChannelsAskedForWidensWhenNoneMatches) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        int mask;
        // -1 stands for no match, while 0 is a real result: "Agent.beta." has an empty number and
        // still counts as found.
        int version;
        const char* folder;  // of the best match
    } cases[] = {
        {"plain only", {"Agent.100/", "Agent.beta.120/"}, 1, 100, "Agent.100"},
        {"beta only", {"Agent.100/", "Agent.beta.120/"}, 2, 120, "Agent.beta.120"},
        {"plain and beta", {"Agent.100/", "Agent.beta.120/"}, 3, 120, "Agent.beta.120"},
        {"mask 0 counts as plain", {"Agent.100/", "Agent.beta.120/"}, 0, 100, "Agent.100"},
        {"ptr", {"Agent.100/", "Agent.ptr.130/", "Agent.beta.120/"}, 4, 130, "Agent.ptr.130"},
        {"every channel", {"Agent.100/", "Agent.ptr.130/", "Agent.beta.120/"}, -1, 130, "Agent.ptr.130"},
        {"no plain build widens to beta", {"Agent.beta.120/"}, 1, 120, "Agent.beta.120"},
        {"without a bundle, or a plain file, no build",
         {"Agent.100/", "Agent.200/-", "Agent.300"},
         1,
         100,
         "Agent.100"},
        {"a lower-case folder is taken", {"Agent.100/", "agent.150/"}, 1, 150, "agent.150"},
        {"an empty number reads 0", {"Agent.beta./"}, 2, 0, "Agent.beta."},
        {"an unknown channel is no channel", {"Agent.alpha.160/"}, 1, 160, "Agent.alpha.160"},
        {"letters after the number are no build", {"Agent.100x/", "Other.200/"}, 1, -1, nullptr},
        {"nothing but the bundle", {}, 3, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zn::test::TempDir dir;
        ASSERT_EQ(mkdir((dir / "Agent.app").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "Agent.app/Agent.app").c_str(), 0755), 0);  // never counts: no build
        for (const std::string& e : c.entries)
            MakeEntry(dir, e);
        AppBundleFinder* finder = AppBundleFinder::Create(c.mask);
        // Read before Find, because a search that widens leaves the finder with mask -1 instead of
        // the one it was created with.
        EXPECT_EQ(finder->GetChannelMask(), c.mask == 0 ? 1 : c.mask);
        finder->Find((dir / "Agent.app").c_str());
        EXPECT_EQ(finder->GetVersion(), c.version);
        EXPECT_EQ(finder->HasResult(), c.version >= 0);
        // `/` binds tighter than `+`, so this is the folder's path with "/Agent.app" added. A null
        // folder means no match, where the path must be empty.
        EXPECT_EQ(finder->GetPath(), c.folder ? dir / c.folder + "/Agent.app" : "");
        AppBundleFinder::Destroy(finder);
    }
}

// One finder serves both searches, so their order matters: the null path must leave mask 1 alone,
// and the missing folder then widens it to -1, which would hide what the first call did.
TEST(AppBundleFinder, AMissingFolderOrNoPathFindsNothing) {
    zn::test::TempDir dir;
    AppBundleFinder* finder = AppBundleFinder::Create(1);
    finder->Find(nullptr);
    EXPECT_EQ(finder->GetVersion(), -1);
    EXPECT_EQ(finder->GetChannelMask(), 1);  // nothing searched, nothing widened
    finder->Find((dir / "missing/Agent.app").c_str());
    EXPECT_EQ(finder->GetVersion(), -1);
    EXPECT_EQ(finder->GetChannelMask(), -1);
    AppBundleFinder::Destroy(finder);
}

}  // namespace
}  // namespace Bootstrapper
