// Finding the Agent.app, reading its port and probing it: the lookup order
// as an unprivileged user, port files, what a probe takes from an answer, the
// remembered port, the growing timeouts and the proxy a user may have set.
#include "agent/AsyncStatusCheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/AgentServer.h"
#include "agent/tests/AgentTree.h"
#include "core/net/DownloadURL.h"
#include "tools/agent-standin/AgentStandin.h"
#include "tools/http-peer/RawPeer.h"
#include "tools/testsupport/PeerSupport.h"
#include "tools/testsupport/TestSupport.h"

namespace Agent::test {
namespace {

using zn::test::RawPeer;
using zn::test::ScopedEnv;

// The fourth argument, S1, is the session the check starts with; the probe cases below expect it
// to remain when an answer brings no usable one.
std::unique_ptr<AsyncStatusCheck> CheckFor(const std::string& reference) {
    return AsyncStatusCheck::Create("emberwild", reference, "enUS", "S1", "default");
}

// The path is returned even when nothing was found, because the buffer then holds the last
// candidate tried, which the lookup test compares too. Returning the buffer as a string copies it
// before the array goes away.
std::string Found(const AsyncStatusCheck& check, bool* found) {
    char buffer[2048];
    *found = check.FindAgentApp(buffer, sizeof buffer);
    return buffer;
}

// A port of 127.0.0.1 on which nothing listens.
int ClosedPort() {
    int port = 0;
    // Asking for port 0 lets the system pick a free one, whose number comes back through port.
    // Closing the socket frees it again, so a connection there is refused at once instead of
    // running into a timeout.
    const int fd = zn::test::ListenOnLoopback(0, &port);
    close(fd);
    return port;
}

TEST(AgentLookup, OverrideThenBesideTheProgramThenTheSharedFolderAsAnUnprivilegedUser) {
    ASSERT_EQ(geteuid(), 0u) << "dropping to 65534 needs root (CI runs as root)";
    struct Case {
        const char* what;
        // Used as a printf format whose %s becomes the root of the case's tree, as the root is not
        // known until the tree exists.
        const char* overrideText;  // null: no override file
        // These say which Agent.app folders exist. Rows that set several of them prove the order:
        // with all three present, the override wins if its text names an existing Agent.app,
        // otherwise the one beside the program does.
        bool overrideTarget, beside, shared;
        const char* expected;  // relative to the root
        bool found;
    } cases[] = {
        {"the override's folder", "agentdir=%s/Dev\r\nzntvdir=x\r\n", true, true, true, "/Dev/Agent.app",
         true},
        {"an override without its Agent.app", "agentdir=%s/Dev\r\n", false, true, true,
         "/Apps/Zentrove/Agent/Agent.app", true},
        {"the product folder form", "zntvdir=%s/Tree\n", true, true, true, "/Tree/Agent/Agent.app", true},
        {"an override file without a key", "nothing=here\n", true, true, true,
         "/Apps/Zentrove/Agent/Agent.app", true},
        {"beside the program", nullptr, false, true, true, "/Apps/Zentrove/Agent/Agent.app", true},
        {"the shared folder", nullptr, false, false, true, "/Users/Shared/Zentrove/Agent/Agent.app", true},
        {"nowhere", nullptr, false, false, false, "/Users/Shared/Zentrove/Agent/Agent.app", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a tree of its own, so an override file or folder from one row cannot
        // decide the next.
        AgentTree tree(true, false);
        // A file as the reference: its folder is the base, and the override is
        // named from the last dot, which lies in a parent's name.
        const std::string reference = tree.family + "/Setup.app/Contents/MacOS/Setup";
        std::filesystem::create_directories(tree.family + "/Setup.app/Contents/MacOS");
        ASSERT_TRUE(zn::test::WriteFile(reference, "#!/bin/sh\n"));
        const std::string root = tree.dir.path();
        if (c.overrideText) {
            char text[512];
            // One row has no %s in its text; printf ignores the surplus argument, so the same call
            // serves all rows.
            std::snprintf(text, sizeof text, c.overrideText, root.c_str());
            // The last dot of the reference is the one in "Setup.app", so cutting there and adding
            // the ending gives "Setup.DEBUG" in the family folder, not a file beside the program
            // itself.
            ASSERT_TRUE(zn::test::WriteFile(tree.family + "/Setup.DEBUG", text));
        }
        if (c.overrideTarget) {
            // Both possible targets are created whichever form the row uses, so the key in the
            // override text alone decides between /Dev and /Tree.
            std::filesystem::create_directories(root + "/Dev/Agent.app");
            std::filesystem::create_directories(root + "/Tree/Agent/Agent.app");
        }
        if (c.beside)
            std::filesystem::create_directories(tree.agentApp);
        if (c.shared)
            std::filesystem::create_directories(tree.shared + "/Zentrove/Agent/Agent.app");
        tree.Settle();
        ScopedEnv platformRoot("ZENTROVE_PLATFORM_ROOT", root);
        ScopedSettings quick(200, 200);
        const std::string out = tree.dir / "out.txt";
        // Root passes file permission checks, so the lookup has to run as an ordinary user to show
        // what such a user can reach. The child process cannot hand its variables back, so it
        // writes its findings to a file that the parent reads.
        const auto status = zn::test::RunAsNobody([&] {
            auto check = CheckFor(reference);
            bool found = false;
            std::string text = Found(*check, &found);
            text += found ? " found" : " missing";
            if (!found) {
                // The connection gives up with the last candidate, and the
                // check says the Agent was not there to launch.
                AgentServer* server =
                    new AgentServer(reference, "enUS", "default", kAgentTransportHttp, "S1");
                // The server is reference counted: this reference is held across Refresh and the
                // handler, which still reads the status check, and is given up only by the Release
                // after them.
                server->AddRef();
                try {
                    server->Refresh();
                    // Reached only if Refresh does not throw; the added word then makes the text
                    // differ from the expected one and the case fails.
                    text += " connected";
                } catch (const AgentLaunchException& e) {
                    text +=
                        " exception " + e.path() + " " + std::to_string(server->statusCheck().GetLastError());
                }
                server->Release();
            }
            return zn::test::WriteFile(out, text) ? 0 : 1;
        });
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
        // For the row "nowhere" the full text is the shared folder's path, " missing", " exception
        // ", the same path again and " 2111", so the exception must name the same candidate as the
        // lookup.
        std::string expected = root + c.expected + (c.found ? " found" : " missing");
        if (!c.found)
            expected += " exception " + root + c.expected + " 2111";
        EXPECT_EQ(zn::test::ReadFile(out), expected);
    }
}

TEST(AgentLookup, PortFileIsReadAsAtoiReadsIt) {
    struct Case {
        const char* content;  // null: no port file
        // The default 1120 stands in for a missing file and also for an empty one. Content without
        // leading digits is different: "abc" gives 0, as atoi does, and that port is really used.
        // Leading blanks are skipped and reading stops at the first other character, so "  77
        // tail" gives 77.
        int port;
    } cases[] = {{"1234\n", 1234}, {"", 1120}, {"abc", 0}, {nullptr, 1120}, {"  77 tail", 77}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        AgentTree tree(false, false);
        std::filesystem::create_directories(tree.agentApp);
        if (c.content) {
            ASSERT_TRUE(zn::test::WriteFile(tree.agentFolder + "/Agent.dat", c.content));
        }
        auto check = CheckFor(tree.reference);
        std::vector<std::string> urls;
        // The hook records the address of each probe, so the choice of port can be checked without
        // anything answering there.
        check->SetProbeHook([&](const std::string& url, uint32_t) { urls.push_back(url); });
        // Whatever may listen on those ports, only the address chosen matters.
        check->ProbeOnce();
        // A new check has no remembered port to try first, so there is exactly one probe.
        ASSERT_EQ(urls.size(), 1u);
        EXPECT_EQ(urls[0], "http://127.0.0.1:" + std::to_string(c.port) + "/agent");
        EXPECT_EQ(check->GetImpl().statusUrl, urls[0]);
    }
    // Without any Agent.app the port is the default one.
    AgentTree empty(false, false);
    // This tree gets no Agent.app, so there is no folder in which a port file could be looked for.
    auto check = CheckFor(empty.reference);
    check->ProbeOnce();
    EXPECT_EQ(check->GetImpl().statusUrl, "http://127.0.0.1:1120/agent");
}

// Builds a complete raw reply. Content-Length is counted from the body, so "from the proxy" is
// announced as 14 bytes; a wrong count would cut the body short or leave the client waiting for
// more.
std::string Answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(AgentProbe, TakesWhatTheAnswerSaysByTextSearch) {
    // These two texts sit right at the length limits. A version of 31 characters is kept, and one
    // of 32 fails the probe. An authorization of 32 is kept, and one of 33 is dropped while the
    // probe still succeeds.
    const std::string v31(31, 'v');
    const std::string a32(32, 'a');
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool ok;
        // A failed probe of a new check leaves -1 here, but an answer may also say -1 itself, so
        // the pid alone does not tell success from failure; ok does.
        int32_t pid;
        // The version is taken before the pid, and it stays even when the pid then fails the
        // probe: a body with only a version leaves "1" behind, while one with only a pid leaves
        // the pid at -1. With a status other than 200 nothing is taken from the body.
        std::string version, authorization, session, userId;  // as left after the probe
    } cases[] = {
        {"a full answer", 200,
         R"({"version": "2.4", "pid": 42, "user_id": "1000", "authorization": "tok", "session": "S9"})", true,
         42, "2.4", "tok", "S9", "1000"},
        {"a quoted pid", 200, R"({"version": "2.4", "pid": "42"})", true, 42, "2.4", "", "S1", ""},
        {"a pid of -1", 200, R"({"version": "2.4", "pid": -1})", true, -1, "2.4", "", "S1", ""},
        {"no blank after the colon", 200, R"({"version":"2.4","pid":7})", true, 7, "2.4", "", "S1", ""},
        {"escapes kept as they stand", 200, R"({"version": "a\"b", "pid": 1})", true, 1, R"(a\"b)", "", "S1",
         ""},
        {"the longest version", 200, R"({"version": ")" + v31 + R"(", "pid": 1})", true, 1, v31, "", "S1",
         ""},
        {"the longest authorization, too long a session", 200,
         R"({"version": "1", "pid": 1, "authorization": ")" + a32 + R"(", "session": ")" +
             std::string(32, 's') + R"("})",
         true, 1, "1", a32, "S1", ""},
        {"too long an authorization", 200,
         R"({"version": "1", "pid": 1, "authorization": ")" + a32 + R"(b"})", true, 1, "1", "", "S1", ""},
        {"too long a version", 200, R"({"version": ")" + v31 + R"(v", "pid": 1})", false, -1, "", "", "S1",
         ""},
        {"no version", 200, R"({"pid": 1})", false, -1, "", "", "S1", ""},
        {"no pid", 200, R"({"version": "1"})", false, -1, "1", "", "S1", ""},
        {"a dot before the pid's digits", 200, R"({"version": "1", "pid": .5})", false, -1, "1", "", "S1",
         ""},
        {"nothing after the pid", 200, R"({"version": "1", "pid")", false, -1, "1", "", "S1", ""},
        {"a status other than 200", 201, R"({"version": "1", "pid": 1})", false, -1, "", "", "S1", ""},
        {"an error status", 500, R"({"version": "1", "pid": 1})", false, -1, "", "", "S1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AgentTree tree(false, false);
        std::filesystem::create_directories(tree.agentApp);
        // The peer must exist before the port file is written, because its port number is what
        // goes into that file.
        RawPeer peer(Answer(c.status, c.body));
        ASSERT_TRUE(zn::test::WriteFile(tree.agentFolder + "/Agent.dat", std::to_string(peer.port())));
        auto check = CheckFor(tree.reference);
        EXPECT_EQ(check->ProbeOnce(), c.ok);
        const AsyncStatusCheck::Impl& impl = check->GetImpl();
        EXPECT_EQ(check->GetLastError(), c.ok ? 0 : 803);
        EXPECT_EQ(impl.connected, c.ok ? 1 : 0);
        EXPECT_EQ(impl.agentPid, c.pid);
        EXPECT_EQ(impl.version, c.version);
        EXPECT_EQ(impl.authorization, c.authorization);
        EXPECT_EQ(impl.session, c.session);
        EXPECT_EQ(impl.userId, c.userId);
        // The port is remembered only after a good answer. A failed probe leaves the default 1120,
        // although the peer's port was the one it tried.
        EXPECT_EQ(impl.port, c.ok ? peer.port() : 1120);
    }
}

TEST(AgentProbe, TheRememberedPortIsTriedFirstAndAFailedProbeKeepsWhatTheLastGoodOneSaid) {
    AgentTree tree(false, false);
    std::filesystem::create_directories(tree.agentApp);
    zn::test::StandinOptions options;
    options.appPath = tree.agentApp;
    auto agent = std::make_unique<zn::test::AgentStandin>(options);
    const int port = agent->port();
    auto check = CheckFor(tree.reference);
    std::vector<std::string> urls;
    check->SetProbeHook([&](const std::string& url, uint32_t) { urls.push_back(url); });
    const std::string good = "http://127.0.0.1:" + std::to_string(port) + "/agent";
    ASSERT_TRUE(check->ProbeOnce());
    const std::string other = std::to_string(ClosedPort());
    // The file now names a dead port while the Agent still runs on the old one, so the next probe
    // can succeed only by using the remembered port.
    ASSERT_TRUE(zn::test::WriteFile(tree.agentFolder + "/Agent.dat", other));
    ASSERT_TRUE(check->ProbeOnce());  // the port file is not read
    EXPECT_EQ(urls, (std::vector<std::string>{good, good}));
    const std::string version = check->GetImpl().version;

    agent->Stop();
    urls.clear();
    EXPECT_FALSE(check->ProbeOnce());  // the remembered one, then the port file's
    EXPECT_FALSE(check->ProbeOnce());  // the port file's only
    const std::string dead = "http://127.0.0.1:" + other + "/agent";
    // The first failed probe tries two addresses and the second only one: a failure on the
    // remembered port stops it from being tried first again.
    EXPECT_EQ(urls, (std::vector<std::string>{good, dead, dead}));
    EXPECT_EQ(check->GetLastError(), 803);
    // The old number stays in the port field although it is no longer tried, so this field does
    // not show where the next probe will go.
    EXPECT_EQ(check->GetImpl().port, port);
    EXPECT_EQ(check->GetImpl().version, version);
    // This stays 1 after the failures, so it says that a probe once succeeded, not that the Agent
    // can be reached now.
    EXPECT_EQ(check->GetImpl().connected, 1);
}

TEST(AgentProbe, TimeoutsGrowFromOneSecondToTheProbeTimeoutAndNeverReachZero) {
    AgentTree tree;
    // A launched copy that never listens, and a port file naming a closed port.
    tree.InstallAgent(tree.agentApp + ".tmp", {{"start_delay_ms", 600000}});
    // The old folder has to go first, because a directory cannot be renamed onto one that is not
    // empty.
    std::filesystem::remove_all(tree.agentApp);
    std::filesystem::rename(tree.agentApp + ".tmp", tree.agentApp);
    ASSERT_TRUE(zn::test::WriteFile(tree.agentFolder + "/Agent.dat", std::to_string(ClosedPort())));
    ScopedEnv platformRoot("ZENTROVE_PLATFORM_ROOT", tree.dir.path());
    // The first value, 5000, is the probe timeout and so the ceiling for the growing timeouts
    // checked below.
    ScopedSettings settings(5000, 1500);
    auto check = CheckFor(tree.reference);
    std::vector<uint32_t> timeouts;
    check->SetProbeHook([&](const std::string&, uint32_t ms) { timeouts.push_back(ms); });
    EXPECT_FALSE(check->Check(false));
    EXPECT_EQ(check->GetLastError(), 803);
    EXPECT_EQ(tree.Starts().size(), 1u) << "the Agent was launched once";
    // Six is the least the following lines need: the first probe, the last one and four between
    // them. With fewer, growing.begin() + 4 would run past the end.
    ASSERT_GE(timeouts.size(), 6u);
    EXPECT_EQ(timeouts.front(), 5000u);  // before the launch
    EXPECT_EQ(timeouts.back(), 5000u);   // the last one
    const std::vector<uint32_t> growing(timeouts.begin() + 1, timeouts.end() - 1);
    // Each timeout doubles the one before until the ceiling cuts it: 1000, 2000, 4000, and then
    // 5000 in place of 8000.
    EXPECT_EQ(std::vector<uint32_t>(growing.begin(), growing.begin() + 4),
              (std::vector<uint32_t>{1000, 2000, 4000, 5000}));
    // Beyond the first four, neither the number of probes nor their exact timeouts are fixed, so
    // the rest are held only to the range above zero and up to 5000.
    for (uint32_t ms : growing) {
        EXPECT_GT(ms, 0u);
        EXPECT_LE(ms, 5000u);
    }
}

TEST(AgentProbe, AListenerThatNeverAnswersCostsEachProbeItsTimeoutOnly) {
    AgentTree tree(false, false);
    std::filesystem::create_directories(tree.agentApp);  // nothing to launch in it
    // This peer accepts connections but sends nothing and keeps them open, so a probe can end only
    // by its own timeout, not by a refused or closed connection.
    RawPeer silent("", RawPeer::After::kHold);
    ASSERT_TRUE(zn::test::WriteFile(tree.agentFolder + "/Agent.dat", std::to_string(silent.port())));
    // The probe timeout of 150 lies below the one second at which growing starts, so each probe is
    // cut to 150.
    ScopedSettings settings(150, 400);
    for (bool waitFirst : {false, true}) {
        SCOPED_TRACE(waitFirst ? "waiting first" : "probing once");
        // The listener is shared by both rounds and its count keeps rising, so each round compares
        // only what was added since this point.
        const int before = silent.Connections();
        auto check = CheckFor(tree.reference);
        std::vector<uint32_t> timeouts;
        check->SetProbeHook([&](const std::string&, uint32_t ms) { timeouts.push_back(ms); });
        // With false, the check probes at most once before it tries to launch; with true it goes
        // on probing for a while first. Both end in the launch error, not in the 803 of a failed
        // probe.
        EXPECT_FALSE(check->Check(waitFirst));
        // Every probe reached the listener, gave up on its own, and the
        // launch found nothing to start.
        EXPECT_EQ(check->GetLastError(), 2115);
        EXPECT_EQ(silent.Connections() - before, static_cast<int>(timeouts.size()));
        EXPECT_EQ(timeouts.size() > 1, waitFirst);
        for (uint32_t ms : timeouts)
            EXPECT_EQ(ms, 150u);
    }
    // Lets go of the connections that were held open, once no probe needs them any more.
    silent.Release();
}

TEST(AgentProbe, AProxyFromTheEnvironmentNeverStandsBetweenTheClientAndTheAgent) {
    AgentTree tree(false, false);
    std::filesystem::create_directories(tree.agentApp);
    zn::test::StandinOptions options;
    options.appPath = tree.agentApp;
    zn::test::AgentStandin agent(options);
    RawPeer proxy(Answer(200, "from the proxy"));
    // The proxy variables are changed in a child process, so they cannot reach other tests. The
    // Agent and the proxy run in the parent and serve the child from there. The exit code tells
    // which step failed: 1 the probe, 2 the download, 3 its content.
    const auto status = zn::test::RunInChild([&] {
        // Both spellings are removed, since an exemption for the local address set on the machine
        // would let the probe pass without the client's own doing.
        ScopedEnv noProxy("NO_PROXY", std::nullopt);
        ScopedEnv noProxyLower("no_proxy", std::nullopt);
        // Nothing listens at this proxy, so a probe sent through it would fail; success means the
        // probe went straight to the Agent.
        ScopedEnv dead("http_proxy", "http://127.0.0.1:" + std::to_string(ClosedPort()));
        auto check = CheckFor(tree.reference);
        if (!check->ProbeOnce())
            return 1;
        // Any other host still goes to the proxy the environment names.
        ScopedEnv live("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
        struct Body : Corvanth::URL::DownloadCallback {
            std::string text;
            bool WantsBody() override { return true; }
            void OnStatusCode(int) override {}
            unsigned TimeoutMs() override { return 5000; }
            bool IsSynchronous() override { return true; }
            void WaitForCompletion() override {}
            bool OnData(const char* d, int n) override {
                // The body may arrive in several pieces, so each is appended with its given length
                // and not treated as a terminated string.
                text.append(d, static_cast<size_t>(n));
                return true;
            }
            void OnComplete(int) override {}
        } body;
        // Names under .invalid are reserved and never resolve, so this request can only succeed
        // through the proxy. The path is the same as the probe's, which leaves the host as the
        // difference that matters.
        if (!Corvanth::URL::DownloadURL("http://agent.example.invalid/agent", &body))
            return 2;
        return body.text == "from the proxy" ? 0 : 3;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
    // The one connection is the download's.
    EXPECT_EQ(proxy.Connections(), 1);
    int probes = 0;
    // The condition adds 1 or 0, so other requests in the log are passed over and only the probe's
    // GET of /agent is counted.
    for (const zn::test::StandinRequest& r : agent.Log())
        probes += r.method == "GET" && r.path == "/agent";
    EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace Agent::test
