// The connection to the local Agent: a cold start that launches the stand-in
// (as root and as an unprivileged user), the address and headers of every
// request, the placeholder, reconnecting, switching transport, the farewell
// and reply bodies. No log line ever holds an authorization value.
#include "agent/AgentServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/tests/AgentTree.h"
#include "core/base/Time.h"
#include "tools/agent-standin/AgentStandin.h"
#include "tools/testsupport/TestSupport.h"

namespace Agent::test {
namespace {

using zn::test::ScopedEnv;

// Holds a connection through its count, as the engine does.
class Held {
  public:
    // Takes its own count on a fresh connection, and the destructor gives it back. A copy would
    // carry the pointer without a count, so a Held is meant to stay where it was built; Connect
    // returns it as a temporary, which C++17 builds straight into the caller's variable.
    explicit Held(AgentServer* server) : server_(server) { server_->AddRef(); }
    ~Held() { server_->Release(); }
    AgentServer* operator->() const { return server_; }
    AgentServer& operator*() const { return *server_; }

  private:
    AgentServer* server_;
};

Held Connect(const AgentTree& tree, int transport = kAgentTransportHttp, const std::string& session = "S1") {
    return Held(new AgentServer(tree.reference, "enUS", "default", transport, session));
}

// Sends one request and returns the HTTP status the reply holds. FillRequest supplies address,
// token and headers, and probes first if the connection was never refreshed. A 401 is returned as
// it is; nothing here reconnects or sends again.
int Send(AgentServer& server, const char* method, const char* path) {
    AgentRequest request;
    server.FillRequest(request);
    request.method = method;
    request.path = path;
    AgentReply reply;
    SendAgentRequest(request, reply);
    return reply.status;
}

// Runs agent-connect-probe with the tree's reference path; what it wrote.
Json ProbeRun(const AgentTree& tree, const std::vector<std::string>& args, bool asNobody) {
    const std::string out = tree.dir / "probe.json";
    // The order matches the helper's positions: the reference path is argv[1], args must hold
    // locale, session and channel in that order, and the output file comes last as argv[5]. With
    // fewer than five arguments the helper exits with 2, which the status check below reports.
    std::vector<std::string> argv = {BuildDir() + "/agent/agent-connect-probe", tree.reference};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out);
    const auto status = zn::test::RunCommand(argv, asNobody);
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
    // Parsing is told not to throw, so a missing or broken output file yields a discarded value
    // instead of an exception.
    return Json::parse(zn::test::ReadFile(out), nullptr, false);
}

TEST(AgentConnection, ColdStartLaunchesTheAgentWithSeparateArgumentsAndProbesItOnce) {
    // Root is needed because the second pass starts the helper as another user.
    ASSERT_EQ(geteuid(), 0u) << "the root run is one of the two (CI runs as root)";
    for (bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody ? "as 65534" : "as root");
        AgentTree tree(asNobody);
        ScopedEnv platformRoot("ZENTROVE_PLATFORM_ROOT", tree.dir.path());
        Json held;
        if (asNobody) {
            // The helper is a process of its own, so its timeouts must reach it through the
            // environment. The two guards therefore have to live until ProbeRun returns. The root
            // pass sets the same pair, 2000 and 20000, inside this process.
            ScopedEnv probe("ZENTROVE_AGENT_PROBE_TIMEOUT_MS", "2000");
            ScopedEnv wait("ZENTROVE_AGENT_LAUNCH_WAIT_MS", "20000");
            held = ProbeRun(tree, {"enUS", "S1", "default"}, true);
        } else {
            ScopedSettings settings(2000, 20000);
            Held server = Connect(tree);
            const uint32_t start = Corvanth::Time::MillisecondsSinceBoot();
            server->Refresh();
            held["elapsed_ms"] = Corvanth::Time::MillisecondsSinceBoot() - start;
            held["ok"] = true;
            // The keys are those the helper writes, so the checks after this branch serve both
            // passes without knowing which one filled the object.
            held["self_pid"] = getpid();
            held["port"] = server->port();
            held["pid"] = server->agentPid();
            held["user_id"] = server->userId();
            held["session"] = server->session();
            held["app"] = server->agentAppPath();
            held["game_status"] = Send(*server, "GET", "/game");  // the token it holds is the Agent's
        }
        ASSERT_EQ(held["ok"], true) << held.dump();
        std::printf("launch to connected (%s): %s ms\n", asNobody ? "65534" : "root",
                    held["elapsed_ms"].dump().c_str());

        // One entry per launch: two would mean that the connection started the Agent again while
        // the first was still coming up.
        const std::vector<Json> starts = tree.Starts();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0]["uid"], asNobody ? 65534 : 0);
        const std::string exe = tree.agentApp + "/Contents/MacOS/agent-standin";
        // The options must arrive as separate arguments. A single joined string such as
        // "--locale=enUS --session=S1" would give an array of two elements and fail here.
        EXPECT_EQ(starts[0]["argv"], Json::array({exe, "--locale=enUS", "--session=S1"}));

        // The port the connection holds must be the one in the Agent's own file, and the pid below
        // the one the launched process recorded, so neither can be a leftover of another Agent.
        EXPECT_EQ(held["port"], std::stoi(zn::test::ReadFile(tree.agentFolder + "/Agent.dat")));
        EXPECT_EQ(held["pid"], starts[0]["pid"]);
        EXPECT_EQ(held["user_id"], std::to_string(asNobody ? 65534 : 0));
        EXPECT_EQ(held["session"], "S1");
        EXPECT_EQ(held["app"], tree.agentApp);
        EXPECT_EQ(held["game_status"], 200);

        const std::vector<Json> requests = tree.Requests();
        int probes = 0;
        for (const Json& r : requests) {
            // A probe is told from other requests by what it lacks: it is sent before a token is
            // known, so it carries no Authorization header. The later GET /game reuses what the
            // probe brought back and must not add a second one.
            if (r["method"] == "GET" && r["path"] == "/agent" && !AgentTree::HasHeader(r, "Authorization")) {
                ++probes;
                // dump() turns the JSON number into plain digits, the form the header has.
                EXPECT_EQ(AgentTree::Header(r, "PID"), held["self_pid"].dump());
            }
        }
        EXPECT_EQ(probes, 1);
        if (!requests.empty())
            std::printf("the stand-in's start to its first request: %s ms\n",
                        requests[0]["time_ms"].dump().c_str());
    }
}

struct Running {
    explicit Running(const AgentTree& tree) {
        zn::test::StandinOptions options;
        options.appPath = tree.agentApp;
        options.session = "from-agent";
        agent = std::make_unique<zn::test::AgentStandin>(options);
    }
    std::unique_ptr<zn::test::AgentStandin> agent;
};

TEST(AgentConnection, RequestsAreAddressedFromTheConnectionAndKeepTheirOwnFields) {
    KeptLog log;
    AgentTree tree(false, false);
    std::filesystem::create_directories(tree.agentApp);
    Running running(tree);
    Held server = Connect(tree, kAgentTransportPipeThenHttp, "given");
    AgentRequest request;
    // These fields are set before FillRequest on purpose: the checks below show that it adds
    // address, token and pipe names but leaves method, path, url and foreign headers alone.
    request.method = "POST";
    request.path = "/install";
    request.body = "{}";
    request.bodyLength = 2;
    request.url = "kept";
    request.headers["X-Own"] = "1";
    server->FillRequest(request);
    const std::string app = tree.agentApp;
    const std::string port = std::to_string(running.agent->port());
    EXPECT_STREQ(request.host, "127.0.0.1");
    EXPECT_EQ(request.port, running.agent->port());
    EXPECT_EQ(request.headers["Authorization"], running.agent->Authorization());
    EXPECT_EQ(request.headers["pid"], std::to_string(getpid()));
    EXPECT_EQ(request.headers["X-Own"], "1");
    // Both pipe names derive from the application path: with port 1234 the first is the path plus
    // ".1234.pipe", the second the path plus ".pipe".
    EXPECT_EQ(request.pipeNameWithPort, app + "." + port + ".pipe");
    EXPECT_EQ(request.pipeName, app + ".pipe");
    EXPECT_EQ(request.transport, kAgentTransportPipeThenHttp);
    EXPECT_STREQ(request.method, "POST");
    EXPECT_STREQ(request.path, "/install");
    EXPECT_EQ(request.url, "kept");
    EXPECT_EQ(server->session(), "from-agent");  // the Agent's own wins over the one given
    EXPECT_EQ(server->userId(), std::to_string(getuid()));

    // A rotated token is refused until the connection probes again.
    running.agent->RotateAuthorization();
    // The connection still holds the token of its first probe, and FillRequest does not probe
    // again while connected, so the refusal is expected. Reconnect is what fetches the new one.
    EXPECT_EQ(Send(*server, "GET", "/game"), 401);
    server->Reconnect();
    EXPECT_EQ(Send(*server, "GET", "/game"), 200);
    EXPECT_EQ(log.Text().find(running.agent->Authorization()), std::string::npos);
}

TEST(AgentConnection, AnAgentThatReportsNoAuthorizationGetsThePlaceholder) {
    KeptLog log;
    AgentTree tree(false, false);
    std::filesystem::create_directories(tree.agentApp);
    Running running(tree);
    running.agent->SetReportAuthorization(false);
    Held server = Connect(tree);
    EXPECT_EQ(Send(*server, "GET", "/game"), 200);
    const std::vector<zn::test::StandinRequest> seen = running.agent->Log();
    // Exactly the probe and the GET. The probe was made by FillRequest, since this test never
    // calls Refresh, and the placeholder can only be looked for in the second entry.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Header("Authorization"), kAuthorizationPlaceholder);
    EXPECT_EQ(std::string(kAuthorizationPlaceholder).size(), 32u);
    EXPECT_EQ(log.Text().find(running.agent->Authorization()), std::string::npos);
}

TEST(AgentConnection, StopSaysGoodbyeOnceWithTheCurrentTokenAndOnlyAfterASuccess) {
    KeptLog log;
    AgentTree tree(false, false);
    std::filesystem::create_directories(tree.agentApp);
    Running running(tree);
    {
        // The inner scope ends before the log is read, so the check covers the final Release as
        // well as Stop.
        Held never = Connect(tree);
        never->Stop();
    }
    EXPECT_TRUE(running.agent->Log().empty()) << "a connection that never refreshed sent something";
    {
        Held server = Connect(tree);
        server->Refresh();
        // After the rotation the token of the first Refresh is stale; a farewell that used it
        // would differ from the one read after Reconnect.
        running.agent->RotateAuthorization();
        server->Reconnect();
        const std::string token = running.agent->Authorization();
        server->Stop();
        int farewells = 0;
        for (const zn::test::StandinRequest& r : running.agent->Log()) {
            if (r.method == "DELETE" && r.path == "/agent") {
                ++farewells;
                EXPECT_EQ(r.Header("Authorization"), token);
            }
        }
        EXPECT_EQ(farewells, 1);
        EXPECT_EQ(log.Text().find(token), std::string::npos);
    }
    // An Agent that went away: the reconnection fails, and Stop then has
    // nobody to say goodbye to.
    ScopedSettings quick(200, 200);
    Held gone = Connect(tree);
    gone->Refresh();
    running.agent->Stop();
    EXPECT_THROW(gone->Reconnect(), AgentLaunchException);
    // The failed Reconnect must also clear the old address: port 0 and not connected is the state
    // in which Stop has nothing to send.
    EXPECT_EQ(gone->port(), 0);
    EXPECT_FALSE(gone->connected());
    EXPECT_NO_THROW(gone->Stop());
}

TEST(AgentConnection, SwitchingTransportTurnsThePipeIntoHttpAndEverythingElseIntoThePipe) {
    KeptLog log;
    AgentTree tree(false, false);
    struct Case {
        int from, to;
        const char* line;
    } cases[] = {
        {kAgentTransportHttpThenPipe, kAgentTransportPipe, "3 Main: Transport changed to NAMEDPIPE"},
        {kAgentTransportPipeThenHttp, kAgentTransportPipe, "3 Main: Transport changed to NAMEDPIPE"},
        {kAgentTransportHttp, kAgentTransportPipe, "3 Main: Transport changed to NAMEDPIPE"},
        {kAgentTransportPipe, kAgentTransportHttp, "3 Main: Transport changed to CURL"},
    };
    for (const Case& c : cases) {
        Held server = Connect(tree, c.from);
        const size_t before = log.Lines().size();
        server->SwitchTransport();
        EXPECT_EQ(server->transport(), c.to) << c.from;
        const std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), c.line);
    }
}

TEST(AgentConnection, ReplyBodiesParseAsOneObjectOrNotAtAll) {
    struct Case {
        std::string body;
        bool ok;
        std::vector<std::string> names;
    } cases[] = {
        {"", true, {}},
        {R"({"b": 1, "a": [2], "b": "dup"})", true, {"b", "a", "b"}},
        {"this is not JSON", false, {}},
        {R"({"a": 1} trailing)", false, {}},
        {"[1, 2]", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        AgentReply reply;
        reply.body.Assign(c.body.data(), static_cast<uint32_t>(c.body.size()));
        ParsedData data;
        // Left over from an earlier use: the size checks below fail if ParseReply keeps it, also
        // when parsing fails.
        data.Set("stale", true);
        EXPECT_EQ(AgentServer::ParseReply(reply, data), c.ok);
        EXPECT_EQ(data.names, c.names);
        EXPECT_EQ(data.document.size(), c.names.size());
    }
}

TEST(AgentConnection, TheBaseDirectoryIsTheParentOfTheFolderHoldingTheProgram) {
    // A test binary is its own bundle: its folder, inside the build's.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    // For a program at /out/build/agent/test the three steps give /out/build/agent, then
    // /out/build, then /out. The first is the bundle, the second the folder holding it, the third
    // that folder's parent.
    EXPECT_EQ(AgentBaseDirectory(), self.parent_path().parent_path().parent_path().string());
    EXPECT_EQ(AgentBaseDirectory(), AgentBaseDirectory());
}

}  // namespace
}  // namespace Agent::test
