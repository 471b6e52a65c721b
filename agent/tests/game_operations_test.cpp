// The game operations through the engine against the stand-in Agent:
// registering (with the Agent's waits and malformed instructions), launching
// queued sessions, version checks, background downloads with a paused error,
// uninstalling (also offline and for a game the Agent does not know), and
// shortcuts. The policy clock is moved by hand, so every poll interval passes
// at once and nothing waits for real time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/SimpleMessage.h"
#include "agent/tests/EngineRig.h"
#include "agent/tests/SchedulerFixtures.h"

namespace Agent::test {
namespace {

using zn::test::StandinFault;
using zn::test::StandinRequest;
using Lines = std::vector<std::string>;

Json Installed(const Json& members = Json::object()) {
    return {{"installed", true}, {"members", members}};
}

// A known update method: only such a game has its version checked.
const Json kCheckedMembers = {{"update_method", "client update"},
                              {"local_version", "1.0.0.5"},
                              {"current_version", 5},
                              {"playable", true}};

// The engine over the stand-in, with the policy clock in the test's hands.
struct OperationsRig {
    explicit OperationsRig(const Json& scenario = Json::object()) : rig(true, scenario) {}

    AgentManagerImpl& Start(bool offline = false) {
        rig.Make();
        rig.engine->SetOffline(offline);
        rig.engine->Start();
        return *rig.engine;
    }
    AgentManagerImpl& engine() { return *rig.engine; }
    // Lets the policy thread finish the pass it is in: a request of its own
    // runs at the start of the next one.
    void Pass() { EXPECT_EQ(rig.Send("/game/none"), SimpleMessage::kNoResult); }
    // Moves the clock past `ms` and lets every policy due then run. The run
    // in progress ends first: its re-arm reads the clock.
    void Advance(uint32_t ms) {
        Pass();
        clock.Set(clock.Get() + uint64_t{ms} * 1000 + 1);
        Pass();
        Pass();
    }
    // The stand-in's requests but the probes and the passes, as "METHOD path".
    Lines Trace() const {
        Lines out;
        for (const StandinRequest& r : rig.Requests())
            if (r.path != "/game/none")
                out.push_back(r.method + " " + r.path);
        return out;
    }
    std::vector<StandinRequest> Matching(const std::string& method, const std::string& path) const {
        std::vector<StandinRequest> out;
        for (const StandinRequest& r : rig.Requests())
            if (r.method == method && r.path == path)
                out.push_back(r);
        return out;
    }
    // The listener's calls about `uid` (their first argument; the games
    // list is no such call), those whose further arguments begin with `rest`.
    Lines Reports(const std::string& uid, const std::string& rest = "") const {
        Lines out;
        for (const std::string& line : rig.listener.Lines()) {
            const size_t name = line.find(' ');
            if (name == std::string::npos || line.rfind("OnGameList", 0) == 0)
                continue;
            const std::string args = line.substr(name + 1);
            if ((rest.empty() && args == uid) || args.rfind(uid + " " + rest, 0) == 0)
                out.push_back(line);
        }
        return out;
    }
    // Until the stand-in saw that request (true), or the guard ran out.
    bool WaitForRequest(const std::string& method, const std::string& path) const {
        const auto until = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < until) {
            if (!Matching(method, path).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The interval of an operation's policy, in ms, and when it last ran.
    uint64_t IntervalMs(Operation& operation) {
        Corvanth::Lock::ScopedLock lock(engine().GetPolicyHandler()->GetMutex());
        const Scoped<Policy>& policy = engine().GetPolicyHandler()->FindPolicy(operation.PolicyKey());
        return policy ? policy->interval / 1000 : 0;
    }
    uint64_t LastStart(Operation& operation) {
        Corvanth::Lock::ScopedLock lock(engine().GetPolicyHandler()->GetMutex());
        const Scoped<Policy>& policy = engine().GetPolicyHandler()->FindPolicy(operation.PolicyKey());
        return policy ? policy->lastStart : 0;
    }
    // Until the game's first status answer was reported.
    void WaitReported(const std::string& uid) {
        engine().GetGameResource(uid);
        ASSERT_TRUE(rig.listener.WaitFor("OnGameData " + uid));
        // What the answer triggered (the version check) runs in the next pass.
        Pass();
        Pass();
    }

    testing::ManualPolicyClock clock;  // outlives the engine
    EngineSettings settings;
    EngineRig rig;
};

StandinFault Fault(StandinFault::Kind kind, const std::string& method, const std::string& path) {
    StandinFault fault;
    fault.kind = kind;
    fault.method = method;
    fault.pathPattern = path;
    return fault;
}

StandinFault ErrorReply(const std::string& method, const std::string& path, int error) {
    StandinFault fault = Fault(StandinFault::Kind::kErrorMember, method, path);
    fault.error = error;
    return fault;
}

StandinFault StatusReply(const std::string& method, const std::string& path, int status,
                         const std::string& body) {
    StandinFault fault = Fault(StandinFault::Kind::kStatus, method, path);
    fault.status = status;
    fault.body = body;
    return fault;
}

// ---- Registering ---------------------------------------------------------------------

TEST(RegisterThroughTheAgent, WaitsForTheAgentThenLooksAtTheGameAgain) {
    OperationsRig run;
    AgentManagerImpl& engine = run.Start();
    engine.RegisterGame("P", "http://patch/x", "enUS", "", "C:\\a\\b\\", "x");
    ASSERT_TRUE(run.rig.listener.WaitFor("OnOperationStatus x 10 1"));

    const std::vector<StandinRequest> posts = run.Matching("POST", "/register");
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_TRUE(posts[0].bodyIsJson) << posts[0].body;
    const nlohmann::ordered_json body = nlohmann::ordered_json::parse(posts[0].body);
    EXPECT_EQ(body, (nlohmann::ordered_json{{"instructions_patch_url", "http://patch/x"},
                                            {"instructions_product", "P"},
                                            {"primary_locale_hint", "enUS"},
                                            {"install_dir", "C:/a/b"}}));

    // Polled every 500 ms: 1008, 1008, then 1009 with a result.
    for (int i = 0; i < 3; ++i)
        run.Advance(500);
    ASSERT_TRUE(run.rig.listener.WaitFor("OnOperationStatus x 10 0"));
    Lines registration;
    for (const std::string& line : run.rig.listener.Lines())
        if (line.rfind("OnResultCode x", 0) == 0 || line.rfind("OnOperationStatus x 10", 0) == 0)
            registration.push_back(line);
    EXPECT_EQ(registration,
              (Lines{"OnOperationStatus x 10 1", "OnResultCode x 1008", "OnOperationStatus x 10 1",
                     "OnResultCode x 1008", "OnOperationStatus x 10 1", "OnOperationStatus x 10 0"}));

    // The result makes the client read the games list and the game at once.
    run.Pass();
    const Lines trace = run.Trace();
    const auto done = std::find_if(trace.rbegin(), trace.rend(),
                                   [](const std::string& line) { return line.rfind("GET /job/", 0) == 0; });
    ASSERT_NE(done, trace.rend());
    const Lines followers(done.base(), trace.end());
    EXPECT_NE(std::find(followers.begin(), followers.end(), "GET /game"), followers.end());
    EXPECT_NE(std::find(followers.begin(), followers.end(), "GET /game/x"), followers.end());
}

TEST(RegisterThroughTheAgent, ValuesArriveIntactAndAnEmptyUrlSendsNothing) {
    OperationsRig run;
    AgentManagerImpl& engine = run.Start();
    const std::string product = "a \"quoted\" \\ product\t\x01";
    const std::string region = "line\nbreak";
    const std::string folder = "/games/\"odd\"\x1f/";
    engine.RegisterGame(product, "http://p/\"u\"", "", region, folder, "y");
    engine.RegisterGame("P", "", "enUS", "EU", "/d", "z");
    ASSERT_TRUE(run.rig.listener.WaitFor("OnOperationStatus y 10 1"));
    run.Pass();

    const std::vector<StandinRequest> posts = run.Matching("POST", "/register");
    ASSERT_EQ(posts.size(), 1u) << "an empty patch URL registers nothing";
    ASSERT_TRUE(posts[0].bodyIsJson) << posts[0].body;
    const nlohmann::ordered_json body = nlohmann::ordered_json::parse(posts[0].body);
    EXPECT_EQ(body, (nlohmann::ordered_json{{"instructions_patch_url", "http://p/\"u\""},
                                            {"instructions_product", product},
                                            {"patch_region_hint", region},
                                            {"install_dir", "/games/\"odd\"\x1f"}}));
    EXPECT_TRUE(run.Reports("z").empty());
}

TEST(RegisterThroughTheAgent, MalformedInstructionsEndTheRegistrationUnsent) {
    KeptLog log;
    OperationsRig run;
    AgentManagerImpl& engine = run.Start();
    const char* malformed[] = {"{\"a\": ", "[1, 2]", ""};
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        const size_t before = run.rig.listener.Count("OnOperationStatus m 10 0");
        engine.RegisterGameInstructions("m", text);
        run.Pass();
        run.Pass();
        EXPECT_EQ(run.rig.listener.Count("OnOperationStatus m 10 0"), before + 1);
    }
    EXPECT_TRUE(run.Matching("POST", "/register").empty());
    EXPECT_EQ(run.rig.listener.Count("OnOperationStatus m 10 1"), 0u);
    EXPECT_NE(log.Text().find("Register instructions for m are not a JSON object"), std::string::npos)
        << log.Text();

    // The policy thread still serves: a well-formed document goes out, with its uid.
    engine.RegisterGameInstructions("m", R"({"instructions_url": "http://i", "uid": "other"})");
    ASSERT_TRUE(run.rig.listener.WaitFor("OnOperationStatus m 10 1"));
    const std::vector<StandinRequest> posts = run.Matching("POST", "/register");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"instructions_url":"http://i","uid":"m"})");
}

TEST(RegisterThroughTheAgent, AnErrorEndsTheRegistrationWithoutAnAgentError) {
    OperationsRig run;
    run.rig.agent->AddFault(ErrorReply("POST", "/register", 2200));
    AgentManagerImpl& engine = run.Start();
    engine.RegisterGameInstructions("e", R"({"instructions_url": "http://i"})");
    ASSERT_TRUE(run.rig.listener.WaitFor("OnOperationStatus e 10 0"));
    run.Pass();
    for (const std::string& line : run.rig.listener.Lines())
        EXPECT_EQ(line.find("OnAgentError"), std::string::npos) << line;
}

// ---- Launching -----------------------------------------------------------------------

TEST(LaunchThroughTheAgent, QueuedLaunchesGoOutOneAfterAnotherAndTheSessionIsFollowed) {
    OperationsRig run({{"backfill_states", {1001}}, {"session_polls", 2}});
    run.rig.agent->SetGame("x", Installed(kCheckedMembers));
    run.rig.agent->SetGame("o", Installed());
    run.rig.agent->SetGame("emberwild", Installed());
    AgentManagerImpl& engine = run.Start();
    for (const char* uid : {"x", "o", "emberwild"})
        run.WaitReported(uid);
    // Two background downloads run: the other game's and the first game's.
    for (const char* uid : {"o", "emberwild"})
        engine.SetBackgroundDownload(uid, true);
    run.Pass();
    run.Pass();
    ASSERT_EQ(run.Matching("POST", "/backfill").size(), 2u);
    run.Advance(200);  // the first version check ends
    const Lines before = run.Trace();

    // Both launches are queued while the policy thread waits for an answer.
    StandinFault hold = Fault(StandinFault::Kind::kDelay, "GET", "/game/hold");
    hold.delayMs = 300;
    run.rig.agent->AddFault(hold);
    engine.SendRequest("/game/hold", "", [](int) {});
    ASSERT_TRUE(run.rig.WaitForRequest("/game/hold"));
    engine.LaunchGame("x");
    engine.LaunchGameWithArguments("x", "bt", {"-a", "b c", ""});
    // The clock stands still: the second follows without a poll interval.
    ASSERT_TRUE(run.rig.WaitForRequest("/gamesession", 2));
    const std::vector<StandinRequest> launches = run.Matching("POST", "/gamesession");
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].body, R"({"uid":"x"})");
    EXPECT_EQ(launches[1].body, R"({"uid":"x","launch_arguments":["-a","b c",""],"binary_type":"bt"})");
    run.Pass();
    EXPECT_EQ(run.Matching("POST", "/version").size(), 2u) << "one at the first report, one refresh";

    // The other game's download is stopped with its next poll; the first game's runs on.
    run.Advance(500);
    const Lines trace = run.Trace();
    const Lines after(trace.begin() + static_cast<long>(before.size()), trace.end());
    size_t deletes = 0;
    for (const std::string& line : after)
        deletes += line.rfind("DELETE /job/", 0) == 0;
    EXPECT_EQ(deletes, 1u) << ::testing::PrintToString(after);
    EXPECT_EQ(run.Reports("o", "7 0").size(), 1u);
    EXPECT_EQ(run.Reports("emberwild", "7 0").size(), 0u);

    // The session runs for two polls of 5000 ms, then is gone.
    for (int i = 0; i < 3; ++i)
        run.Advance(5000);
    ASSERT_TRUE(run.rig.listener.WaitFor("OnOperationStatus x 3 0"));
    Lines statuses;
    for (const std::string& line : run.Reports("x", "3"))
        statuses.push_back(line);
    EXPECT_EQ(statuses,
              (Lines{"OnOperationStatus x 3 1", "OnOperationStatus x 3 1", "OnOperationStatus x 3 0"}));
    EXPECT_EQ(run.engine().GetGameSessionOperation("x")->sessions.size(), 0u);
}

// ---- Versions ------------------------------------------------------------------------

TEST(VersionThroughTheAgent, OnlyInstalledGamesWithAKnownUpdateMethodAreChecked) {
    OperationsRig run;
    run.rig.agent->SetGame("v", Installed(kCheckedMembers));
    run.rig.agent->SetGame("n", Installed({{"local_version", "1.0"}}));
    run.rig.agent->SetGame("u", {{"installed", false}, {"members", Json::object()}});
    AgentManagerImpl& engine = run.Start();
    run.WaitReported("v");
    run.WaitReported("n");
    engine.GetGameResource("u");
    ASSERT_TRUE(run.rig.listener.WaitFor("OnAllGamesReported"));
    for (const char* uid : {"n", "u"})
        engine.RefreshVersion(uid);
    run.Pass();
    run.Pass();
    const std::vector<StandinRequest> posts = run.Matching("POST", "/version");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"uid":"v"})");
}

TEST(VersionThroughTheAgent, OnlyADonePollMergesAndErrorsOtherThan2426AreReported) {
    OperationsRig run;
    run.rig.agent->SetGame("v", Installed(kCheckedMembers));
    AgentManagerImpl& engine = run.Start();
    run.WaitReported("v");
    ASSERT_EQ(run.Matching("POST", "/version").size(), 1u);
    const Scoped<VersionOperation> version = engine.GetVersionOperation("v");
    EXPECT_EQ(run.IntervalMs(*version), 200u);

    // The Agent's answer changes: a new version, no longer playable.
    Json changed = kCheckedMembers;
    changed["local_version"] = "1.0.0.6";
    changed["current_version"] = 6;
    changed["playable"] = false;
    run.rig.agent->SetGame("v", Installed(changed));
    run.rig.agent->AddFault(StatusReply("GET", "/job/*", 200, R"({"state": 1001, "playable": false})"));
    run.Advance(200);
    EXPECT_TRUE(run.Reports("v").size() == 1u) << "a poll before the end changes nothing";
    EXPECT_EQ(run.IntervalMs(*version), 200u);
    const size_t statusPolls = run.Matching("GET", "/game/v").size();

    run.Advance(200);
    ASSERT_TRUE(run.rig.listener.WaitFor("OnGameVersion v 6"));
    EXPECT_EQ(run.Reports("v"), (Lines{"OnGameData v", "OnGameData v", "OnGameVersion v 6"}));
    EXPECT_EQ(run.IntervalMs(*version), uint64_t{kVersionIntervalMs});
    run.Pass();
    EXPECT_GT(run.Matching("GET", "/game/v").size(), statusPolls) << "the game's status is read again";

    run.rig.agent->AddFault(ErrorReply("POST", "/version", 2426));
    engine.RefreshVersion("v");
    run.Pass();
    run.Pass();
    run.rig.agent->AddFault(ErrorReply("POST", "/version", 2427));
    engine.RefreshVersion("v");
    ASSERT_TRUE(run.rig.listener.WaitFor("OnAgentError v 2427 reason=scripted"));
    EXPECT_EQ(run.rig.listener.Count("OnAgentError v 2426 reason=scripted"), 0u);
    EXPECT_EQ(version->state, kOpIdle);
}

// ---- Background downloads --------------------------------------------------------------

TEST(BackgroundDownloadThroughTheAgent, APausedErrorIsReportedAndTheJobIsResumedNotRestarted) {
    OperationsRig run({{"backfill_pause_error", 3100}, {"backfill_states", {1001, 1100}}});
    run.rig.agent->SetGame("x", Installed());
    AgentManagerImpl& engine = run.Start();
    run.WaitReported("x");
    const size_t reported = run.Reports("x").size();

    engine.SetBackgroundDownload("x", true);
    ASSERT_TRUE(run.rig.listener.WaitFor("OnBackgroundDownloadStarted x"));
    const std::vector<StandinRequest> starts = run.Matching("POST", "/backfill");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].body, R"({"uid":"x","background_download": true})");
    run.Advance(500);
    ASSERT_TRUE(run.rig.listener.WaitFor("OnAgentError x 3100"));

    engine.StopBackgroundDownload("x");
    ASSERT_TRUE(run.rig.listener.WaitFor("OnBackgroundDownloadFinished x"));
    engine.SetBackgroundDownload("x", true);
    run.Pass();
    run.Pass();
    std::string job;
    for (const StandinRequest& r : run.rig.Requests())
        if (r.method == "DELETE" && r.path.rfind("/job/", 0) == 0)
            job = r.path;
    ASSERT_FALSE(job.empty());
    const std::vector<StandinRequest> resumes = run.Matching("POST", job);
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0].body, R"({"paused": false})");
    EXPECT_EQ(run.Matching("POST", "/backfill").size(), 1u) << "no second job";

    run.Advance(500);
    run.Advance(500);
    ASSERT_TRUE(run.rig.listener.WaitFor("OnErrorCleared x 3100"));
    const Lines reports = run.Reports("x");
    EXPECT_EQ(Lines(reports.begin() + static_cast<long>(reported), reports.end()),
              (Lines{"OnOperationStatus x 7 1", "OnBackgroundDownloadStarted x",
                     "OnBackgroundDownloadProgress x", "OnAgentError x 3100",
                     // The stop.
                     "OnOperationStatus x 7 0", "OnBackgroundDownloadFinished x", "OnAgentError x 3100",
                     // The resume (the progress still holds the error until
                     // the next poll), the cleared error and the idle end.
                     "OnOperationStatus x 7 1", "OnBackgroundDownloadStarted x", "OnAgentError x 3100",
                     "OnBackgroundDownloadProgress x", "OnErrorCleared x 3100", "OnOperationStatus x 7 0",
                     "OnBackgroundDownloadFinished x", "OnBackgroundDownloadProgress x"}));
    // Idle for good: no further start, however long the clock runs.
    const size_t requests = run.rig.Requests().size();
    run.Advance(60000);
    EXPECT_EQ(run.Matching("POST", "/backfill").size(), 1u);
    EXPECT_EQ(run.Matching("POST", job).size(), 1u);
    EXPECT_GE(run.rig.Requests().size(), requests);
}

// ---- Uninstalling ----------------------------------------------------------------------

TEST(UninstallThroughTheAgent, TheGameAndItsInstallRecordGoAndTheGameIsReportedUninstalled) {
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "online");
        OperationsRig run;
        run.rig.agent->SetGame("x", Installed());
        AgentManagerImpl& engine = run.Start(offline);
        if (!offline)
            run.WaitReported("x");
        engine.Uninstall("x");
        ASSERT_TRUE(run.WaitForRequest("DELETE", "/game/x"));
        run.Pass();
        run.Pass();
        EXPECT_EQ(run.Matching("DELETE", "/game/x").size(), 1u);
        EXPECT_EQ(run.Matching("DELETE", "/install/x").size(), offline ? 0u : 1u);
        if (offline)
            continue;
        run.Advance(1000);
        run.Advance(1000);
        ASSERT_TRUE(run.rig.listener.WaitFor("OnGameUninstalled x"));
        EXPECT_FALSE(engine.GetGameResource("x")->GetGameData()->ServerDataSnapshot().present);
        EXPECT_EQ(run.rig.listener.Count("OnGameUninstalled x"), 1u);
    }
}

TEST(UninstallThroughTheAgent, AGameTheAgentLostEndsTheUninstallForGood) {
    OperationsRig run;
    run.rig.agent->SetGame("x", Installed());
    AgentManagerImpl& engine = run.Start();
    run.WaitReported("x");
    engine.Uninstall("x");
    ASSERT_TRUE(run.WaitForRequest("DELETE", "/game/x"));
    run.Pass();
    const Scoped<UninstallOperation> uninstall = engine.GetUninstallOperation("x");
    ASSERT_EQ(uninstall->state, kOpPoll);
    EXPECT_EQ(run.IntervalMs(*uninstall), 1000u);

    // The job vanishes while it is polled.
    run.rig.agent->AddFault(StatusReply("GET", "/job/*", 404, "{}"));
    run.Advance(1000);
    ASSERT_TRUE(run.rig.listener.WaitFor("OnAgentError x 2421"));
    EXPECT_EQ(uninstall->state, kOpGone);
    const size_t requests = run.rig.Requests(true).size();
    // Its policy keeps running every second, and each run sends nothing.
    for (int i = 0; i < 3; ++i) {
        run.Advance(1000);
        EXPECT_EQ(run.LastStart(*uninstall), run.clock.Get()) << "run " << i;
    }
    engine.Uninstall("x");  // no way out of the gone state
    run.Pass();
    EXPECT_EQ(uninstall->state, kOpGone);
    const std::vector<StandinRequest> all = run.rig.Requests(true);
    for (size_t i = requests; i < all.size(); ++i) {
        EXPECT_FALSE(all[i].method.empty());
        EXPECT_FALSE(all[i].path.empty());
        EXPECT_EQ(all[i].path.rfind("/job/", 0), std::string::npos) << all[i].path;
    }
    EXPECT_EQ(run.rig.listener.Count("OnAgentError x 2421"), 1u);

    // A game the Agent never had: the first DELETE answers 404.
    engine.Uninstall("absent");
    ASSERT_TRUE(run.rig.listener.WaitFor("OnAgentError absent 2421"));
}

// ---- Shortcuts -------------------------------------------------------------------------

TEST(ShortcutThroughTheAgent, EveryRequestPostsTheCurrentTitle) {
    OperationsRig run;
    run.rig.agent->SetGame("x", Installed());
    AgentManagerImpl& engine = run.Start();
    for (const char* title : {"First", "My \"best\" game\\", ""}) {
        engine.CreateShortcut("x", title);
        run.Pass();
        run.Pass();
    }
    std::vector<std::string> titles;
    for (const StandinRequest& r : run.Matching("POST", "/createshortcut")) {
        ASSERT_TRUE(r.bodyIsJson) << r.body;
        titles.push_back(nlohmann::json::parse(r.body)["title"]);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"First", "My \"best\" game\\", ""}));
}

}  // namespace
}  // namespace Agent::test
