#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/net/DownloadURL.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::URL::test {
namespace {

// Puts a recording "xdg-open" first on PATH: it writes its arguments, one per
// line, and exits with the code in its folder's "exit" file.
class BrowserStandIn {
  public:
    BrowserStandIn() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                   dir_.path() + "/args'\nexit $(cat '" + dir_.path() + "/exit')\n";
        EXPECT_TRUE(zn::test::WriteFile(dir_ / "xdg-open", script));
        chmod((dir_ / "xdg-open").c_str(), 0755);
        ExitWith(0);
        setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
    }
    ~BrowserStandIn() { setenv("PATH", oldPath_.c_str(), 1); }
    void ExitWith(int code) { zn::test::WriteFile(dir_ / "exit", std::to_string(code)); }
    std::string Arguments() const { return zn::test::ReadFile(dir_ / "args"); }

  private:
    zn::test::TempDir dir_;
    std::string oldPath_;
};

TEST(OpenInBrowser, HandsTheURLTextAsTheOneArgument) {
    BrowserStandIn browser;
    EXPECT_TRUE(OpenInBrowser("http://127.0.0.1:8080/a b?x=1&y=\"2\""));
    EXPECT_EQ(browser.Arguments(), "http://127.0.0.1:8080/a b?x=1&y=\"2\"\n");
}

TEST(OpenInBrowser, FailsWhenTheOpenerFails) {
    BrowserStandIn browser;
    browser.ExitWith(4);
    EXPECT_FALSE(OpenInBrowser("http://127.0.0.1/"));
    EXPECT_EQ(browser.Arguments(), "http://127.0.0.1/\n");
}

TEST(OpenInBrowser, RefusesTextThatIsNoURL) {
    BrowserStandIn browser;
    EXPECT_FALSE(OpenInBrowser("no url at all"));
    EXPECT_FALSE(OpenInBrowser(""));
    EXPECT_FALSE(OpenInBrowser(nullptr));
    EXPECT_EQ(browser.Arguments(), "");
}

TEST(OpenInBrowser, FailsWithoutAnOpener) {
    zn::test::TempDir empty;
    const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", empty.path().c_str(), 1);
    EXPECT_FALSE(OpenInBrowser("http://127.0.0.1/"));
    setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace Corvanth::URL::test
