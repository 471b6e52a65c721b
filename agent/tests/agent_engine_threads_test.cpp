// The engine against the stand-in Agent: the main road from start to the
// games' first reports, the reply rules as SendRequest results, reconnecting
// after a rotated token, switching transport, the bounded resends, and the
// life cycle (the farewell, dropped work, a missing Agent, offline, a hung
// Agent). Every listener call is made on the policy thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/SimpleMessage.h"
#include "agent/tests/EngineRig.h"
#include "core/base/Time.h"
#include "core/thread/Thread.h"

namespace Agent::test {
namespace {

using zn::test::StandinFault;
using zn::test::StandinRequest;
using Kind = StandinFault::Kind;

StandinFault Fault(Kind kind, const std::string& path, int count = 1) {
    StandinFault fault;
    fault.kind = kind;
    fault.pathPattern = path;
    fault.count = count;
    return fault;
}

TEST(AgentEngine, StartsPollsTheGamesAndReportsThemAllOnThePolicyThread) {
    EngineSettings settings;
    KeptLog log;
    EngineRig rig;
    // The four games cover the cases apart: "client" is neither listed nor polled, "emberwild" and
    // "x" are installed and report data, and "y" is polled but not installed, so it yields no
    // OnGameData.
    rig.agent->SetGame("client", {{"installed", true}, {"members", Json::object()}});
    rig.agent->SetGame("emberwild", {{"installed", true}, {"members", Json::object()}});
    rig.agent->SetGame("x", {{"installed", true}, {"members", Json::object()}});
    rig.agent->SetGame("y", {{"installed", false}, {"members", Json::object()}});
    AgentManagerImpl& engine = rig.Make();
    engine.Start();
    // Both waits are needed, because the data of "emberwild" may come after OnAllGamesReported.
    // Further down the order is asserted for "x" alone.
    ASSERT_TRUE(rig.listener.WaitFor("OnAllGamesReported"));
    ASSERT_TRUE(rig.listener.WaitFor("OnGameData emberwild"));

    const std::vector<StandinRequest> seen = rig.Requests(true);
    // The probe, the opt-in, the games list and three polls make six. The first three have a fixed
    // order, since the list can be polled only over a connection and its reply names the games to
    // poll.
    ASSERT_GE(seen.size(), 6u);
    EXPECT_TRUE(EngineRig::IsProbe(seen[0]));
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].path, "/agent");
    EXPECT_EQ(seen[1].body, R"({"opt_in_feedback":true})");
    EXPECT_EQ(seen[2].method + " " + seen[2].path, "GET /game");
    // The three polls may come in any order, so they are compared as a multiset. Unlike a set, it
    // also fails when a game was polled twice.
    std::multiset<std::string> polls;
    for (size_t i = 3; i < seen.size(); ++i)
        polls.insert(seen[i].method + " " + seen[i].path);
    EXPECT_EQ(polls, (std::multiset<std::string>{"GET /game/emberwild", "GET /game/x", "GET /game/y"}));

    const std::vector<std::string> lines = rig.listener.Lines();
    EXPECT_EQ(rig.listener.Count("OnGameList emberwild x y"), 1u);
    EXPECT_EQ(rig.listener.Count("OnGameData x"), 1u);
    EXPECT_EQ(rig.listener.Count("OnGameData y"), 0u);
    EXPECT_EQ(rig.listener.Count("OnAllGamesReported"), 1u);
    EXPECT_GT(rig.listener.IndexOf("OnAllGamesReported"), rig.listener.IndexOf("OnGameData x"));
    for (const RecordingListener::Call& call : rig.listener.Calls())
        EXPECT_EQ(call.thread, kPolicyThreadName) << call.line;
    EXPECT_NE(log.Text().find("2 Main: Agent opted into beta successfully"), std::string::npos) << log.Text();

    // The opt-in succeeded once: a second one sends nothing.
    engine.SetBetaOptIn(false);
    // Send doubles as a barrier: it queues a call and waits for its result, so whatever was queued
    // before it on the policy thread has had its turn. Without it the count below could be read
    // before a second opt-in was sent.
    EXPECT_EQ(rig.Send("/game/y"), SimpleMessage::kNoResult);
    EXPECT_EQ(rig.CountRequests("POST", "/agent"), 1u);
    // The caller's own refresh: one more probe, and the session it reported.
    const size_t probes = rig.Requests(true).size() - rig.Requests().size();
    EXPECT_FALSE(engine.GetSession().empty());
    // The difference between the log with probes and the log without them is the number of probes,
    // so other requests made meanwhile do not disturb it.
    EXPECT_EQ(rig.Requests(true).size() - rig.Requests().size(), probes + 1);
    EXPECT_EQ(engine.GetUserId(), std::to_string(getuid()));
}

TEST(AgentEngine, GameStatusPollsFollowInstallsUninstallsAndListedJobs) {
    EngineSettings settings;
    // The extra entry of the games list has a member but no link, so the engine has nothing to
    // poll for it and must leave it out of the list it reports.
    EngineRig rig(true, {{"game_list_extra", {{"nolink", {{"a", 1}}}}}});
    rig.agent->SetGame("x", {{"installed", true},
                             {"members", Json::object()},
                             {"operations", Json::array({{{"repair", "/job/r"}}})}});
    rig.agent->SetGame("y", {{"installed", false}, {"members", Json::object()}});
    AgentManagerImpl& engine = rig.Make();
    engine.Start();
    ASSERT_TRUE(rig.listener.WaitFor("OnAllGamesReported"));
    EXPECT_EQ(rig.listener.Count("OnGameList x y"), 1u) << "a member without a link is not listed";
    EXPECT_FALSE(engine.FindGameResource("nolink"));

    // Must be spelled as the engine spells the key of this game's poll; with another name the
    // trigger would find no policy and the waits below would run out.
    const HashedKey x("game data x");
    auto pollX = [&](size_t nth) {
        // A trigger while the poll runs is dropped by its re-arm: a queued
        // call runs only after the pass that ran it.
        EXPECT_EQ(rig.Send("/game/y"), SimpleMessage::kNoResult);
        engine.GetPolicyHandler()->TriggerPolicy(x);
        ASSERT_TRUE(rig.WaitForRequest("/game/x", nth));
    };
    // Starts at 2 because the poll made at the start was the first. Polls 2 to 4 return the same
    // body, which must change nothing.
    for (size_t n = 2; n <= 4; ++n)
        pollX(n);
    // Two passes more, so that anything the polls made has had its turn.
    EXPECT_EQ(rig.Send("/game/y"), SimpleMessage::kNoResult);
    // One queued call could share its pass with work the last poll left behind; a second one lies
    // at least a pass later.
    EXPECT_EQ(rig.Send("/game/y"), SimpleMessage::kNoResult);
    // The listed repair job is recorded as an operation of the game, but it stays idle: the engine
    // neither asks for its progress nor deletes it unless something starts it.
    EXPECT_EQ(rig.CountRequests("GET", "/job/r") + rig.CountRequests("DELETE", "/job/r"), 0u);
    const Scoped<GameResource> game = engine.FindGameResource("x");
    ASSERT_TRUE(game);
    const Scoped<Operation> repair = game->FindOperation(kAgentOpRepair);
    ASSERT_TRUE(repair);
    EXPECT_EQ(repair->state, kOpIdle);
    EXPECT_EQ(rig.listener.Count("OnGameData x"), 1u) << "the same job poll after poll changes nothing";

    // The fifth poll sees "x" go from installed to not installed, which raises the event. The
    // sixth sees no change, so the count must stay at 1.
    rig.agent->SetGame("x", {{"installed", false}, {"members", Json::object()}});
    pollX(5);
    ASSERT_TRUE(rig.listener.WaitFor("OnGameUninstalled x"));
    pollX(6);
    // Waits for the sixth poll's pass to end. WaitForRequest returns when the request is logged,
    // which can be before the engine has handled the reply.
    EXPECT_EQ(rig.Send("/game/y"), SimpleMessage::kNoResult);
    EXPECT_EQ(rig.listener.Count("OnGameUninstalled x"), 1u);
    // "y" was never installed, so it has neither data to report nor an uninstall. The list is the
    // one line that may name it.
    for (const std::string& line : rig.listener.Lines())
        EXPECT_TRUE(line.find(" y") == std::string::npos || line == "OnGameList x y") << line;
}

TEST(AgentEngine, AnEmptyGamesListIsReportedAndNothingIsAwaited) {
    EngineSettings settings;
    EngineRig rig;
    rig.Make().Start();
    ASSERT_TRUE(rig.listener.WaitFor("OnAllGamesReported"));
    // The whole recording is compared, so the order counts and no further call may appear. The
    // bare "OnGameList" is the list call with no names after it.
    EXPECT_EQ(rig.listener.Lines(), (std::vector<std::string>{"OnGameList", "OnAllGamesReported"}));
}

TEST(AgentEngine, AFailedOptInIsLoggedAndSentAgainByTheNextCall) {
    EngineSettings settings;
    KeptLog log;
    EngineRig rig;
    StandinFault refused = Fault(Kind::kStatus, "/agent");
    // The probe is a GET on the same path. Without this restriction it would use up the fault, and
    // the opt-in would succeed.
    refused.method = "POST";
    rig.agent->AddFault(refused);
    AgentManagerImpl& engine = rig.Make();
    engine.SetOffline(true);
    engine.Start();
    ASSERT_EQ(rig.Send("/game/none"), SimpleMessage::kNoResult);  // after the queued opt-in
    EXPECT_NE(log.Text().find("4 Main: Agent beta optin failed: 2400"), std::string::npos) << log.Text();
    // A failed opt-in is not remembered as done, so this call sends a second POST. The one after
    // it follows a success and sends none, which leaves the total at 2.
    engine.SetBetaOptIn(true);
    ASSERT_EQ(rig.Send("/game/none"), SimpleMessage::kNoResult);
    EXPECT_EQ(rig.CountRequests("POST", "/agent"), 2u);
    EXPECT_NE(log.Text().find("2 Main: Agent opted into beta successfully"), std::string::npos);
    engine.SetBetaOptIn(true);
    ASSERT_EQ(rig.Send("/game/none"), SimpleMessage::kNoResult);
    EXPECT_EQ(rig.CountRequests("POST", "/agent"), 2u);
}

// What SendRequest's callback gets for each kind of reply, and which
// listener calls come with it.
TEST(AgentEngine, RepliesBecomeResultCodesAndErrorReports) {
    EngineSettings settings;
    EngineRig rig;
    AgentManagerImpl& engine = rig.Make();
    // Offline keeps the games list from being polled, so the listener calls and requests seen here
    // come from the cases alone.
    engine.SetOffline(true);
    engine.Start();
    struct Case {
        const char* name;
        StandinFault fault;
        int result;
        std::vector<std::string> calls;
    };
    // The path stays empty in these helpers; the loop fills it in for each case.
    auto errorMember = [](int error) {
        StandinFault f = Fault(Kind::kErrorMember, "");
        f.error = error;
        return f;
    };
    auto status = [](int code, const std::string& body = "") {
        StandinFault f = Fault(Kind::kStatus, "");
        f.status = code;
        f.body = body;
        return f;
    };
    // The edges matter most: 2100 and 3003 are taken as errors, while 2099 and 3004 give 0 and no
    // report. 1 counts although it lies outside that range. A fraction is cut off, so 2100.7
    // becomes 2100, and a number in quotes is no error. Among the refused statuses, 400 and 405
    // are reported as 2300, while 404 and 500 give no result silently.
    const Case cases[] = {
        {"empty 200", Fault(Kind::kEmptyBody, ""), 0, {}},
        {"error 2200", errorMember(2200), 2200, {"OnAgentError __system__ 2200 reason=scripted"}},
        {"error 0", errorMember(0), 0, {}},
        {"error as text", status(200, R"({"error":"2200"})"), 0, {}},
        {"error 2100.7", status(200, R"({"error":2100.7})"), 2100, {"OnAgentError __system__ 2100"}},
        {"error 3003", errorMember(3003), 3003, {"OnAgentError __system__ 3003 reason=scripted"}},
        {"error 2099", errorMember(2099), 0, {}},
        {"error 3004", errorMember(3004), 0, {}},
        {"error 1", errorMember(1), 1, {"OnAgentError __system__ 1 reason=scripted"}},
        {"500", status(500), SimpleMessage::kNoResult, {}},
        {"not JSON", Fault(Kind::kNotJson, ""), SimpleMessage::kNoResult, {}},
        {"404", status(404), SimpleMessage::kNoResult, {}},
        {"400", status(400), SimpleMessage::kNoResult, {"OnAgentError agent 2300"}},
        {"405", status(405), SimpleMessage::kNoResult, {"OnAgentError agent 2300"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A path per case, /t/0, /t/1 and so on, keeps one case's fault and request count from
        // touching another's.
        const std::string path = "/t/" + std::to_string(n++);
        StandinFault fault = c.fault;
        fault.pathPattern = path;
        rig.agent->AddFault(fault);
        const size_t before = rig.listener.Calls().size();
        EXPECT_EQ(rig.Send(path), c.result);
        const std::vector<std::string> lines = rig.listener.Lines();
        // Compares just what the listener got since the snapshot, so a call too many fails as
        // surely as one missing.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), c.calls);
        EXPECT_EQ(rig.CountRequests("GET", path), 1u) << "a refused request is not sent again";
    }
    // A body makes it a POST, sent as it stands.
    rig.agent->AddFault(Fault(Kind::kEmptyBody, "/posted"));
    EXPECT_EQ(rig.Send("/posted", R"({"a":1})"), 0);
    EXPECT_EQ(rig.CountRequests("POST", "/posted"), 1u);
}

TEST(AgentEngine, FilteredEventsNeverReachTheListenersForTheFirstGameOrTheClient) {
    // Neither an Agent nor a started engine is needed: the handlers are called directly and reach
    // the listener before they return, so the lines can be read right after each call.
    EngineRig rig(false);
    AgentManagerImpl& engine = rig.Make();
    struct Case {
        std::function<void(const std::string&)> raise;
        std::string expected;  // for the uid "x"; nothing for the other two
    } cases[] = {
        {[&](const std::string& u) { engine.OnPlayableChanged(u); }, "OnPlayableChanged x"},
        {[&](const std::string& u) { engine.OnGameVersion(u, "1.2"); }, "OnGameVersion x 1.2"},
        {[&](const std::string& u) { engine.OnInstallRunning(u, true); }, "OnInstallRunning x 1"},
        {[&](const std::string& u) { engine.OnUpdateStateEntered(u); }, "OnUpdateStateEntered x"},
        {[&](const std::string& u) { engine.OnUpdateStateLeft(u); }, "OnUpdateStateLeft x"},
        {[&](const std::string& u) { engine.OnBackgroundDownloadStarted(u); },
         "OnBackgroundDownloadStarted x"},
        {[&](const std::string& u) { engine.OnBackgroundDownloadFinished(u); },
         "OnBackgroundDownloadFinished x"},
        {[&](const std::string& u) { engine.OnInstallComplete(u, false); }, "OnInstallComplete x 0"},
    };
    for (const Case& c : cases) {
        // "Emberwild" with a capital is there to show that the filter matches exact names: it
        // passes like any other game.
        for (const char* uid : {"emberwild", "client", "Emberwild", "x"}) {
            const size_t before = rig.listener.Calls().size();
            c.raise(uid);
            const std::vector<std::string> lines = rig.listener.Lines();
            const std::vector<std::string> got(lines.begin() + static_cast<long>(before), lines.end());
            if (std::string(uid) == "x")
                EXPECT_EQ(got, std::vector<std::string>{c.expected});
            else if (std::string(uid) == "Emberwild")
                EXPECT_EQ(got.size(), 1u) << "the uids are compared exactly";
            else
                EXPECT_TRUE(got.empty()) << uid << ": " << c.expected;
        }
    }
    // A complete install of the two goes through; a game event of the first
    // game is its client event, of the client nothing.
    engine.OnInstallComplete("client", true);
    engine.OnGameEvent("emberwild", "ready", false);
    engine.OnGameEvent("client", "ready", true);
    engine.OnGameEvent("x", "ready", true);
    const std::vector<std::string> lines = rig.listener.Lines();
    // Four events were raised but three lines are expected. Had the client's game event come
    // through, it would stand among the last three and push the first one out.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"OnInstallComplete client 1", "OnClientEvent emberwild ready",
                                        "OnGameEvent x 1"}));
}

TEST(AgentEngine, ARotatedTokenIsFetchedAgainOnceAndTheResendCarriesIt) {
    EngineSettings settings;
    EngineRig rig;
    AgentManagerImpl& engine = rig.Make();
    engine.SetOffline(true);
    engine.Start();
    // Makes the connection first, so that the token it holds is already old after the rotation
    // below, and so that the opt-in lies before the snapshot.
    ASSERT_EQ(rig.Send("/game"), 0);
    const size_t before = rig.agent->Log().size();
    const std::string token = rig.agent->RotateAuthorization();
    ASSERT_EQ(rig.Send("/game"), 0);
    const std::vector<StandinRequest> all = rig.agent->Log();
    const std::vector<StandinRequest> after(all.begin() + static_cast<long>(before), all.end());
    // The refused request, one probe and the resend. A fourth entry would mean that the engine
    // probed or sent more often than the new token needs. The caller sees none of this: its result
    // is still 0.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].status, 401);
    EXPECT_TRUE(EngineRig::IsProbe(after[1]));
    EXPECT_EQ(after[2].path, "/game");
    EXPECT_EQ(after[2].Header("Authorization"), token);
    EXPECT_EQ(after[2].status, 200);
}

TEST(AgentEngine, AFailingHttpTransportSwitchesToThePipeForGood) {
    EngineSettings settings;
    KeptLog log;
    EngineRig rig;
    StandinFault refuse = Fault(Kind::kClose, "*", 1000);
    // Limits the fault to HTTP, so the same requests succeed once they go through the pipe.
    refuse.transport = "http";
    rig.agent->AddFault(refuse);
    AgentManagerImpl& engine = rig.Make(kAgentTransportHttp);
    engine.SetOffline(true);
    engine.Start();
    for (const char* path : {"/game", "/game", "/game/none"})
        EXPECT_NE(rig.Send(path), -1);
    // The switch belongs to the connection and not to a single request: a second line would mean
    // that a later request had gone back to HTTP or switched once more.
    size_t switched = 0;
    for (const std::string& line : log.Lines())
        switched += line.find("Transport changed to") != std::string::npos;
    EXPECT_EQ(switched, 1u) << log.Text();
    EXPECT_NE(log.Text().find("Transport changed to NAMEDPIPE"), std::string::npos);
    // The opt-in's first send went over HTTP (the transport's own attempts
    // all cut); from then on everything went through the pipe.
    const std::vector<StandinRequest> sent = rig.Requests();
    size_t firstPipe = 0;
    // Skips the leading HTTP entries, however many attempts the transport made within its one
    // send, and checks that they all belong to the opt-in. The rest must be the opt-in again and
    // the three requests, which makes four.
    while (firstPipe < sent.size() && sent[firstPipe].transport == "http") {
        EXPECT_EQ(sent[firstPipe].method + " " + sent[firstPipe].path, "POST /agent");
        ++firstPipe;
    }
    ASSERT_GE(firstPipe, 1u);
    ASSERT_EQ(sent.size() - firstPipe, 4u) << "the opt-in again and the three requests";
    for (size_t i = firstPipe; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].transport, "pipe") << sent[i].method << " " << sent[i].path;
}

// A message that writes its steps down; it sends what it is told to.
class ScriptMessage : public BaseMessage {
  public:
    // The steps go into the caller's vector, which is held by reference and must outlive the
    // message.
    ScriptMessage(std::vector<std::string>& steps, bool sends, bool notifyWhenUnreachable)
        : steps_(steps), sends_(sends), notifyWhenUnreachable_(notifyWhenUnreachable) {}
    const char* GetPath() override { return "/game"; }
    void Begin() override {
        steps_.push_back("begin");
        // Without this state the run would have nothing to send, and BuildRequest would not be
        // reached.
        state = kMessageSend;
    }
    void BuildRequest(AgentRequest& request) override {
        // Leaving the request untouched is how a message says that it has nothing to send after
        // all.
        if (sends_)
            BaseMessage::BuildRequest(request);
    }
    void Notify(AgentEvents& /*events*/) override { steps_.push_back("notify"); }
    // The return value decides whether the engine calls Notify after an unreachable Agent. The
    // base class still gets its turn, but its own answer is ignored in favour of the one the test
    // chose.
    bool OnAgentUnreachable() override {
        steps_.push_back("unreachable");
        BaseMessage::OnAgentUnreachable();
        return notifyWhenUnreachable_;
    }
    void Finish() override { steps_.push_back("finish"); }

  private:
    std::vector<std::string>& steps_;
    bool sends_;
    bool notifyWhenUnreachable_;
};

TEST(AgentEngine, AMessageThatBuildsNoRequestEndsWithoutAProbeOrASend) {
    EngineSettings settings;
    EngineRig rig;
    AgentManagerImpl& engine = rig.Make();
    std::vector<std::string> steps;
    // RunMessage works on the calling thread, so the engine need not be started and the steps are
    // complete when it returns.
    engine.RunMessage(new ScriptMessage(steps, false, false));
    EXPECT_EQ(steps, (std::vector<std::string>{"begin", "finish"}));
    // The log holds no probe either: the engine looks at the request first and contacts the Agent
    // only if there is something to send.
    EXPECT_TRUE(rig.agent->Log().empty());
}

TEST(AgentEngine, AnUnreachableAgentEndsTheRunAndNotifiesWhenTheMessageAsks) {
    // Nobody answers in this test, so the probe timeout is cut to 200 ms to keep the two runs
    // short.
    EngineSettings settings(5000, 20, 5, /*probeMs=*/200);
    EngineRig rig(false);
    AgentManagerImpl& engine = rig.Make();
    for (bool notify : {false, true}) {
        std::vector<std::string> steps;
        engine.RunMessage(new ScriptMessage(steps, true, notify));
        std::vector<std::string> expected = {"begin", "unreachable"};
        if (notify)
            expected.push_back("notify");
        // "finish" is missing in both lists: a run that ends with an unreachable Agent skips it,
        // so a message must not rely on Finish for its cleanup in that case.
        EXPECT_EQ(steps, expected);
    }
    // One report for each of the two runs, whether or not the message asked to be notified.
    EXPECT_EQ(rig.listener.Calls().size(), 2u);
    EXPECT_EQ(rig.listener.Lines()[0].rfind("OnAgentError agent 1 filename=", 0), 0u);
}

// The loop's order: the batch taken in one swap, then the due policies, then
// what was queued meanwhile.
TEST(AgentEngine, WorkQueuedDuringABatchRunsAfterThatPassesDuePolicies) {
    EngineSettings settings;
    EngineRig rig;
    AgentManagerImpl& engine = rig.Make();
    engine.SetOffline(true);
    std::vector<std::string> order;  // the policy thread's alone until the end
    std::promise<void> done;
    // A policy message that leaves a mark and is done at once, so its place in the order is
    // visible and no request is involved.
    class Stamp : public BaseMessage {
      public:
        explicit Stamp(std::vector<std::string>& out) : out_(out) {}
        void Begin() override {
            out_.push_back("policy");
            state = kMessageDone;
        }
        void Notify(AgentEvents& /*events*/) override {}

      private:
        std::vector<std::string>& out_;
    };
    const HashedKey key("loop order");
    // Added before the start and without an interval of its own, so after its first run it comes
    // due when it is triggered.
    engine.GetPolicyHandler()->AddPolicy(key, new Policy(new Stamp(order), kNoPollMs));
    engine.Start();
    // Two passes: the first may take this call in its own batch, before the
    // new policy's first run.
    ASSERT_EQ(rig.Send("/game/none"), SimpleMessage::kNoResult);
    ASSERT_EQ(rig.Send("/game/none"), SimpleMessage::kNoResult);
    // Allowed because the policy has had its first run by now and is not triggered again before
    // the calls below, so the policy thread leaves the vector alone.
    order.clear();
    // The thread is held in a call of its own while the two are queued, so
    // that one swap takes both.
    std::promise<void> entered, release;
    engine.QueueCall([&] {
        entered.set_value();
        release.get_future().wait();
    });
    // Once this is ready, the batch holding the blocking call has already been taken. What is
    // queued from here on waits together for the next swap.
    ASSERT_EQ(entered.get_future().wait_for(kGuard), std::future_status::ready);
    engine.QueueCall([&] {
        order.push_back("first");
        // Queued from inside a running batch, so it lands in the following one. The policy
        // triggered right after it still runs first, since due policies come between two batches.
        engine.QueueCall([&] {
            order.push_back("queued during the batch");
            done.set_value();
        });
        engine.GetPolicyHandler()->TriggerPolicy(key);
    });
    engine.QueueCall([&] { order.push_back("second"); });
    // Must come after both calls are queued. Released earlier, the thread could take "first"
    // alone, and "second" would then run after the policy.
    release.set_value();
    // The promise is set by the last of the four steps, after its entry is written, so the vector
    // can be read here without a lock.
    ASSERT_EQ(done.get_future().wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "policy", "queued during the batch"}));
}

// A 401 that never ends, and an Agent whose probe answers while every
// transport fails: each run resends a bounded number of times, the gaps
// growing, then reports the Agent unreachable; the next request goes through.
TEST(AgentEngine, ResendsAreBoundedAndBackOffThenTheAgentCountsAsUnreachable) {
    constexpr uint32_t kBackoffMs = 20;
    constexpr uint32_t kLimit = 5;
    EngineSettings settings(5000, kBackoffMs, kLimit);
    struct Case {
        const char* name;
        StandinFault fault;
    };
    // Answers 401 for longer than the run can last, so a new token after each probe does not help.
    // The other case cuts the connection instead, while probes still succeed because the fault
    // names just the one path.
    StandinFault refused = Fault(Kind::kStatus, "/bad", 1000);
    refused.status = 401;
    const Case cases[] = {{"401 forever", refused},
                          {"every transport fails", Fault(Kind::kClose, "/bad", 1000)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        rig.agent->AddFault(c.fault);
        // One transport at a time, so that each send is one request.
        AgentManagerImpl& engine = rig.Make(kAgentTransportHttp);
        engine.SetOffline(true);
        engine.Start();
        // Atomic because the callback would run on the policy thread while the test reads the flag
        // here.
        std::atomic<bool> called{false};
        engine.SendRequest("/bad", "", [&called](int) { called = true; });
        // The code is 2 here, where probes are answered but the sends fail; with no Agent to be
        // found at all it is 1.
        const std::string unreachable = "OnAgentError agent 2 filename=" + rig.tree.agentApp;
        ASSERT_TRUE(rig.listener.WaitFor(unreachable)) << testing::PrintToString(rig.listener.Lines());
        EXPECT_EQ(rig.listener.Count(unreachable), 1u);
        // Also a barrier: when it returns, the failed run is over, so a late callback would
        // already have set the flag checked below.
        EXPECT_EQ(rig.Send("/game"), 0) << "the next request goes through";
        EXPECT_FALSE(called) << "an unreachable Agent ends the run without its callback";

        // Each send of the run is a new probe and what follows it up to the
        // next (a transport makes attempts of its own within one send).
        struct Send {
            int64_t probeMs;
            int64_t lastMs;
        };
        std::vector<Send> sends;
        bool inRun = false;
        for (const StandinRequest& r : rig.agent->Log()) {
            // The first send begins at the first request for the path, since the probe that served
            // it may lie further back in the log. Later sends begin at their probe.
            if (r.path == "/bad" && !inRun) {
                inRun = true;
                sends.push_back({r.timeMs, r.timeMs});
            } else if (inRun && EngineRig::IsProbe(r)) {
                sends.push_back({r.timeMs, r.timeMs});
            } else if (inRun && r.path == "/bad") {
                // A further attempt within the same send moves its end, so that the gap is
                // measured from the last thing sent before the wait.
                sends.back().lastMs = r.timeMs;
            } else if (inRun) {
                // The first other request is the GET /game sent after the failure, so the run has
                // ended.
                break;
            }
        }
        // With a limit of 5 that makes six sends, the first being no resend.
        ASSERT_EQ(sends.size(), kLimit + 1) << "the first send and its resends";
        // The first resend goes at once; the 2nd waits at least the base and
        // each later one at least twice as long as the one before.
        int64_t wait = kBackoffMs;
        // Starts at the second resend, index 2. With a base of 20 the lower bounds are 20, 40, 80
        // and 160 ms for indexes 2 to 5. There is no upper bound, as a busy machine may add any
        // delay.
        for (size_t i = 2; i < sends.size(); ++i, wait *= 2)
            EXPECT_GE(sends[i].probeMs - sends[i - 1].lastMs, wait) << "resend " << i;
    }
}

TEST(AgentEngine, StopSaysGoodbyeOnceAndDropsWorkNotYetTaken) {
    EngineSettings settings(/*idleTimeoutMs=*/300);
    EngineRig rig;
    rig.agent->AddFault(Fault(Kind::kHang, "/hang"));
    AgentManagerImpl& engine = rig.Make(kAgentTransportHttp);
    engine.SetOffline(true);
    engine.Start();
    // A farewell is owed only after a successful connection, so this request has to succeed before
    // the hang.
    ASSERT_EQ(rig.Send("/game"), 0);
    // The thread is held inside the hung request; what is queued meanwhile is never taken.
    engine.SendRequest("/hang", "", {});
    // Makes sure that the thread is stuck in the request before more is queued; otherwise "/later"
    // could be taken in the same batch.
    ASSERT_TRUE(rig.WaitForRequest("/hang"));
    std::atomic<bool> ran{false};
    engine.SendRequest("/later", "", [&ran](int) { ran = true; });
    const uint32_t start = Corvanth::Time::MillisecondsSinceBoot();
    // Has to wait for the hung request, which ends by the idle timeout of 300 ms. The work still
    // queued is then dropped without its callback.
    engine.Stop();
    std::printf("Stop with a hung request: %u ms (idle timeout 300 ms)\n",
                Corvanth::Time::MillisecondsSinceBoot() - start);
    engine.Stop();
    EXPECT_FALSE(ran);
    EXPECT_EQ(rig.CountRequests("GET", "/later"), 0u);
    EXPECT_EQ(rig.CountRequests("DELETE", "/agent"), 1u);
    // Destroys the engine, so the reference above must not be used from here on. The count is read
    // once more because the destructor stops the engine too.
    rig.engine.reset();  // the destructor's Stop does nothing more
    EXPECT_EQ(rig.CountRequests("DELETE", "/agent"), 1u);
}

TEST(AgentEngine, AMissingAgentIsReportedOnTheCallersThreadAndStopSendsNothing) {
    EngineSettings settings(5000, 20, 5, /*probeMs=*/200);
    EngineRig rig(false);
    AgentManagerImpl& engine = rig.Make();
    // Called without a start, so there is no policy thread: the probe, its failure and the
    // listener call all happen inside this call on the test's own thread.
    engine.GetSession();
    const std::vector<RecordingListener::Call> calls = rig.listener.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].line.rfind("OnAgentError agent 1 filename=", 0), 0u) << calls[0].line;
    // The report must name a file after "filename=", so that the listener learns which Agent could
    // not be launched.
    EXPECT_GT(calls[0].line.size(), std::string("OnAgentError agent 1 filename=").size());
    EXPECT_EQ(calls[0].thread, Corvanth::Thread::GetName());
    EXPECT_STREQ(Corvanth::Thread::GetName(), "Main");
    engine.Stop();
}

TEST(AgentEngine, OfflineBeforeStartNeverPollsTheGamesListButRunsQueuedCalls) {
    EngineSettings settings;
    EngineRig rig;
    rig.agent->SetGame("x", {{"installed", true}, {"members", Json::object()}});
    AgentManagerImpl& engine = rig.Make();
    engine.SetOffline(true);
    engine.Start();
    engine.RefreshGameList();
    // The wait gives the refresh before it the chance to run. A poll of the list, if one were
    // made, would be in the log by the count below; the same goes for the trigger and the second
    // Send.
    EXPECT_EQ(rig.Send("/game/x"), 0);
    engine.TriggerGameList(0);
    EXPECT_EQ(rig.Send("/game/x"), 0);
    // Counts the list itself. The two requests for "/game/x" have another path and do not enter
    // into it.
    EXPECT_EQ(rig.CountRequests("GET", "/game"), 0u);
    EXPECT_EQ(rig.CountRequests("POST", "/agent"), 1u) << "the opt-in is queued work too";
}

}  // namespace
}  // namespace Agent::test
