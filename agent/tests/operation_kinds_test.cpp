// Each kind of game operation on its own, driven through its message against
// scripted replies: what the factory makes for each kind, the request bodies
// byte for byte and with values that need escaping, the register document of
// RegisterGame, and the rules a run against the stand-in does not reach
// (registrations ignoring new instructions, refused launches, a check the
// Agent accepted without 200, a finished download that is stopped, a paused
// job that vanished).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/BackfillOperation.h"
#include "agent/CreateShortcutOperation.h"
#include "agent/ExecuteOperation.h"
#include "agent/GameListMessage.h"
#include "agent/GameResource.h"
#include "agent/JsonGetters.h"
#include "agent/OperationMessage.h"
#include "agent/RegisterOperation.h"
#include "agent/UninstallOperation.h"
#include "agent/VersionOperation.h"
#include "agent/tests/MessageRun.h"
#include "agent/tests/RecordingEvents.h"
#include "agent/tests/SchedulerFixtures.h"
#include "json/Reader.h"

namespace Agent {
namespace {

using testing::RecordingEvents;
using testing::RunMessage;
using testing::ScriptedReply;
using testing::SentRequest;
using Lines = std::vector<std::string>;

// A game the Agent reports installed, with a known update method.
Scoped<GameData> InstalledGame(const std::string& uid) {
    Scoped<GameData> game = new GameData(uid);
    // Both fields matter to the tests below: a version run sends nothing for a game that is not
    // present or whose update method is kUpdateUnknown.
    game->ChangeServerData([](ServerData& data) {
        data.present = true;
        data.updateMethod = kUpdateClientUpdate;
        return true;
    });
    return game;
}

// Copies the body by its length into a string of its own, so bodies from several calls on one
// operation can be held side by side, as the backfill bodies with the flag on and off are.
std::string StartBody(Operation& operation) {
    AgentRequest request;
    operation.BuildStartRequest(request);
    return std::string(request.body, request.bodyLength);
}

// One run of the operation's message with the given replies.
struct Driven {
    // The operation and its message outlive a single run, so a test drives one job step by step
    // through several calls of Run and reads the operation's state in between.
    explicit Driven(const Scoped<Operation>& driven)
        : operation(driven), message(new OperationMessage(driven)) {}
    // Clears the recorded lines first, so each expectation on them sees this run alone. The
    // recorded errors are not cleared and add up over the runs, which the test of paused errors
    // relies on.
    std::vector<SentRequest> Run(std::vector<ScriptedReply> replies) {
        events.lines.clear();
        // Re-arms the message so it can be run again; the operation's own state and URI carry over
        // from the run before.
        message->Reset();
        return RunMessage(*message, events, std::move(replies));
    }
    Scoped<Operation> operation;
    Scoped<OperationMessage> message;
    RecordingEvents events;
};

TEST(OperationKinds, TheFactoryMakesOneClassPerKindAndIgnoresTheRest) {
    struct Case {
        // The kind asked for, while "reported" is what GetType must answer. They differ for kinds
        // without a class of their own: a repair comes back as "Ignored" with kAgentOpOther and an
        // empty path.
        AgentOpType type;
        AgentOpType reported;
        const char* name;
        const char* path;
        bool keep;
        uint32_t intervalMs;
    } cases[] = {
        {kAgentOpInstall, kAgentOpInstall, "Update", "/install", false, kNoPollMs},
        {kAgentOpVersion, kAgentOpVersion, "Version", "/version", true, kVersionIntervalMs},
        {kAgentOpGameSession, kAgentOpGameSession, "Execute", "/gamesession", true, kNoPollMs},
        {kAgentOpRepair, kAgentOpOther, "Ignored", "", true, kNoPollMs},
        {kAgentOpUninstall, kAgentOpUninstall, "Uninstall", "/game", true, kNoPollMs},
        {kAgentOpDeleteInstallResource, kAgentOpDeleteInstallResource, "delinstallres", "/install", true,
         kNoPollMs},
        {kAgentOpBackgroundDownload, kAgentOpBackgroundDownload, "backfill", "/backfill", true, kNoPollMs},
        {kAgentOpMove, kAgentOpOther, "Ignored", "", true, kNoPollMs},
        {kAgentOpModify, kAgentOpOther, "Ignored", "", true, kNoPollMs},
        {kAgentOpRegister, kAgentOpRegister, "Register", "/register", false, kNoPollMs},
        {kAgentOpCreateShortcut, kAgentOpCreateShortcut, "CreateShortcut", "/createshortcut", true,
         kNoPollMs},
        {kAgentOpOther, kAgentOpOther, "Ignored", "", true, kNoPollMs},
    };
    Scoped<PolicyHandler> handler = new PolicyHandler;
    Scoped<GameResource> resource = new GameResource("g", handler, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool start : {true, false}) {
            const Scoped<Operation> made = resource->CreateOperation(c.type, start);
            EXPECT_EQ(made->GetType(), c.reported);
            EXPECT_STREQ(made->GetName(), c.name);
            EXPECT_STREQ(made->GetPath(), c.path);
            EXPECT_EQ(made->keepOnStopAll, c.keep);
            EXPECT_EQ(made->GetPollInterval(), c.intervalMs);
            // The state follows from the start flag except for two groups. A version made with
            // start false expects kOpAttach, an ignored kind expects kOpIdle for both flags, and a
            // registration expects kOpStart even when start is false.
            int expected = start ? kOpStart : kOpAttach;
            if (c.reported == kAgentOpOther)
                expected = kOpIdle;
            else if (c.type == kAgentOpRegister)
                expected = kOpStart;  // only ever made to be started
            EXPECT_EQ(made->state, expected) << "start " << start;
        }
    }
}

TEST(OperationKinds, TheFirstGamesVersionIntervalIsTheProcessWideOne) {
    // Saved because the variable is shared by the whole process. The last check also relies on
    // this value being kVersionIntervalMs.
    const uint32_t kept = gEmberwildVersionIntervalMs;
    gEmberwildVersionIntervalMs = 1234;
    VersionOperation first("emberwild", new GameData("emberwild"), true);
    // Differs from the first uid in the case of one letter only, which is enough to get the
    // ordinary interval, although policy keys hash without regard to case.
    VersionOperation other("Emberwild", new GameData("Emberwild"), true);
    EXPECT_EQ(first.GetPollInterval(), 1234u);
    EXPECT_EQ(other.GetPollInterval(), kVersionIntervalMs) << "the uid compares exactly";
    // Must be reached, or later tests in the process would see 1234. That is why the checks above
    // are EXPECTs, which go on after a failure, and not ASSERTs, which would leave the test here.
    gEmberwildVersionIntervalMs = kept;
    // The same object now answers with the restored value, so the interval is read from the
    // variable on each call and not fixed when the operation is made.
    EXPECT_EQ(first.GetPollInterval(), kVersionIntervalMs);
}

// ---- Bodies ------------------------------------------------------------------------------

TEST(OperationBodies, FormattedBodiesKeepTheirTextAndEscapeTheirValues) {
    struct Case {
        const char* what;
        // The second uid has five characters: u, the byte 0x01, a quote, d and a newline. The
        // explicit length has to match if the text is changed.
        std::string uid;
        std::string title;
    } cases[] = {
        {"plain", "x", "T"},
        {"quotes, a backslash and a control character", std::string("u\x01\"d\n", 5), "My \"best\" game\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VersionOperation version(c.uid, InstalledGame(c.uid), true);
        BackfillOperation backfill(c.uid, InstalledGame(c.uid), true);
        CreateShortcutOperation shortcut(c.uid, true);
        shortcut.title = c.title;
        const std::string version1 = StartBody(version);
        const std::string backfillOn = StartBody(backfill);
        // The flag is on when the operation is made and is read when a body is built, so changing
        // it between two calls is enough to get the other body.
        backfill.backgroundDownload = false;
        const std::string backfillOff = StartBody(backfill);
        const std::string shortcut1 = StartBody(shortcut);
        // The exact text is compared for the plain case only. The spacing differs between kinds,
        // with blanks around the colons for a shortcut and after one colon for a backfill, and is
        // part of what is checked.
        if (c.uid == "x") {
            EXPECT_EQ(version1, R"({"uid":"x"})");
            EXPECT_EQ(backfillOn, R"({"uid":"x","background_download": true})");
            EXPECT_EQ(backfillOff, R"({"uid":"x","background_download": false})");
            EXPECT_EQ(shortcut1, R"({"uid" : "x","title" : "T"})");
        }
        // Each body goes through two independent parsers, the client's own reader and nlohmann. An
        // escape that only one of them understands would fail here even though the other gives the
        // uid back.
        for (const std::string* text : {&version1, &backfillOn, &backfillOff, &shortcut1}) {
            SCOPED_TRACE(*text);
            json::Object ours;
            ASSERT_NO_THROW(json::Reader::Read(ours, *text));
            std::string uid;
            ASSERT_TRUE(JsonGetString(ours, "uid", uid));
            EXPECT_EQ(uid, c.uid);
            const nlohmann::json theirs = nlohmann::json::parse(*text);
            EXPECT_EQ(theirs["uid"], c.uid);
        }
        // Title and flag exist in some of the bodies only, so they are checked outside the loop
        // that all four bodies share.
        EXPECT_EQ(nlohmann::json::parse(shortcut1)["title"], c.title);
        EXPECT_EQ(nlohmann::json::parse(backfillOn)["background_download"], true);
        EXPECT_EQ(nlohmann::json::parse(backfillOff)["background_download"], false);
    }
}

TEST(OperationBodies, ALaunchSendsOnlyWhatItsRequestHoldsAndEachArgumentWhole) {
    // A value left at its default adds no key: no arguments, an empty binary type and run64bit
    // false leave just the uid. An empty argument inside a list is different and stays as "", so
    // the positions of the others do not shift.
    struct Case {
        std::vector<std::string> arguments;
        std::string binaryType;
        bool run64bit;
        const char* body;
    } cases[] = {
        {{}, "", false, R"({"uid":"x"})"},
        {{"-a b", "", "c\"d"}, "", false, R"({"uid":"x","launch_arguments":["-a b","","c\"d"]})"},
        {{}, "x64", false, R"({"uid":"x","binary_type":"x64"})"},
        {{"-w"}, "arm", true, R"({"uid":"x","launch_arguments":["-w"],"binary_type":"arm","run64bit":true})"},
    };
    for (const Case& c : cases) {
        // A new operation for each case, because AddLaunch queues launches and the body must come
        // from this case's launch alone.
        ExecuteOperation launch("x", true);
        launch.AddLaunch(c.arguments, c.binaryType, c.run64bit);
        EXPECT_EQ(StartBody(launch), c.body);
    }
}

TEST(OperationBodies, TheRegisterDocumentHoldsTheGivenValuesInOrder) {
    // Longer than the folder limit: of the 2000 characters the first 1023 must reach the document,
    // and the rest is cut without an error.
    const std::string longFolder(2000, 'd');
    struct Case {
        const char* product;
        const char* locale;
        const char* region;
        // Backslashes become slashes and a single trailing separator is dropped: "C:\\a\\b\\" in
        // source form gives C:/a/b, while a folder ending in two slashes keeps one of them.
        std::string folder;
        std::string text;
    } cases[] = {
        {"", "", "", "", R"({ "instructions_patch_url" : "u" })"},
        {"P", "enUS", "EU", "C:\\a\\b\\",
         R"({ "instructions_patch_url" : "u", "instructions_product" : "P", "primary_locale_hint" : "enUS", )"
         R"("patch_region_hint" : "EU", "install_dir" : "C:/a/b" })"},
        {"", "", "", "/only/one/trailing//",
         R"({ "instructions_patch_url" : "u", "install_dir" : "/only/one/trailing/" })"},
        {"", "", "", longFolder,
         R"({ "instructions_patch_url" : "u", "install_dir" : ")" + longFolder.substr(0, 1023) + "\" }"},
    };
    for (const Case& c : cases) {
        // The argument order is not the document order: the product is passed before the URL, but
        // the URL is written first. Empty values leave out their key.
        EXPECT_EQ(BuildRegisterInstructions(c.product, "u", c.locale, c.region, c.folder), c.text);
    }
    // Quotes, a backslash and control characters are checked by parsing the document back, so the
    // test does not depend on which escape form is written.
    const std::string odd = BuildRegisterInstructions("a\"b\\c\x02", "u\n", "", "", "");
    const nlohmann::json parsed = nlohmann::json::parse(odd);
    EXPECT_EQ(parsed["instructions_patch_url"], "u\n");
    EXPECT_EQ(parsed["instructions_product"], "a\"b\\c\x02");
}

// ---- Registrations -----------------------------------------------------------------------

TEST(RegisterOperation, NewInstructionsWaitForTheRunningRegistrationAndAUrlWinsOverText) {
    Driven run(new RegisterOperation("r", new GameData("r")));
    auto& registration = static_cast<RegisterOperation&>(*run.operation);
    // Both calls come before the first run, while instructions are still accepted. The body sent
    // then holds the URL alone, although the text was set first and not withdrawn.
    registration.SetInstructions(kInstructionsJson, R"({"instructions_product": "p"})");
    registration.SetInstructions(kInstructionsUrl, "http://url");
    std::vector<SentRequest> sent = run.Run({{200, R"({"response_uri": "/job/r"})"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path + " " + sent[0].body,
              R"(POST /register {"instructions_url":"http://url"})");
    // The line holds the uid, the number of the operation's type and the reported status: 1 while
    // the job runs, 0 once it has ended.
    EXPECT_EQ(run.events.lines, Lines{"OnOperationStatus r 10 1"});

    registration.SetInstructions(kInstructionsUrl, "http://ignored");
    EXPECT_EQ(registration.instructionsUrl, "http://url") << "ignored while it runs";
    // Polls that mean nothing report nothing.
    for (const char* reply : {R"({"status": 1007})", R"({})", R"({"status": "1008"})"}) {
        // A status of 1007, a missing status and 1008 given as a string each leave the job
        // polling. The GET to the same /job/r in the next pass shows that the one before did not
        // end it.
        sent = run.Run({{200, reply}});
        EXPECT_EQ(sent[0].method + " " + sent[0].path, "GET /job/r");
        EXPECT_TRUE(run.events.lines.empty()) << reply;
    }
    // Status 1009 ends the job. The reply names no result, so resultUri has to stay empty.
    run.Run({{200, R"({"status": 1009})"}});
    EXPECT_EQ(run.events.lines, Lines{"OnOperationStatus r 10 0"});
    EXPECT_TRUE(registration.resultUri.empty());

    // Idle: the former instructions are forgotten and the text is sent.
    registration.SetInstructions(kInstructionsJson, R"({"instructions_product": "q"})");
    EXPECT_TRUE(registration.instructionsUrl.empty());
    sent = run.Run({{200, "{}"}});
    // The blank after the colon in the given text is gone, so the instructions are parsed and
    // written again and not passed through as they came.
    EXPECT_EQ(sent[0].body, R"({"instructions_product":"q"})");
    EXPECT_EQ(run.events.lines, Lines{"OnOperationStatus r 10 0"}) << "no URI: done at once";
}

TEST(RegisterOperation, AResultMakesTheGameAndTheGamesListBeReadAgain) {
    Scoped<PolicyHandler> handler = new PolicyHandler;
    Scoped<GameData> game = new GameData("r");
    // Starts with the game's data marked as received, so that the flag being false at the end can
    // only come from the registration's result.
    game->ChangeServerData([](ServerData& data) { return data.received = true; });
    // One policy for the game itself and one for the list of games: a result has to wake both.
    for (const HashedKey* key : {&game->policyKey, &GameListPolicyKey()}) {
        handler->AddPolicy(*key, new Policy(new testing::CountingMessage));
        // FindPolicy and the policy it returns are used under the handler's lock, which is
        // released at the end of each pass. Rearm comes before the run, so the triggered flags
        // read at the end tell what happened after it.
        Corvanth::Lock::ScopedLock lock(handler->GetMutex());
        handler->FindPolicy(*key)->Rearm();
    }
    Scoped<RegisterOperation> registration = new RegisterOperation("r", game);
    // The operation reaches the two policies through this handler, so it must be set before the
    // run.
    registration->policyHandler = handler;
    registration->SetInstructions(kInstructionsUrl, "http://u");
    Driven run(registration.get());
    // The very first reply carries result_uri and no response_uri, so the job ends without a poll,
    // and the result still has to take effect.
    run.Run({{200, R"({"result_uri": "/game/r"})"}});
    EXPECT_EQ(run.events.lines, Lines{"OnOperationStatus r 10 0"});
    EXPECT_EQ(registration->resultUri, "/game/r");
    EXPECT_FALSE(game->ServerDataSnapshot().received);
    // Held for both lookups below. It is declared last and therefore released first, before the
    // registration and the handler are destroyed.
    Corvanth::Lock::ScopedLock lock(handler->GetMutex());
    EXPECT_TRUE(handler->FindPolicy(game->policyKey)->triggered);
    EXPECT_TRUE(handler->FindPolicy(GameListPolicyKey())->triggered);
}

// ---- Launches ------------------------------------------------------------------------------

TEST(ExecuteOperation, NothingIsPostedWithoutALaunchAndARefusedLaunchIsDropped) {
    // Made in the start state but with an empty queue. Being due to start is not enough for a
    // launch: there must also be one to send.
    Driven run(new ExecuteOperation("g", true));
    auto& launch = static_cast<ExecuteOperation&>(*run.operation);
    EXPECT_TRUE(run.Run({{200, "{}"}}).empty()) << "nothing queued, nothing launched";

    launch.AddLaunch({"-old"}, "", false);
    // A 404 to the launch takes it out of the queue and reports status 0, so it is not sent again
    // along with a later launch.
    std::vector<SentRequest> sent = run.Run({{404, "{}"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(run.events.lines, Lines{"OnOperationStatus g 3 0"});
    EXPECT_TRUE(launch.launches.empty());

    launch.AddLaunch({"-new"}, "", false);
    // Puts the operation back to starting after the refusal. The body that follows holds "-new"
    // alone, which shows that the refused "-old" did not come back.
    launch.StartNextLaunch();
    sent = run.Run({{200, R"({"response_uri": "/job/s"})"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"uid":"g","launch_arguments":["-new"]})");
    // Sessions: kept in reply order when read with a pid above 0.
    run.Run({{200, R"({"b": {"pid": 7, "launch_path": "/b"}, "c": {"pid": 0}, "d": 5, "a": {"pid": 9}})"}});
    // Of the four members of the reply, c is left out for its pid of 0 and d for not being an
    // object. That leaves b with 7 and then a with 9, in the order of the reply and not sorted by
    // name.
    ASSERT_EQ(launch.sessions.size(), 2u);
    EXPECT_EQ(launch.sessions[0]->pid, 7);
    EXPECT_EQ(launch.sessions[1]->pid, 9);
    EXPECT_TRUE(run.events.lines.empty());
    // A poll answered with 404 empties the session list and is reported as the end of the job.
    run.Run({{404, "{}"}});
    EXPECT_TRUE(launch.sessions.empty());
    EXPECT_EQ(run.events.lines, Lines{"OnOperationStatus g 3 0"});
}

TEST(ExecuteOperation, AnAttachedSessionIsFollowedWhileItRuns) {
    Driven run(new ExecuteOperation("g", false));
    // An attached operation sends no start request that could give it a URI, so the test has to
    // set one before the first run.
    run.operation->responseUri = "/job/a";
    std::vector<SentRequest> sent = run.Run({{200, R"({"s": {"pid": 12}})"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "GET /job/a");
    // The first answered poll turns attaching into polling and reports status 1. In the test above
    // a poll with sessions reports nothing, because that job had already been started by a reply.
    EXPECT_EQ(run.operation->state, kOpPoll);
    EXPECT_EQ(run.events.lines, Lines{"OnOperationStatus g 3 1"});
    // A reply without a session ends the job, just as a 404 does in the test above.
    run.Run({{200, "{}"}});
    EXPECT_EQ(run.events.lines, Lines{"OnOperationStatus g 3 0"});
}

// ---- Versions --------------------------------------------------------------------------------

TEST(VersionOperation, OnlyA200StartCountsAndAnAnswerFillsMissingMembers) {
    Scoped<GameData> game = InstalledGame("v");
    // Gives the game values the reply can be told apart from: playable must turn false, and the 3
    // must show up in the version event.
    game->ChangeServerData([](ServerData& data) {
        data.playable = true;
        data.localVersion = "1.2";
        data.currentVersion = 3;
        return true;
    });
    Driven run(new VersionOperation("v", game, true));
    // The 202 names a URI too, yet the operation stays in kOpStart. An uninstall, in contrast,
    // takes a 202 with a URI as a started job.
    std::vector<SentRequest> sent = run.Run({{202, R"({"response_uri": "/job/v"})"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(run.operation->state, kOpStart) << "posted again by the next run";
    sent = run.Run({{200, R"({"response_uri": "/job/v"})"}});
    EXPECT_EQ(sent[0].path, "/version");
    EXPECT_EQ(run.operation->state, kOpPoll);
    // "playable" present and false: the version is reported; the missing
    // members read as false and "".
    sent = run.Run({{200, R"({"state": 1004, "playable": false})"}});
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "GET /job/v");
    // The data event comes before the version event. The reply carries no version number, so the 3
    // is the one stored above.
    EXPECT_EQ(run.events.lines, (Lines{"OnGameData v", "OnGameVersion v 3"}));
    EXPECT_EQ(run.operation->state, kOpIdle);
    EXPECT_FALSE(game->ServerDataSnapshot().playable);

    // An uninstalled game, or one with an unknown update method, sends nothing.
    game->ChangeServerData([](ServerData& data) { return data.updateMethod = kUpdateUnknown; });
    EXPECT_TRUE(run.Run({{200, "{}"}}).empty());
    game->ChangeServerData([](ServerData& data) {
        // The update method is made known again before the game is marked absent, so that each of
        // the two conditions is tested on its own.
        data.updateMethod = kUpdatePatchOnDemand;
        data.present = false;
        return true;
    });
    EXPECT_TRUE(run.Run({{200, "{}"}}).empty());
}

// ---- Background downloads ---------------------------------------------------------------------

TEST(BackfillOperation, AFinishedDownloadEndsAtTheNextPollSoAStopFindsNothing) {
    Driven run(new BackfillOperation("b", InstalledGame("b"), true));
    auto& backfill = static_cast<BackfillOperation&>(*run.operation);
    run.Run({{200, R"({"response_uri": "/job/b"})"}});
    EXPECT_EQ(run.events.lines, (Lines{"OnOperationStatus b 7 1", "OnBackgroundDownloadStarted b"}));
    // The first reply with state 1200 and full progress leaves the job polling; only the same
    // reply in the next run makes it idle and reports the finish. Between the two the operation
    // still counts as active.
    run.Run({{200, R"({"state": 1200, "progress": 1.0})"}});
    EXPECT_EQ(backfill.state, kOpPoll);
    run.Run({{200, R"({"state": 1200, "progress": 1.0})"}});
    EXPECT_EQ(backfill.state, kOpIdle);
    EXPECT_EQ(run.events.lines, (Lines{"OnOperationStatus b 7 0", "OnBackgroundDownloadFinished b"}));
    // Nothing is left to stop once the job is idle, so Stop answers false.
    EXPECT_FALSE(backfill.Stop());
    // The two negations cancel out: the call must return true. Asking for a change on an idle job
    // puts it into kOpStart, to be sent by the next run.
    EXPECT_FALSE(backfill.SetBackgroundDownload(false) == false) << "an idle job is made pending";
    EXPECT_EQ(backfill.state, kOpStart);
    // The value differs from the one before, yet the answer is false because the start is still
    // waiting to be sent.
    EXPECT_FALSE(backfill.SetBackgroundDownload(true)) << "already pending";
}

TEST(BackfillOperation, ErrorsAreReportedOnlyWhilePausedAndClearedOnce) {
    Driven run(new BackfillOperation("b", InstalledGame("b"), true));
    run.Run({{200, R"({"response_uri": "/job/b"})"}});
    // The steps share one operation and depend on their order. Error 3101 is reported because the
    // job is paused; -4 is not, although it is paused too. The 0 after -4 clears nothing, while
    // the 0 after 3102 clears 3102, even though 3102 itself was not reported.
    struct Step {
        const char* reply;
        Lines lines;
    } steps[] = {
        {R"({"state": 1005, "error": 3100, "paused": false})", {"OnBackgroundDownloadProgress b"}},
        {R"({"state": 1005, "error": 3101, "paused": true})",
         {"OnBackgroundDownloadProgress b", "OnAgentError b 3101"}},
        {R"({"state": 1005, "error": -4, "paused": true})", {"OnBackgroundDownloadProgress b"}},
        {R"({"state": 1005, "error": 0, "paused": false})", {"OnBackgroundDownloadProgress b"}},
        {R"({"state": 1005, "error": 3102})", {"OnBackgroundDownloadProgress b"}},
        {R"({"state": 1005, "error": 0})", {"OnBackgroundDownloadProgress b", "OnErrorCleared b 3102"}},
    };
    for (const Step& step : steps) {
        run.Run({{200, step.reply}});
        Lines lines;
        // A recorded "OnProgress b 1" is rewritten to the name used in the table. The other lines
        // are copied as they are, so the order of the events is still compared.
        for (const std::string& line : run.events.lines)
            lines.push_back(line == "OnProgress b 1" ? "OnBackgroundDownloadProgress b" : line);
        EXPECT_EQ(lines, step.lines) << step.reply;
    }
    // Counts over all six steps, since Run keeps the errors of earlier runs. The only one is 3101,
    // reported under the uid with no details and no message.
    ASSERT_EQ(run.events.errors.size(), 1u);
    EXPECT_EQ(run.events.errors[0].target, "b");
    EXPECT_TRUE(run.events.errors[0].details.empty());
    EXPECT_TRUE(run.events.errors[0].message.empty());
    EXPECT_TRUE(run.events.errors[0].flag);
}

TEST(BackfillOperation, AResumeOfAVanishedJobStartsANewOne) {
    Driven run(new BackfillOperation("b", InstalledGame("b"), true));
    auto& backfill = static_cast<BackfillOperation&>(*run.operation);
    run.Run({{200, R"({"response_uri": "/job/b"})"}});
    // Brings the job into the paused state with an error, so that the later request is a resume of
    // a known job and not a first start.
    run.Run({{200, R"({"state": 1005, "error": 3100, "paused": true})"}});
    EXPECT_TRUE(backfill.Stop());
    run.Run({{200, "{}"}});
    EXPECT_TRUE(backfill.SetBackgroundDownload(true));
    // Two replies are needed because the 404 to the resume is followed by a new start within the
    // same run. The resume goes to /job/b, so the stop before it kept the URI.
    const std::vector<SentRequest> sent = run.Run({{404, "{}"}, {200, R"({"response_uri": "/job/c"})"}});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path + " " + sent[0].body, R"(POST /job/b {"paused": false})");
    EXPECT_EQ(sent[1].method + " " + sent[1].path + " " + sent[1].body,
              R"(POST /backfill {"uid":"b","background_download": true})");
    // The new job's URI replaces the old one; otherwise later polls would still ask for the job
    // that vanished.
    EXPECT_EQ(backfill.responseUri, "/job/c");
    EXPECT_EQ(backfill.state, kOpPoll);
}

// ---- Uninstalls --------------------------------------------------------------------------------

TEST(UninstallOperation, CompletionEitherWayIsAChangeAndOnlyTrueForgetsTheGame) {
    Scoped<GameData> game = InstalledGame("u");
    Driven run(new UninstallOperation("u", game, true));
    // The DELETE is this operation's start request. A 200 without a URI ends the job at once but
    // does not mark the game as gone, so no event follows.
    std::vector<SentRequest> sent = run.Run({{200, "{}"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "DELETE /game/u");
    EXPECT_FALSE(sent[0].hasBody);
    EXPECT_EQ(run.operation->state, kOpIdle) << "no URI with 200: done";
    EXPECT_TRUE(run.events.lines.empty()) << "still installed";

    // The first run left the operation idle, and an idle operation would not send its DELETE
    // again.
    static_cast<UninstallOperation&>(*run.operation).Restart();
    run.Run({{202, R"({"response_uri": "/job/u"})"}});
    EXPECT_EQ(run.operation->state, kOpPoll);
    // A reply without the member is treated like one that says false: the job goes on polling and
    // the game stays present.
    for (const char* reply : {R"({})", R"({"uninstall_complete": false})"}) {
        run.Run({{200, reply}});
        EXPECT_EQ(run.operation->state, kOpPoll);
        EXPECT_TRUE(game->ServerDataSnapshot().present);
    }
    // Only this reply clears "present" and reports the game as uninstalled.
    run.Run({{200, R"({"uninstall_complete": true})"}});
    EXPECT_EQ(run.events.lines, Lines{"OnGameUninstalled u"});
    EXPECT_FALSE(game->ServerDataSnapshot().present);

    Driven records(new DeleteInstallResourceOperation("u", true));
    // Neither a 200 nor a 404 moves this operation out of kOpStart, so each of the three runs
    // sends the same DELETE again and reports nothing.
    for (const int status : {200, 404, 200}) {
        sent = records.Run({{status, "{}"}});
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method + " " + sent[0].path, "DELETE /install/u");
        EXPECT_EQ(records.operation->state, kOpStart);
        EXPECT_TRUE(records.events.lines.empty());
    }
}

}  // namespace
}  // namespace Agent
