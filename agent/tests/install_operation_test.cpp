// Installs and updates through the engine against the stand-in Agent: the
// install dialogue from the instructions through the form to done, progress
// errors, the update of an installed game, stopping and cancelling, the
// Agent's own update and the install contexts; and the operation's own
// rules driven directly: the start bodies, Start in each state and the local
// answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/AgentRecordsJson.h"
#include "agent/InstallOperation.h"
#include "agent/SimpleMessage.h"
#include "agent/tests/EngineRig.h"
#include "agent/tests/InstallJournal.h"
#include "agent/tests/RecordingEvents.h"
#include "json/Reader.h"

namespace Agent::test {
namespace {

using zn::test::StandinRequest;

// A game the stand-in does not have installed yet; it gets version 7 at 1003.
Json NewGame(bool form = true, const Json& pollErrors = Json::object()) {
    Json install = {{"form", form},
                    {"languages", {"enUS", "deDE"}},
                    {"members", {{"current_version", 7}, {"local_version", "1.0.0.7"}}}};
    if (!pollErrors.empty())
        install["poll_errors"] = pollErrors;
    return {{"installed", false}, {"members", Json::object()}, {"install", install}};
}

Json InstalledGame() {
    return {{"installed", true}, {"members", {{"current_version", 3}, {"local_version", "1.0.0.3"}}}};
}

// The rig with a journal beside its listener, started.
struct InstallRig {
    // The game is set and the journal is listening before the thread starts, so the first poll
    // already finds the game and no early line is lost.
    explicit InstallRig(const std::string& uid, const Json& game) {
        rig.agent->SetGame(uid, game);
        rig.Make().AddListener(&journal);
        rig.engine->Start();
    }
    AgentManagerImpl& engine() { return *rig.engine; }
    // Lets the policy thread finish a pass: a request of its own runs after it.
    void Pass() { EXPECT_EQ(rig.Send("/game/none"), SimpleMessage::kNoResult); }
    // The requests of the job and of the game's status from the job's first
    // on, as "METHOD path".
    std::vector<std::string> Trace(const std::string& status) const {
        std::vector<std::string> out;
        const std::string uri = JobUri();
        // Status requests are let in only once a job request is in the list. The game is also
        // polled before the job exists, and those polls would put the start of the trace at a
        // place that varies from run to run.
        for (const StandinRequest& r : rig.Requests())
            if (r.path == uri || (r.path == status && !out.empty()))
                out.push_back(r.method + " " + r.path);
        return out;
    }
    // Returns a copy of the earliest match, or nothing, so callers assert on the result before
    // they read it.
    std::optional<StandinRequest> First(const std::string& method, const std::string& path) const {
        for (const StandinRequest& r : rig.Requests())
            if (r.method == method && r.path == path)
                return r;
        return std::nullopt;
    }
    // The job the stand-in made for the install: the only one in these runs.
    std::string JobUri() const {
        // Searching backwards from position 0 can match only at the start of the path, which makes
        // this a prefix test.
        for (const StandinRequest& r : rig.Requests())
            if (r.path.rfind("/job/", 0) == 0)
                return r.path;
        return "";
    }
    // Stops the policy thread, so that no context is called any more.
    void Stop() { rig.engine->Stop(); }

    // Members are destroyed in reverse order, so the rig and its engine go before the journal they
    // report to.
    InstallJournal journal;  // outlives the engine
    EngineSettings settings;
    EngineRig rig;
};

Scoped<LocalRequestInfo> FinalAnswers() {
    Scoped<LocalRequestInfo> answers = new LocalRequestInfo;
    answers->gameDir = "/Games/x";
    answers->eulaAccepted = true;
    answers->primaryLanguage = "enUS";
    answers->finalized = true;
    return answers;
}

// The order of calls is the point here: register a context, wait for the form, send a refused
// answer, wait for the form again, then submit the final answers. Each wait is needed because the
// policy thread does the work between the calls.
TEST(InstallThroughTheAgent, TheDialogueRunsFromTheFormThroughTheAnswersToDone) {
    struct Case {
        const char* uid;
        std::vector<std::string> end;  // after the first progress
    } cases[] = {
        {"x",
         {"OnInstallProgress x", "OnOperationStatus x 1 1", "OnInstallRunning x 1", "OnInstallProgress x",
          "OnInstallProgress x", "OnGameEvent x 1", "OnOperationStatus x 1 0"}},
        // The first game's running report is filtered, and its end is the client's event.
        {"emberwild",
         {"OnInstallProgress emberwild", "OnOperationStatus emberwild 1 1", "OnInstallProgress emberwild",
          "OnInstallProgress emberwild", "OnClientEvent emberwild 7", "OnOperationStatus emberwild 1 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        const std::string uid = c.uid;
        InstallRig run(uid, NewGame());
        RecordingContext context(&run.journal, uid);
        ASSERT_TRUE(run.engine().RegisterInstallContext(&context));
        ASSERT_TRUE(run.journal.WaitFor("ctx OnInstallFormRequest " + uid));

        const std::optional<StandinRequest> start = run.First("POST", "/install");
        ASSERT_TRUE(start);
        // The body is compared as text, so the order of its members is checked too. The uid
        // appears twice, as the "uid" member and as the third element of the dataset.
        EXPECT_EQ(start->body,
                  R"({"uid":")" + uid +
                      R"(","instructions_patch_url":"http://patch/game","instructions_product":"prod",)"
                      R"("instructions_dataset":["torrent","mac",")" +
                      uid + R"(","tag1"]})");
        EXPECT_EQ(start->status, 201);

        // A relative folder is refused: the form comes again with its error,
        // and the install waits for new answers without polling.
        ParsedData partial;
        partial.Set("game_dir", "relative");
        run.engine().UpdateLocalRequestInfo(uid, partial);
        // The count of 2 is needed: the first form request is already in the journal, and a wait
        // for just one would return before the refusal had arrived.
        ASSERT_TRUE(run.journal.WaitFor("ctx OnInstallFormRequest " + uid, 2));
        EXPECT_EQ(context.GameDirError(), 2102);
        {
            // The block frees the handler's mutex before the final answers are submitted. The
            // operation is fetched before the lock is taken, and the policy is read under it
            // because the policy thread is running.
            const Scoped<InstallOperation> install = run.engine().GetInstallOperation(uid);
            Corvanth::Lock::ScopedLock lock(run.engine().GetPolicyHandler()->GetMutex());
            const Scoped<Policy>& policy = run.engine().GetPolicyHandler()->FindPolicy(install->PolicyKey());
            ASSERT_TRUE(policy);
            EXPECT_EQ(policy->interval, uint64_t{kNoPollMs} * 1000);
        }

        const Scoped<LocalRequestInfo> answers = FinalAnswers();
        run.engine().SubmitLocalRequestInfo(uid, answers);
        // This is the last line of both cases, so once it is there the journal holds the whole run
        // and can be compared as a whole.
        ASSERT_TRUE(run.journal.WaitFor("OnOperationStatus " + uid + " 1 0"));

        const std::string uri = run.JobUri();
        ASSERT_FALSE(uri.empty());
        std::string expectedAnswers;
        // The expected text comes from the same writer the install uses. The check is therefore
        // that the submitted answers arrive whole and unchanged, not how they are spelled.
        WriteInstallAnswers(expectedAnswers, *answers);
        std::vector<std::string> posts;
        for (const StandinRequest& r : run.rig.Requests())
            if (r.method == "POST" && r.path == uri)
                posts.push_back(r.body);
        ASSERT_EQ(posts.size(), 2u);
        // Only the folder was given, so the form's other answers stay out of the body, but
        // tome_torrent goes along even when it is empty. The final answers replace this with the
        // full set.
        EXPECT_EQ(posts[0], R"({"game_dir":"relative","tome_torrent":""})");
        EXPECT_EQ(posts[1], expectedAnswers);
        // Nothing is polled between the refused answers and the accepted
        // ones; then three polls run, and the 1003 one brings the game's
        // status poll in the next pass.
        const std::string status = "/game/" + uid;
        const std::vector<std::string> trace = run.Trace(status);
        ASSERT_GE(trace.size(), 6u);
        // Only the first six requests are compared, because further status polls may follow at the
        // end and their number depends on timing.
        EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + 6),
                  (std::vector<std::string>{"POST " + uri, "POST " + uri, "GET " + uri, "GET " + uri,
                                            "GET " + status, "GET " + uri}));

        // The context writes to the same journal as the listener, with "ctx" in front, so this
        // also checks the order between context calls and engine events. The first six lines are
        // common to both games, and each case adds its own end.
        std::vector<std::string> expected = {
            "ctx OnRegistered " + uid,         "ctx OnInstallFormRequest " + uid,
            "ctx OnInstallFormRequest " + uid, "ctx OnInstallFormRequest " + uid,
            "ctx OnInstallStarted " + uid,     "OnInstallFormAccepted " + uid};
        expected.insert(expected.end(), c.end.begin(), c.end.end());
        EXPECT_EQ(run.journal.Lines(), expected);
        // The context is declared after the rig and so is destroyed before it. Without this stop
        // the policy thread could still call a context that is gone.
        run.Stop();
    }
}

TEST(InstallThroughTheAgent, ProgressErrorsAreReportedAndClearedOrEndTheJob) {
    const Json details = {{"disk", "/"}};
    // Error 3100 leaves the job running: it is reported with its message trimmed, and the next
    // answer without an error clears it. Error 2200 ends the job, so completion and the idle
    // status come first and the error is the last line.
    struct Case {
        const char* name;
        Json pollErrors;
        std::vector<std::string> expected;
    } cases[] = {
        {"outside the error window: raised, then cleared",
         {{"1", {{"error", 3100}, {"error_message", "  disk busy \n"}, {"error_details", details}}}},
         {"OnInstallProgress x", "OnOperationStatus x 1 1", "OnInstallRunning x 1", "OnInstallProgress x",
          "OnAgentError x 3100 disk=/ [disk busy] 0", "OnInstallProgress x", "OnErrorCleared x 3100",
          "OnInstallProgress x", "OnGameEvent x 1", "OnOperationStatus x 1 0"}},
        {"inside the error window: the job ends",
         {{"1", {{"error", 2200}}}},
         {"OnInstallProgress x", "OnOperationStatus x 1 1", "OnInstallRunning x 1", "OnInstallComplete x 1",
          "OnOperationStatus x 1 0", "OnInstallProgress x", "OnAgentError x 2200 [] 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRig run("x", NewGame(false, c.pollErrors));
        // With no journal the context's calls leave no lines, and the expected lists hold the
        // listener's events alone.
        RecordingContext context(nullptr, "x");
        ASSERT_TRUE(run.engine().RegisterInstallContext(&context));
        // The wait is for the last expected line rather than for the idle status, since in the
        // second case two more lines come after that status.
        ASSERT_TRUE(run.journal.WaitFor(c.expected.back()));
        EXPECT_EQ(run.journal.Lines(), c.expected);
        run.Stop();
    }
}

TEST(InstallThroughTheAgent, AnInstalledGameIsUpdatedWithoutAForm) {
    InstallRig run("u1", InstalledGame());
    // The resource has to exist and have its first status answer before the install starts. That
    // answer marks the game as installed, and this mark is what turns the start into an update.
    run.engine().GetGameResource("u1");
    ASSERT_TRUE(run.rig.listener.WaitFor("OnGameData u1"));
    run.engine().StartInstall("u1", false);
    ASSERT_TRUE(run.journal.WaitFor("OnOperationStatus u1 1 0"));
    const std::optional<StandinRequest> start = run.First("POST", "/update");
    ASSERT_TRUE(start);
    // An update names only the game. The instructions belong to the first install and are left
    // out.
    EXPECT_EQ(start->body, R"({"uid":"u1"})");
    EXPECT_EQ(run.rig.CountRequests("POST", "/install"), 0u);
    // Running is reported with 0 for an update where a new install gives 1, and so is the closing
    // game event. The update state is entered with the first progress and left before the job
    // ends.
    EXPECT_EQ(
        run.journal.Lines(),
        (std::vector<std::string>{"OnInstallProgress u1", "OnUpdateStateEntered u1",
                                  "OnOperationStatus u1 1 1", "OnInstallRunning u1 0", "OnInstallProgress u1",
                                  "OnUpdateStateLeft u1", "OnGameEvent u1 0", "OnOperationStatus u1 1 0"}));
}

TEST(InstallThroughTheAgent, StopAndCancelSendTheDeleteAndKeepTheLastFractions) {
    struct Case {
        bool cancel;
        int status;
    } cases[] = {{true, kOperationCancelled}, {false, kOperationIdle}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cancel ? "cancel" : "stop");
        InstallRig run("x", NewGame(false));
        RecordingContext context(nullptr, "x");
        ASSERT_TRUE(run.engine().RegisterInstallContext(&context));
        // The stop has to come after the first progress, so that there is a job to delete and
        // there are fractions to keep.
        ASSERT_TRUE(run.journal.WaitFor("OnInstallRunning x 1"));
        if (c.cancel)
            run.engine().CancelInstall("x");
        else
            run.engine().StopInstall("x");
        const std::string last = "OnOperationStatus x 1 " + std::to_string(c.status);
        ASSERT_TRUE(run.journal.WaitFor(last));
        const std::string uri = run.JobUri();
        EXPECT_EQ(run.rig.CountRequests("DELETE", uri), 1u);
        // Nothing stands between running and the final status: no further progress is reported and
        // there is no game event, as the game was not installed.
        EXPECT_EQ(run.journal.Lines(),
                  (std::vector<std::string>{"OnInstallProgress x", "OnOperationStatus x 1 1",
                                            "OnInstallRunning x 1", last}));
        const std::vector<InstallJournal::StatusSeen> statuses = run.journal.Statuses();
        // The first status is the running one and the second is the one the stop caused. The
        // second still carries the 0.3 of the last poll, not zeros.
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_DOUBLE_EQ(statuses[1].progress, 0.3);
        EXPECT_DOUBLE_EQ(statuses[1].playableProgress, 0.3);
        // A stopped operation is idle: stopping it again changes nothing.
        run.engine().StopInstall("x");
        // That something is not sent cannot be waited for. The pass gives the policy thread its
        // turn, so a second DELETE would be in the log by the time it is counted.
        run.Pass();
        EXPECT_EQ(run.rig.CountRequests("DELETE", uri), 1u);
        run.Stop();
    }
}

TEST(InstallThroughTheAgent, TheAgentUpdateRunsOnceAndASecondCallSendsNothing) {
    InstallRig run("x", NewGame());
    run.engine().UpdateAgent();
    // The Agent's own update runs under a uid of its own and needs no context. It is one GET and
    // has no job to poll, so a progress line and the closing event are all it reports.
    ASSERT_TRUE(run.journal.WaitFor("OnGameEvent corvanth_update_agent 1"));
    EXPECT_EQ(run.journal.Lines(), (std::vector<std::string>{"OnInstallProgress corvanth_update_agent",
                                                             "OnGameEvent corvanth_update_agent 1"}));
    std::vector<StandinRequest> gets;
    for (const StandinRequest& r : run.rig.Requests())
        if (r.method == "GET" && r.path == "/agent")
            gets.push_back(r);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_TRUE(gets[0].HasHeader("Authorization"));

    run.engine().UpdateAgent();
    // Two full passes give a second request time to be sent before the count is taken.
    run.Pass();
    run.Pass();
    EXPECT_EQ(run.rig.CountRequests("GET", "/agent"), 1u);
}

TEST(InstallThroughTheAgent, OneContextPerUidAndNoneForAnInstalledGame) {
    InstallJournal journal;  // the contexts outlive the engine's thread
    RecordingContext first(&journal, "x"), second(&journal, "x"), present(&journal, "p");
    EngineSettings settings;
    EngineRig rig;
    rig.agent->SetGame("x", NewGame());
    rig.agent->SetGame("p", InstalledGame());
    AgentManagerImpl& engine = rig.Make();
    engine.Start();
    engine.GetGameResource("p");
    // The refusal of "p" rests on its being known as installed, so its first status answer must be
    // in before a context is registered for it.
    ASSERT_TRUE(rig.listener.WaitFor("OnGameData p"));

    ASSERT_TRUE(engine.RegisterInstallContext(&first));
    EXPECT_FALSE(engine.RegisterInstallContext(&second));
    EXPECT_FALSE(engine.RegisterInstallContext(&present));
    EXPECT_EQ(engine.FindInstallContext("p"), nullptr);
    // This context was refused and shares its uid with the registered one. Removal goes by the
    // context itself, not by uid, so the first must still be found.
    engine.UnregisterInstallContext(&second);
    EXPECT_EQ(engine.FindInstallContext("x"), &first);
    // Waiting here lets the form request arrive while the context is still registered, which fixes
    // the journal's contents before the context is taken out.
    ASSERT_TRUE(journal.WaitFor("ctx OnInstallFormRequest x"));
    engine.UnregisterInstallContext(&first);
    EXPECT_EQ(engine.FindInstallContext("x"), nullptr);
    // A refused context is not called at all, not even to be told of the refusal. All three write
    // to one journal, so the exact list below also shows that unregistering makes no call.
    EXPECT_EQ(second.Calls(), 0);
    EXPECT_EQ(present.Calls(), 0);
    EXPECT_EQ(journal.Lines(),
              (std::vector<std::string>{"ctx OnRegistered x", "ctx OnInstallFormRequest x"}));
}

TEST(InstallThroughTheAgent, StopAllSparesTheFirstGameAndKeepsTheAgentOutOfIt) {
    EngineRig rig(false);
    AgentManagerImpl& engine = rig.Make();
    engine.SetOffline(true);  // no thread and no polls: the stops are read as they stand
    const Scoped<InstallOperation> first = engine.GetInstallOperation("emberwild");
    const Scoped<InstallOperation> other = engine.GetInstallOperation("x");
    // The states are set by hand to look like running jobs; no job exists behind them.
    first->state = kOpPoll;
    other->state = kOpPoll;
    engine.StopBackgroundDownloads(kAgentOpInstall);
    EXPECT_EQ(other->state, kOpPoll) << "an install is no background download";
    engine.StopAllOperations();
    EXPECT_EQ(first->state, kOpPoll);
    // Stopping only marks the operation. The DELETE is left to the policy thread, and with none
    // running the mark stays visible.
    EXPECT_EQ(other->state, kOpStopping);
}

// ---- The operation driven directly ------------------------------------------------------

struct Driven {
    // An operation with its game data but no engine, policy or thread, so that a test can set its
    // fields and call one step at a time. data is declared before install, whose constructor takes
    // it.
    explicit Driven(bool installed = false, const std::string& uid = "g")
        : data(new GameData(uid)), install(new InstallOperation(uid, data, true)) {
        data->SetPresent(installed);
    }
    std::string StartBody() {
        AgentRequest request;
        install->BuildStartRequest(request);
        // The body is taken by pointer and length, and copied into the string before the local
        // request goes away.
        return std::string(request.body, request.bodyLength);
    }
    Scoped<GameData> data;
    Scoped<InstallOperation> install;
    testing::RecordingEvents events;
};

TEST(InstallOperation, StartBodiesAndPaths) {
    // Whether the game is installed picks the path and the short body. For a new install the type
    // gives the first dataset element, and the encrypted flag adds one at the end. The second case
    // has a quote and a backslash in the uid, and both must come out escaped.
    struct Case {
        const char* uid;
        bool installed;
        InstallType type;
        bool encrypted;
        const char* path;
        const char* body;
    } cases[] = {
        {"g", true, kInstallTorrent, false, "/update", R"({"uid":"g"})"},
        {"q\"x\\", true, kInstallTorrent, false, "/update", R"({"uid":"q\"x\\"})"},
        {"g", false, kInstallTorrent, false, "/install",
         R"({"uid":"g","instructions_patch_url":"u","instructions_product":"","instructions_dataset":["torrent","mac","g","t"]})"},
        {"g", false, kInstallDisk, true, "/install",
         R"({"uid":"g","instructions_patch_url":"u","instructions_product":"","instructions_dataset":["disk","mac","g","t","encrypted"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Driven d(c.installed, c.uid);
        // The instructions are set in each case, installed or not, so the update bodies show that
        // they are left out and not merely absent.
        d.install->SetPatchInfo(kInstructionsUrl, "u", "");
        d.install->SetDatasetTag("t");
        d.install->installType = c.type;
        d.install->encrypted = c.encrypted;
        EXPECT_STREQ(d.install->GetPath(), c.path);
        const std::string body = d.StartBody();
        EXPECT_EQ(body, c.body);
        // Reading the body back shows that the escaped uid is valid JSON and gives the original
        // characters.
        EXPECT_EQ(Json::parse(body)["uid"], c.uid);
    }
    // Only the URL kind of instructions is taken.
    Driven d;
    d.install->SetPatchInfo(kInstructionsJson, "other", "p");
    EXPECT_EQ(d.install->patchUrl, "");
}

TEST(InstallOperation, StartActsByState) {
    // Only an idle operation starts over. If the game is not installed all is cleared, and if it
    // is the URL and the answers are kept. A stopping one returns to polling the job it has, and
    // one that is starting, polling or at the form stays as it is.
    struct Case {
        int state;
        bool installed;
        int after;
        bool cleared;  // the URL, the answers, the form and the progress start anew
    } cases[] = {
        {kOpForm, false, kOpForm, false},   {kOpStopping, false, kOpPoll, false},
        {kOpIdle, false, kOpStart, true},   {kOpIdle, true, kOpStart, false},
        {kOpStart, false, kOpStart, false}, {kOpPoll, false, kOpPoll, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + (c.installed ? " installed" : ""));
        Driven d(c.installed);
        d.install->SetPatchInfo(kInstructionsUrl, "u", "p");
        d.data->GetLocalRequestInfo()->gameDir = "/d";
        // Holding the old object keeps its memory in use, so a new one cannot get the same address
        // and the comparison of pointers below is sound.
        const Scoped<InstallProgressInfo> progress = d.install->progressInfo;
        d.install->state = c.state;
        // Both flags are set against what Start should leave, so a Start that did not touch them
        // would fail: cancelled must go in all cases, newInstall must come back only for a fresh
        // install.
        d.install->cancelled = true;
        d.install->newInstall = false;
        d.install->Start();
        EXPECT_FALSE(d.install->cancelled);
        EXPECT_EQ(d.install->state, c.after);
        // A cleared URL means that the install asks for instructions again before it can be sent.
        EXPECT_EQ(d.install->patchUrl.empty(), c.cleared);
        EXPECT_EQ(d.data->GetLocalRequestInfo()->gameDir.empty(), c.cleared);
        EXPECT_EQ(d.install->progressInfo.get() != progress.get(), c.cleared);
        EXPECT_EQ(d.install->newInstall, c.cleared);
    }
}

TEST(InstallOperation, BeginSendsPollsEndsOrAsksForInstructions) {
    // A pending state is taken over first: "form accepted" goes from kOpForm to kOpPoll and sends.
    // Then the progress is looked at, so 1001 polls on while 1004 and 1200 end in kOpIdle, even
    // for an attach that was about to poll. A start without a URL sends nothing and stays in
    // kOpStart.
    struct Case {
        const char* name;
        int state;
        int pending;
        int32_t progress;
        const char* url;
        int result;
        int after;
    } cases[] = {
        {"no URL", kOpStart, 0, 0, "", kMessageNotify, kOpStart},
        {"instructions", kOpStart, 0, 0, "u", kMessageSend, kOpStart},
        {"form accepted", kOpForm, kOpPoll, 1001, "", kMessageSend, kOpPoll},
        {"polling", kOpPoll, 0, 1001, "", kMessageSend, kOpPoll},
        {"done at 1004", kOpPoll, 0, 1004, "", kMessageNotify, kOpIdle},
        {"done at 1200", kOpAttach, kOpPoll, 1200, "", kMessageNotify, kOpIdle},
        {"idle", kOpIdle, 0, 0, "", kMessageDone, kOpIdle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driven d;
        d.install->patchUrl = c.url;
        d.install->state = c.state;
        d.install->pendingState = c.pending;
        d.install->progressInfo->state = c.progress;
        EXPECT_EQ(d.install->Begin(), c.result);
        EXPECT_EQ(d.install->state, c.after);
    }
    // With no URL the notify step asks for instructions, every run.
    Driven d;
    // The state does not move while there is no URL, so the request for instructions is repeated
    // on each run until one is set.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(d.install->Begin(), kMessageNotify);
        d.install->Notify(d.events);
    }
    EXPECT_EQ(d.events.lines, (std::vector<std::string>{"OnInstructionsNeeded g", "OnInstructionsNeeded g"}));
}

TEST(InstallOperation, NotifyReportsErrorsUpdateStateAndRunningOnce) {
    Driven d(true);
    d.install->newInstall = false;
    d.install->state = kOpPoll;
    auto poll = [&](const std::string& reply) {
        ParsedData parsed;
        json::Reader::Read(parsed.document, reply);
        // The change marks are cleared before each answer, so Notify reports what this answer
        // brought and not what earlier ones left.
        d.install->changes = 0;
        d.install->OnPollResponse(200, parsed);
        d.install->Notify(d.events);
    };
    // State 1002 enters the update state and 1001 leaves it. The error is raised by 2100 and
    // cleared by 0. Running and the operation status come with the first answer alone, although
    // all three answers find the job running.
    poll(R"({"state":1002,"error":2100,"error_message":" m ","error_details":{"k":"v"}})");
    poll(R"({"state":1002,"error":0})");
    poll(R"({"state":1001})");
    EXPECT_EQ(d.events.lines,
              (std::vector<std::string>{"OnProgress g 0", "OnUpdateStateEntered g", "OnAgentError g 2100",
                                        "OnOperationStatus g 1 1", "OnInstallRunning g 0", "OnProgress g 0",
                                        "OnErrorCleared g 2100", "OnProgress g 0", "OnUpdateStateLeft g"}));
    ASSERT_EQ(d.events.errors.size(), 1u);
    // The message was sent as " m " and is trimmed before it is reported.
    EXPECT_EQ(d.events.errors[0].message, "m");
    EXPECT_EQ(d.events.errors[0].details, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_TRUE(d.events.errors[0].flag);

    // A later job of the same operation does not report running again.
    poll(R"({"state":1004})");
    // The answer with 1004 ended the job and left the operation idle. Putting it back to polling
    // by hand plays a second job, which reports its status again but not running.
    d.install->state = kOpPoll;
    d.events.lines.clear();
    poll(R"({"state":1001})");
    EXPECT_EQ(d.events.lines, (std::vector<std::string>{"OnProgress g 0", "OnOperationStatus g 1 1"}));
}

TEST(InstallOperation, LocalAnswersWakeTheInstallOnlyWhenItMustSendThem) {
    // An answer wakes the install when it changes something the Agent must be sent. expansionLevel
    // is stored without being sent, so it changes the answers but wakes nothing. force_interrupt
    // wakes whatever its value, false included, but in the last row expansionLevel is already a
    // change, so it no longer counts.
    struct Case {
        const char* answers;
        bool wakes;
    } cases[] = {
        {R"({"game_dir":"/d"})", true},
        {R"({"game_dir":"/old"})", false},  // equal to the stored one
        {R"({"eula":true})", true},
        {R"({"expansionLevel":2})", false},
        {R"({"add_language":"enUS"})", false},  // already there
        {R"({"remove_language":"frFR"})", false},
        {R"({"add_language":"frFR"})", true},
        {R"({"tome_torrent":"t"})", true},
        {R"({"force_interrupt":false})", true},
        {R"({"expansionLevel":2,"force_interrupt":true})", false},  // counts only when nothing changed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        Scoped<PolicyHandler> handler = new PolicyHandler;
        Scoped<GameResource> game = new GameResource("g", handler, true);
        // These are the stored answers the cases are compared with: "/old" and "enUS" are already
        // there, so sending them again is no change.
        game->GetGameData()->ChangeLocalRequestInfo([](LocalRequestInfo& info) {
            info.gameDir = "/old";
            info.languages = {"enUS"};
        });
        const Scoped<Operation> install = game->GetOperation(kAgentOpInstall);
        std::vector<Scoped<Policy>> due;
        // A new policy is due at once. Taking that run and arming the policy again leaves it
        // waiting, so if it is due later, the answers woke it.
        handler->TakeDuePolicies(due);  // the new policy's first run
        for (Scoped<Policy>& policy : due)
            policy->Rearm();
        ParsedData parsed;
        json::Reader::Read(parsed.document, c.answers);
        game->UpdateLocalRequestInfo(parsed);
        due.clear();
        handler->TakeDuePolicies(due);
        // The resource is offline and has no status or version policy, so the install's is the
        // only one that can be due and the count is 0 or 1.
        EXPECT_EQ(due.size(), c.wakes ? 1u : 0u);
        // The policies hold the game back, so without this neither would be freed at the end of
        // the round.
        game->ReleasePolicies();
    }
}

}  // namespace
}  // namespace Agent::test
