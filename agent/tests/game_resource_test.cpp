// Each game's resource and its status poll: what successive status answers
// and 404s report, the jobs an answer lists becoming operations (one for each
// kind, found by the kind it was made for), the offline resource, the one
// retry of a refused status request, the games list, and the policies a
// dropped engine takes out of the scheduler.
#include "agent/GameResource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/GameListMessage.h"
#include "agent/tests/AgentTree.h"
#include "agent/tests/MessageRun.h"
#include "agent/tests/RecordingEvents.h"
#include "json/Reader.h"

namespace Agent {
namespace {

using testing::RecordingEvents;
using testing::ScriptedReply;

// The match is on the whole name and on case: "Install" is not "install" and falls to
// kAgentOpOther, as do unknown and empty names. "install" and "update" share one kind, so a job
// listed under either name belongs to the same operation.
TEST(GameResource, NamesMapToKindsExactly) {
    const std::pair<const char*, AgentOpType> cases[] = {
        {"install", kAgentOpInstall},
        {"update", kAgentOpInstall},
        {"version", kAgentOpVersion},
        {"gamesession", kAgentOpGameSession},
        {"repair", kAgentOpRepair},
        {"uninstall", kAgentOpUninstall},
        {"delinstallres", kAgentOpDeleteInstallResource},
        {"backfill", kAgentOpBackgroundDownload},
        {"move", kAgentOpMove},
        {"modify", kAgentOpModify},
        {"createshortcut", kAgentOpCreateShortcut},
        {"Install", kAgentOpOther},
        {"register", kAgentOpOther},
        {"", kAgentOpOther},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(OperationTypeFromName(name), type) << name;
}

// A resource and its status message, run as the engine runs them; the
// message is reset between polls as the policy's re-arm does.
class StatusPolls : public ::testing::Test {
  protected:
    // The policies hold the resource back, as the engine's do.
    ~StatusPolls() override { resource_->ReleasePolicies(); }

    // Clearing the lines first makes the result cover this run alone. Only the message is reset;
    // the resource keeps its state, so a sequence of calls plays a sequence of polls on one game.
    std::vector<std::string> Poll(const ScriptedReply& reply) {
        events_.lines.clear();
        message_->Reset();
        sent_ = testing::RunMessage(*message_, events_, {reply});
        return events_.lines;
    }
    static ScriptedReply Status(const std::string& body) { return {200, body}; }
    static ScriptedReply NotFound() { return {404, "{}"}; }
    // What the operation's own message would send now.
    std::vector<testing::SentRequest> RunOperation(AgentOpType type) {
        // The way to the message is from the kind to the operation, and from the operation's key
        // to the policy that holds it. The operation must exist, as it is used unchecked. The
        // events are local, so this run leaves events_ and sent_ as the last Poll set them.
        Scoped<Operation> operation = resource_->FindOperation(type);
        Scoped<Policy> policy = handler_->FindPolicy(operation->PolicyKey());
        RecordingEvents events;
        policy->message->Reset();
        return testing::RunMessage(*policy->message, events, {ScriptedReply{}});
    }

    // Declaration order matters: resource_ is built from handler_, and message_ from resource_.
    Scoped<PolicyHandler> handler_{new PolicyHandler};
    Scoped<GameResource> resource_{new GameResource("g", handler_, false)};
    Scoped<GameMessage> message_{new GameMessage(resource_)};
    RecordingEvents events_;
    std::vector<testing::SentRequest> sent_;
};

TEST_F(StatusPolls, AnswersReportDataPlayableChangesUninstallsAndTheFirstReportOnce) {
    struct Step {
        const char* what;
        ScriptedReply reply;
        std::vector<std::string> lines;
    };
    // The steps run in order on one resource, and each builds on the state the last one left.
    // "Gone" gives a line only because the game was present before it, and "still gone" gives none
    // because it no longer was.
    const Step steps[] = {
        {"first answer: installed; its playable flag is stored unreported",
         Status(R"({"playable": true, "update_method": "client update"})"),
         {"OnGameData g", "OnGameReported g"}},
        {"the same again", Status(R"({"playable": true, "update_method": "client update"})"), {}},
        {"playable changes",
         Status(R"({"playable": false, "update_method": "client update"})"),
         {"OnGameData g", "OnPlayableChanged g"}},
        {"gone", NotFound(), {"OnGameUninstalled g"}},
        {"still gone", NotFound(), {}},
        {"back", Status("{}"), {"OnGameData g"}},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(Poll(step.reply), step.lines) << step.what;
        // A failed count stops the test here, before sent_[0] is read from what may be an empty
        // list.
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_EQ(sent_[0].method + " " + sent_[0].path, "GET /game/g");
    }
    // The last answer was an empty object with status 200, yet the game counts as present:
    // presence comes from the status code, not from members of the body.
    EXPECT_TRUE(resource_->GetGameData()->ServerDataSnapshot().present);
    EXPECT_FALSE(resource_->reportPending);
}

TEST_F(StatusPolls, AGameNeverInstalledReportsOnlyItsFirstAnswer) {
    // A 404 is an uninstall only for a game that was present. Here it is just the first answer, so
    // it uses up the one report and marks the data as received while present stays false.
    EXPECT_EQ(Poll(NotFound()), std::vector<std::string>{"OnGameReported g"});
    EXPECT_EQ(Poll(NotFound()), std::vector<std::string>{});
    const ServerDataValues state = resource_->GetGameData()->ServerDataSnapshot();
    EXPECT_FALSE(state.present);
    EXPECT_TRUE(state.received);
}

TEST_F(StatusPolls, ListedJobsBecomeOneOperationPerKindThatFollowsItsUri) {
    Poll(Status(R"({"operations": [{"update": "/job/1"}]})"));
    const Scoped<Operation> install = resource_->FindOperation(kAgentOpInstall);
    ASSERT_TRUE(install);
    // The job was listed as "update" and is found under kAgentOpInstall, the kind both names map
    // to.
    EXPECT_EQ(install->responseUri, "/job/1");
    // The same URI under the kind's other name is no change, so nothing is reported. A new URI in
    // the next poll is one, and counts as changed game data.
    EXPECT_EQ(Poll(Status(R"({"operations": [{"install": "/job/1"}]})")), std::vector<std::string>{});
    EXPECT_EQ(Poll(Status(R"({"operations": [{"update": "/job/2"}]})")),
              std::vector<std::string>{"OnGameData g"});
    // This compares the objects, not their contents: the operation is kept and its URI rewritten
    // in place, so a holder from before the poll sees "/job/2".
    EXPECT_EQ(resource_->FindOperation(kAgentOpInstall), install);
    EXPECT_EQ(install->responseUri, "/job/2");

    // An ignored kind, listed poll after poll: one idle operation, found by
    // the kind it was made for although it reports "any other kind".
    EXPECT_EQ(Poll(Status(R"({"operations": [{"repair": "/job/r"}]})")),
              std::vector<std::string>{"OnGameData g"});
    const Scoped<Operation> repair = resource_->FindOperation(kAgentOpRepair);
    ASSERT_TRUE(repair);
    // If listed jobs were looked up by GetType(), which is kAgentOpOther here, the repair
    // operation would not be found again and each poll would make another. The unchanged pointer
    // and the empty reports rule that out.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Poll(Status(R"({"operations": [{"repair": "/job/r"}]})")), std::vector<std::string>{});
        EXPECT_EQ(resource_->FindOperation(kAgentOpRepair), repair);
    }
    EXPECT_EQ(repair->GetType(), kAgentOpOther);
    EXPECT_EQ(repair->state, kOpIdle);
    EXPECT_FALSE(resource_->FindOperation(kAgentOpOther));
    EXPECT_TRUE(RunOperation(kAgentOpRepair).empty()) << "an ignored operation never sends";
}

TEST_F(StatusPolls, OnlyObjectElementsOfAnOperationsArrayCount) {
    // An "operations" member that is an object is passed over as a whole, even with a well-formed
    // job inside.
    Poll(Status(R"({"operations": {"update": "/x"}})"));
    EXPECT_FALSE(resource_->FindOperation(kAgentOpInstall));
    // The number, the string, the empty object and the empty array name no job, and {"update": 5}
    // has no string for a URI. None of them stops the walk. The last element has two members and
    // only its first counts, so "/u" makes an uninstall and "/i" makes nothing.
    Poll(Status(
        R"({"operations": [1, "update", {"update": 5}, {}, [], {"uninstall": "/u", "install": "/i"}]})"));
    EXPECT_FALSE(resource_->FindOperation(kAgentOpInstall));
    const Scoped<Operation> uninstall = resource_->FindOperation(kAgentOpUninstall);
    ASSERT_TRUE(uninstall);
    EXPECT_EQ(uninstall->responseUri, "/u");
}

TEST_F(StatusPolls, ARefusedStatusRequestIsSentAgainOnceInTheMessagesLife) {
    EXPECT_EQ(Poll({400, "{}"}), std::vector<std::string>{});
    EXPECT_EQ(sent_.size(), 2u) << "the first refusal is sent again";
    // A later poll's refusal is not: the count is never reset.
    events_.lines.clear();
    message_->Reset();
    // Two refusals are scripted, so a second request would have its answer ready; the single one
    // sent shows that the message itself stopped.
    sent_ = testing::RunMessage(*message_, events_, {{400, "{}"}, {400, "{}"}});
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_EQ(events_.lines, std::vector<std::string>{"OnAgentError agent 2300"});
    // The count survives Reset, which is why the later refusal ends in an error report where the
    // first was sent again.
    EXPECT_EQ(message_->retries, 2);
}

TEST_F(StatusPolls, ANewResourceChecksItsVersionAndPollsItsStatus) {
    ASSERT_TRUE(resource_->FindOperation(kAgentOpVersion));
    // The mutex is held to the end of the test, while the fields of both policies are read.
    Corvanth::Lock::ScopedLock lock(handler_->GetMutex());
    const Scoped<Policy>& status = handler_->FindPolicy(resource_->GetStatusKey());
    ASSERT_TRUE(status);
    // The interval is kept in thousandths of a millisecond. The constant is widened first, so that
    // the product is computed in 64 bits.
    EXPECT_EQ(status->interval, uint64_t{kGameStatusIntervalMs} * 1000);
    EXPECT_TRUE(status->triggered) << "a new resource polls at once";
    EXPECT_EQ(resource_->GetStatusKey().name, "game data g");
    const Scoped<Policy>& version =
        handler_->FindPolicy(resource_->FindOperation(kAgentOpVersion)->PolicyKey());
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->triggered);
}

TEST(GameResource, AnOfflineResourceNeitherPollsNorFollowsTheAgentsJobs) {
    Scoped<PolicyHandler> handler = new PolicyHandler;
    Scoped<GameResource> resource = new GameResource("g", handler, true);
    EXPECT_FALSE(resource->FindOperation(kAgentOpVersion));
    EXPECT_FALSE(handler->FindPolicy(resource->GetStatusKey()));
    Scoped<GameMessage> message = new GameMessage(resource);
    RecordingEvents events;
    // The message is run by hand, since no policy would run it. The answer is a good one, with a
    // playable flag and a job, and the resource takes neither.
    testing::RunMessage(*message, events, {{200, R"({"playable": true, "operations": [{"update": "/j"}]})"}});
    EXPECT_FALSE(resource->FindOperation(kAgentOpInstall));
    EXPECT_FALSE(resource->GetGameData()->ServerDataSnapshot().playable);
}

// The games list, through an engine that never starts (its resources are made
// but nothing is sent).
class GamesList : public ::testing::Test {
  protected:
    // Builds by hand what HandleResponse takes: the document, and beside it the names of its
    // top-level members in document order.
    static ParsedData Parse(const std::string& text) {
        ParsedData parsed;
        json::Reader::Read(parsed.document, text);
        for (const json::Object::Member& member : parsed.document)
            parsed.names.push_back(member.name);
        return parsed;
    }

    // Must stay ahead of engine_, whose initializer reads the tree's reference.
    test::AgentTree tree_{false, false};
    AgentManagerImpl engine_{new AgentServer(tree_.reference, "enUS", "default", kAgentTransportHttp, "S")};
};

TEST_F(GamesList, ListsLinkedMembersButTheClientAndMovesResourcesToTheirLinks) {
    GameListMessage message(engine_);
    // A uid left from an earlier list shows that an answer replaces the list and does not add to
    // it.
    message.uids = {"stale"};
    // "client" has a good link and is left out by name. The other three fail on the link: "nolink"
    // has none, "badlink" has a number, and "flat" is a string where an object is needed.
    message.HandleResponse(
        200, Parse(R"({"emberwild": {"link": "/game/emberwild"}, "client": {"link": "/game/client"},
        "x": {"link": "/elsewhere/x"}, "nolink": {"a": 1}, "badlink": {"link": 5}, "flat": "/game/flat"})"));
    EXPECT_EQ(message.uids, (std::vector<std::string>{"emberwild", "x"}));
    EXPECT_EQ(message.state, kMessageNotify);
    for (const char* unlisted : {"client", "nolink", "badlink", "flat", "stale"})
        EXPECT_FALSE(engine_.FindGameResource(unlisted)) << unlisted;
    // The list said "x" and the lookup says "X": uids are matched without regard to case.
    ASSERT_TRUE(engine_.FindGameResource("X"));
    // The path is the link as given. It is not built from the uid, which would have led to
    // "/game/x".
    EXPECT_EQ(engine_.FindGameResource("X")->GetResourcePath(), "/elsewhere/x");
    EXPECT_EQ(engine_.FindGameResource("emberwild")->GetResourcePath(), "/game/emberwild");

    message.HandleResponse(200, Parse("{}"));
    EXPECT_TRUE(message.uids.empty());
    EXPECT_EQ(message.state, kMessageNotify) << "an empty list is reported too";
}

TEST(GameResourceLifetime, ADroppedEngineTakesItsGamesPoliciesOut) {
    test::AgentTree tree(false, false);
    // The engine is on the heap so that the test can end it while the resource and the handler are
    // still held.
    auto engine = std::make_unique<AgentManagerImpl>(
        Scoped<AgentServer>(new AgentServer(tree.reference, "enUS", "default", kAgentTransportHttp, "S")));
    Scoped<GameResource> kept = engine->GetGameResource("x");
    Scoped<PolicyHandler> handler = engine->GetPolicyHandler();
    // The key is copied while the engine lives, so that the same policy can be looked up after it
    // is gone.
    const HashedKey version = kept->FindOperation(kAgentOpVersion)->PolicyKey();
    ASSERT_TRUE(handler->FindPolicy(version));
    EXPECT_EQ(engine->GetGameResource("X"), kept) << "uids that differ in case are one game";
    engine.reset();
    // Both holders are still alive here, so it is the engine's end that takes the policies out,
    // not the release of the last reference to the game.
    EXPECT_FALSE(handler->FindPolicy(kept->GetStatusKey()));
    EXPECT_FALSE(handler->FindPolicy(version));
    // What is left is freed with the last holders (the leak check sees it).
}

}  // namespace
}  // namespace Agent
