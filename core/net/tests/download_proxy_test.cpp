// Which requests go through the proxy the environment names: a loopback host
// never does, whatever the exclusions say; every other host follows them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/net/DownloadURL.h"
#include "core/net/tests/Recorder.h"
#include "tools/http-peer/RawPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::URL::test {
namespace {

using zn::test::RawPeer;
using zn::test::ScopedEnv;

const char kDirect[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndirect";

struct Fetched {
    bool ok = false;
    std::string body;
};

Fetched Fetch(const std::string& url) {
    Recorder rec(true);
    rec.timeoutMs = 5000;
    Fetched f;
    f.ok = DownloadURL(url.c_str(), &rec);
    f.body = rec.Body();
    return f;
}

TEST(DownloadProxy, LoopbackNeverGoesThroughTheProxyAndOtherHostsKeepTheExclusions) {
    RawPeer proxy{RawPeer::Echo{}};  // answers 200 with the request it read
    RawPeer server(kDirect);
    const std::string direct = ":" + std::to_string(server.port()) + "/agent";
    ScopedEnv httpProxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    ScopedEnv upperProxy("HTTP_PROXY", std::nullopt);
    ScopedEnv all("ALL_PROXY", std::nullopt);
    ScopedEnv allLower("all_proxy", std::nullopt);

    struct Case {
        const char* what;
        std::optional<std::string> noProxy;  // no_proxy; NO_PROXY stays unset
        std::string url;
        bool viaProxy;
        std::string body;  // what a successful fetch gives
    } cases[] = {
        {"127.0.0.1 without exclusions", std::nullopt, "http://127.0.0.1" + direct, false, "direct"},
        {"localhost without exclusions", std::nullopt, "http://localhost" + direct, false, "direct"},
        {"127.0.0.1 with other exclusions", "example.invalid", "http://127.0.0.1" + direct, false, "direct"},
        // Nothing listens there, but the proxy must not be asked either.
        {"elsewhere in 127.0.0.0/8", std::nullopt, "http://127.31.4.1:9/agent", false, ""},
        {"the IPv6 loopback", std::nullopt, "http://[::1]:9/agent", false, ""},
        // The proxy resolves a name it is given, so no lookup leaves the machine.
        {"a name outside", std::nullopt, "http://agent.example.invalid/agent", true, ""},
        {"a name outside, other exclusions", "example.test", "http://agent.example.invalid/agent", true, ""},
        // 0.0.0.0 is no loopback name, yet a direct connection to it reaches
        // this machine: the exclusions alone decide.
        {"0.0.0.0 without exclusions", std::nullopt, "http://0.0.0.0" + direct, true, ""},
        {"0.0.0.0, excluded", "example.test,0.0.0.0", "http://0.0.0.0" + direct, false, "direct"},
        {"0.0.0.0, everything excluded", "*", "http://0.0.0.0" + direct, false, "direct"},
    };
    ScopedEnv upperNoProxy("NO_PROXY", std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv noProxy("no_proxy", c.noProxy);
        const size_t before = proxy.Requests().size();
        const Fetched f = Fetch(c.url);
        const std::vector<std::string> requests = proxy.Requests();
        if (c.viaProxy) {
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_EQ(requests.back().rfind("GET " + c.url + " HTTP/1.1\r\n", 0), 0u) << requests.back();
            EXPECT_TRUE(f.ok);
        } else {
            EXPECT_EQ(requests.size(), before);
            EXPECT_EQ(f.ok, !c.body.empty());
            EXPECT_EQ(f.body, c.body);
        }
    }
}

}  // namespace
}  // namespace Corvanth::URL::test
