/*
 * Checks which proxy GetSystemProxy picks for a URL from the environment variables. A table pairs
 * each URL and set of variables with the expected host and port, or with none. The loop puts the
 * variables in place, calls the function and compares both its result and the list it fills. The
 * environment is shared by the whole process, so each row has to control all the variables, not
 * just those it names.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BootstrapperAnalytics/SystemProxy.h"
#include "tools/testsupport/TestSupport.h"

namespace zta::analytics::http {
namespace {

// The URL's scheme selects the variable, the lower-case name wins over the upper-case one, and a
// no_proxy match cancels the proxy. A no_proxy entry covers the host itself and hosts below it,
// but only at a dot: "ample.test" does not cover example.test. A proxy given without a port gets
// 8080.
TEST(GetSystemProxy, StandardVariablesDecideTheProxyOfEachUrl) {
    struct Case {
        const char* name;
        const char* url;
        std::vector<std::pair<const char*, const char*>> variables;  // all others unset
        const char* expected;                                        // nullptr: no proxy (false)
    } cases[] = {
        {"host and port", "http://example.test/x", {{"http_proxy", "proxy.test:3128"}}, "proxy.test:3128"},
        {"http scheme, no port",
         "http://example.test/",
         {{"http_proxy", "http://proxy.test"}},
         "proxy.test:8080"},
        {"https proxy scheme",
         "http://example.test/",
         {{"http_proxy", "https://proxy.test:443/"}},
         "proxy.test:443"},
        {"upper-case variable", "http://example.test/", {{"HTTP_PROXY", "upper.test:1"}}, "upper.test:1"},
        {"lower case first",
         "http://example.test/",
         {{"http_proxy", "lower.test:1"}, {"HTTP_PROXY", "upper.test:2"}},
         "lower.test:1"},
        {"https url reads https_proxy",
         "https://example.test/",
         {{"http_proxy", "plain.test:1"}, {"https_proxy", "https://secure.test:8443"}},
         "secure.test:8443"},
        {"http url ignores https_proxy",
         "http://example.test/",
         {{"https_proxy", "secure.test:8443"}},
         nullptr},
        {"no_proxy names the host",
         "http://example.test/",
         {{"http_proxy", "proxy.test:3128"}, {"no_proxy", "other.test, example.test"}},
         nullptr},
        {"no_proxy names a domain above",
         "http://a.example.test/",
         {{"http_proxy", "proxy.test:3128"}, {"NO_PROXY", ".example.test"}},
         nullptr},
        {"no_proxy star",
         "http://example.test/",
         {{"http_proxy", "proxy.test:3128"}, {"no_proxy", "*"}},
         nullptr},
        {"no_proxy suffix on a dot only",
         "http://example.test/",
         {{"http_proxy", "proxy.test:3128"}, {"no_proxy", "ample.test"}},
         "proxy.test:3128"},
        {"no_proxy ignores case",
         "http://Example.TEST/",
         {{"http_proxy", "p.test:1"}, {"no_proxy", "example.test"}},
         nullptr},
        {"socks proxy", "http://example.test/", {{"http_proxy", "socks5://proxy.test:1080"}}, nullptr},
        {"other proxy scheme", "http://example.test/", {{"http_proxy", "ftp://proxy.test:21"}}, nullptr},
        {"variables unset", "http://example.test/", {}, nullptr},
        {"empty variable", "http://example.test/", {{"http_proxy", ""}}, nullptr},
        {"empty url", "", {{"http_proxy", "proxy.test:3128"}}, nullptr},
        {"url that does not parse", "http://exa mple.test/", {{"http_proxy", "proxy.test:3128"}}, nullptr},
        {"url of another scheme", "ftp://example.test/", {{"http_proxy", "proxy.test:3128"}}, nullptr},
    };
    // Both spellings of each variable are listed, so proxy settings of the machine running the
    // test cannot affect a row.
    const char* kAll[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so the variables stay in place through the call and the
        // checks.
        std::vector<std::unique_ptr<zn::test::ScopedEnv>> env;
        for (const char* name : kAll) {
            // Stays without a value for a variable the row does not list. That differs from an
            // empty text, which the "empty variable" row sets on purpose.
            std::optional<std::string> value;
            for (const auto& [set, text] : c.variables) {
                // Made a string to compare the text, not the pointers. The match respects case,
                // keeping http_proxy and HTTP_PROXY apart.
                if (std::string(set) == name)
                    value = text;
            }
            env.push_back(std::make_unique<zn::test::ScopedEnv>(name, value));
        }
        // Starts with an entry to show that the function replaces old contents, and empties the
        // list even when it finds no proxy.
        std::vector<std::string> proxies = {"left over"};
        const bool found = GetSystemProxy(c.url, proxies);
        if (c.expected == nullptr) {
            EXPECT_FALSE(found) << c.name;
            EXPECT_TRUE(proxies.empty()) << c.name;
        } else {
            EXPECT_TRUE(found) << c.name;
            EXPECT_EQ(proxies, std::vector<std::string>{c.expected}) << c.name;
        }
    }
}

}  // namespace
}  // namespace zta::analytics::http
