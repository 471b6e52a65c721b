#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/log/Log.h"
#include "core/net/DownloadURL.h"
#include "tools/testsupport/BrowserStandIn.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::URL::test {
namespace {

using zn::test::BrowserStandIn;
using Calls = std::vector<std::vector<std::string>>;

// OpenInBrowser's answer in an unprivileged child (root opens nothing): a child
// dropped to 65534 when the test runs as root, else a plain one.
bool OpenUnprivileged(const char* url) {
    const zn::test::ChildStatus status =
        zn::test::RunInChild([url] { return OpenInBrowser(url) ? 1 : 0; }, geteuid() == 0);
    EXPECT_TRUE(status.ExitedWith(0) || status.ExitedWith(1)) << status.Describe();
    return status.ExitedWith(1);
}

TEST(OpenInBrowser, HandsTheURLTextAsTheOneArgument) {
    BrowserStandIn browser;
    EXPECT_TRUE(OpenUnprivileged("http://127.0.0.1:8080/a b?x=1&y=\"2\""));
    EXPECT_EQ(browser.Calls(), (Calls{{"http://127.0.0.1:8080/a b?x=1&y=\"2\""}}));
}

TEST(OpenInBrowser, FailsWhenTheOpenerFails) {
    BrowserStandIn browser;
    browser.ExitWith(4);
    EXPECT_FALSE(OpenUnprivileged("http://127.0.0.1/"));
    EXPECT_EQ(browser.Calls(), (Calls{{"http://127.0.0.1/"}}));
}

TEST(OpenInBrowser, RefusesTextThatIsNoURL) {
    BrowserStandIn browser;
    EXPECT_FALSE(OpenUnprivileged("no url at all"));
    EXPECT_FALSE(OpenUnprivileged(""));
    EXPECT_FALSE(OpenUnprivileged(nullptr));
    EXPECT_EQ(browser.Calls(), Calls{});
}

// The URL is the opener's one argument: a line break in it is refused.
TEST(OpenInBrowser, RefusesALineBreakInTheURL) {
    BrowserStandIn browser;
    for (const char* url :
         {"http://127.0.0.1/a\r\nb", "http://127.0.0.1/\n--flag", "http://127.0.0.1/a\rb"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(OpenUnprivileged(url));
    }
    EXPECT_EQ(browser.Calls(), Calls{});
}

TEST(OpenInBrowser, FailsWithoutAnOpener) {
    zn::test::TempDir empty;
    const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", empty.path().c_str(), 1);
    EXPECT_FALSE(OpenUnprivileged("http://127.0.0.1/"));
    setenv("PATH", old.c_str(), 1);
}

// Keeps every record that reaches it; the test takes it back before it ends.
class KeepingSink : public zntv::log::Sink {
  public:
    void Write(const zntv::log::Entry& entry) override { entries.push_back(entry); }
    std::vector<zntv::log::Entry> entries;
};

// The opener lies outside the bundle, so root starts nothing and says why.
TEST(OpenInBrowser, RootStartsNothingAndWarns) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the root path needs root; CI runs as root";
    BrowserStandIn browser;
    KeepingSink sink;
    zntv::log::AddSink(&sink);
    EXPECT_FALSE(OpenInBrowser("http://127.0.0.1/"));
    zntv::log::RemoveSink(&sink);
    EXPECT_EQ(browser.Calls(), Calls{});
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0].level, zntv::log::kLevelWarning);
    EXPECT_FALSE(sink.entries[0].message.empty());
}

}  // namespace
}  // namespace Corvanth::URL::test
