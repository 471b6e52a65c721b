// The operation framework through the message that drives it: what each state
// sends, stopping and cancelling, the bounded retries of refused requests, the
// error replies, and the start body whatever the uid holds.
#include "agent/Operation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/JsonGetters.h"
#include "agent/OperationMessage.h"
#include "agent/PolicyHandler.h"
#include "agent/Scoped.h"
#include "agent/tests/MessageRun.h"
#include "agent/tests/RecordingEvents.h"
#include "json/Reader.h"

namespace Agent {
namespace {

using testing::RecordingEvents;
using testing::RunMessage;
using testing::ScriptedReply;
using testing::SentRequest;
using Lines = std::vector<std::string>;

// The least an operation needs: a start reply gives the URI to poll, a poll
// reply saying "done" ends the job, and Notify reports the status.
class TestOperation : public Operation {
  public:
    // With acceptErrors set, HandleError answers true to each error, so an error reply neither
    // raises an event nor ends the job.
    TestOperation(const std::string& uid, bool start, bool acceptErrors = false)
        : Operation(uid, start, true), acceptErrors_(acceptErrors) {}

    const char* GetName() override { return "test"; }
    const char* GetPath() override { return "/test"; }
    AgentOpType GetType() override { return kAgentOpVersion; }
    bool HandleError(AgentEvents& /*events*/, const ParsedData& /*reply*/, int /*code*/) override {
        return acceptErrors_;
    }
    // A reply without a URI leaves the state as it was, but the status is flagged as changed
    // either way, so Notify reports after each start reply.
    void OnStartResponse(int /*status*/, const ParsedData& reply) override {
        if (JsonGetString(reply.document, "response_uri", responseUri))
            state = kOpPoll;
        changes |= kChangeStatus;
    }
    void OnPollResponse(int /*status*/, const ParsedData& reply) override {
        bool done = false;
        // Both parts are needed: the member must be readable as a boolean and it must be true. An
        // empty reply therefore leaves the job running and changes nothing.
        if (GetJsonBool(reply.document, "done", done) && done) {
            Finish();
            changes |= kChangeStatus;
        }
    }
    void Notify(AgentEvents& events) override {
        // Reports only when a response handler or the framework has flagged a status change; a
        // poll without news stays silent.
        if (changes & kChangeStatus)
            events.OnOperationStatus(uid, GetType(), ReportedStatus());
    }

  private:
    bool acceptErrors_;
};

// An operation in its own policy of a real handler, as the client keeps it.
struct Fixture {
    // The members are built in the order they are declared below, not in the order written here,
    // so the operation must stay declared before the message that takes it.
    explicit Fixture(bool start, const std::string& uid = "u", bool acceptErrors = false)
        : handler(new PolicyHandler),
          operation(new TestOperation(uid, start, acceptErrors)),
          message(new OperationMessage(operation)) {
        operation->policyHandler = handler;
        // Gives an attached operation something to poll, since it sends no start request. A
        // starting operation replaces it with the URI from its reply.
        operation->responseUri = "/test/42";
        // The 500 ms interval differs from kNoPollMs, so a test can tell that ending the job
        // changed the policy's interval.
        handler->AddPolicy(operation->PolicyKey(), Scoped<Policy>(new Policy(message, 500)));
    }

    // The operation holds the handler, which holds its policy: the cycle ends
    // when the policy goes, as it does when the client drops the game.
    ~Fixture() { handler->RemovePolicy(operation->PolicyKey()); }

    // One run of the message, then the re-arm a policy does.
    std::vector<SentRequest> Run(std::vector<ScriptedReply> replies) {
        // The events are not cleared here, so the lines add up over several runs unless a test
        // clears them itself.
        std::vector<SentRequest> sent = RunMessage(*message, events, std::move(replies));
        message->Reset();
        return sent;
    }
    // The stored interval is divided by 1000 to compare it with the millisecond constants. The
    // policy must still be in the handler, because the result of the lookup is used unchecked.
    uint64_t IntervalMs() { return handler->FindPolicy(operation->PolicyKey())->interval / 1000; }

    Scoped<PolicyHandler> handler;
    Scoped<TestOperation> operation;
    Scoped<OperationMessage> message;
    RecordingEvents events;
};

TEST(Operation, StartsWithAPostAndAttachesWithAGet) {
    Fixture starting(true);
    // The second reply is there to stay unused: a successful start ends the run, and polling waits
    // for the next one.
    std::vector<SentRequest> sent = starting.Run({{200, R"({"response_uri":"/test/7"})"}, {200, "{}"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/test");
    EXPECT_EQ(sent[0].body, R"({"uid":"u"})");
    EXPECT_EQ(starting.operation->state, kOpPoll);
    EXPECT_EQ(starting.events.lines, Lines{"OnOperationStatus u 2 1"});
    // The next run polls where the reply pointed.
    sent = starting.Run({{200, R"({"done":true})"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/test/7");
    EXPECT_FALSE(sent[0].hasBody);
    EXPECT_EQ(starting.operation->state, kOpIdle);

    Fixture attaching(false);
    // Before any run the message already points at the job's URI and not at the start path /test.
    EXPECT_STREQ(attaching.message->GetPath(), "/test/42");
    sent = attaching.Run({{200, "{}"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/test/42");
    EXPECT_TRUE(attaching.events.lines.empty());  // no change, no notify
}

TEST(Operation, StopIsRefusedWhenIdleAndSendsADeleteOtherwise) {
    Fixture idle(false);
    // Finish makes the job idle, which is the case where Stop has nothing to do and must say so.
    idle.operation->Finish();
    EXPECT_FALSE(idle.operation->Stop());
    EXPECT_TRUE(idle.Run({{200, "{}"}}).empty());  // an idle job's run ends at once

    Fixture running(false);
    running.operation->state = kOpPoll;
    EXPECT_TRUE(running.operation->Stop());
    const std::vector<SentRequest> sent = running.Run({{200, "{}"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].path, "/test/42");
    EXPECT_EQ(running.operation->state, kOpIdle);
    // The stopped job also sets its policy's interval to kNoPollMs, so it is not polled any more.
    EXPECT_EQ(running.IntervalMs(), kNoPollMs);
    EXPECT_EQ(running.events.lines, Lines{"OnOperationStatus u 2 0"});
}

TEST(Operation, CancelMarksTheJobEvenWhenIdle) {
    Fixture idle(false);
    idle.operation->Finish();
    // The return value says whether there was a job to stop. The mark is set regardless, and it
    // decides the reported status even though the job is idle.
    EXPECT_FALSE(idle.operation->Cancel());
    EXPECT_TRUE(idle.operation->cancelled);
    EXPECT_EQ(idle.operation->ReportedStatus(), kOperationCancelled);

    Fixture running(true);
    // An operation that has not sent its start request yet already counts as running.
    EXPECT_EQ(running.operation->ReportedStatus(), kOperationRunning);
    EXPECT_TRUE(running.operation->Cancel());
    EXPECT_EQ(running.operation->state, kOpStopping);
    EXPECT_EQ(running.operation->ReportedStatus(), kOperationCancelled);
    // After the DELETE the status reported is 2, cancelled, and not the 0 a plain Stop ends with.
    running.Run({{200, "{}"}});
    EXPECT_EQ(running.events.lines, Lines{"OnOperationStatus u 2 2"});
}

TEST(Operation, RefusedRequestsAreRetriedTwiceInTheOperationsLife) {
    Fixture f(false);
    f.operation->state = kOpPoll;
    // One run: the first two refusals are sent again, the third finishes the job.
    std::vector<SentRequest> sent = f.Run({{400, ""}, {405, ""}, {400, ""}});
    // One request and two repeats, with 400 and 405 drawing on the same count. The third refusal
    // ends the job, and the three together raise a single error, reported under "agent" and not
    // under the uid.
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(f.operation->state, kOpIdle);
    EXPECT_EQ(f.IntervalMs(), kNoPollMs);
    EXPECT_EQ(f.events.lines, Lines{"OnAgentError agent 2300"});
    // The count is never reset: a later refusal finishes the job at once.
    f.operation->state = kOpPoll;
    // Finishing has set the interval to kNoPollMs. Without putting 500 back, the last check would
    // hold even if the second run did nothing.
    f.handler->SetPolicyInterval(f.operation->PolicyKey(), 500);
    sent = f.Run({{400, ""}, {200, "{}"}});
    // The 200 stays unused, because the refusal before it is no longer repeated.
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(f.operation->state, kOpIdle);
    EXPECT_EQ(f.IntervalMs(), kNoPollMs);
}

TEST(Operation, VanishedJobStartsAnewAndAnUnreachableAgentEndsIt) {
    Fixture f(false);
    f.operation->state = kOpPoll;
    const std::vector<SentRequest> sent = f.Run({{404, ""}, {200, R"({"response_uri":"/test/8"})"}});
    // The GET gets the 404 and the POST follows in the same run; its reply moves the job from
    // /test/42 to /test/8.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].method, "POST");
    EXPECT_EQ(sent[1].path, "/test");
    EXPECT_EQ(f.operation->responseUri, "/test/8");

    // A start that is not found ends the run, still to be started, instead
    // of sending the same start again and again.
    Fixture start(true);
    // Two spare replies are scripted so that a repeated start would show up as a second or third
    // request.
    const std::vector<SentRequest> once = start.Run({{404, ""}, {404, ""}, {404, ""}});
    EXPECT_EQ(once.size(), 1u);
    EXPECT_EQ(start.operation->state, kOpStart);

    // The first run of this fixture left its own status line, which would otherwise stand before
    // the ones expected below.
    f.events.lines.clear();
    // Flagged by hand so that Notify has a status to report in the run that fails.
    f.operation->changes = kChangeStatus;
    // Status 0 stands for a request that got no reply. The error is reported first, then the end
    // of the job with status 0.
    f.Run({{0, ""}});
    EXPECT_EQ(f.operation->state, kOpIdle);
    EXPECT_EQ(f.IntervalMs(), kNoPollMs);
    EXPECT_EQ(f.events.lines, (Lines{"OnAgentError agent 2", "OnOperationStatus u 2 0"}));
}

TEST(Operation, ErrorRepliesAreReportedUnderTheUid) {
    struct Case {
        const char* what;
        const char* reply;
        bool accepted;
        // Code 2600 adds "error_message" to the details, trimmed at both ends and present even
        // when empty; 2601 does not. Details count only as a whole: in {"a":"1","b":false} the
        // false is not text, so the valid "a" is dropped too.
        std::map<std::string, std::string> details;
    };
    const std::vector<Case> cases = {
        {"a failed job keeps its message, trimmed",
         R"({"error":2600,"error_message":"  \n\tdisk full \r\n","error_details":{"f":"x"}})",
         false,
         {{"error_message", "disk full"}, {"f", "x"}}},
        {"a failed job without a message", R"({"error":2600})", false, {{"error_message", ""}}},
        {"other codes carry no message", R"({"error":2601,"error_message":" disk full "})", false, {}},
        {"partial details are dropped", R"({"error":2601,"error_details":{"a":"1","b":false}})", false, {}},
        {"the operation may take the error itself", R"({"error":2601})", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(false, "g", c.accepted);
        f.operation->state = kOpPoll;
        f.Run({{200, c.reply}});
        if (c.accepted) {
            EXPECT_TRUE(f.events.errors.empty());
            // An error the operation takes itself leaves the job polling, while in the other cases
            // the same kind of reply ends it.
            EXPECT_EQ(f.operation->state, kOpPoll);
            continue;
        }
        ASSERT_EQ(f.events.errors.size(), 1u);
        EXPECT_EQ(f.events.errors[0].target, "g");
        EXPECT_EQ(f.events.errors[0].details, c.details);
        EXPECT_EQ(f.operation->state, kOpIdle);
    }
}

TEST(Operation, PolicyKeyIsTheUidAndTheName) {
    Fixture f(true, "Game Uid");
    // The key's name keeps the case of the uid, with one blank before the operation's name, while
    // the hash is the same for any case.
    EXPECT_EQ(f.operation->PolicyKey().name, "Game Uid test");
    EXPECT_EQ(f.operation->PolicyKey().hash, HashedKey("game uid TEST").hash);
}

TEST(Operation, StartBodyCarriesAnyUidIntact) {
    struct Case {
        const char* what;
        std::string uid;
        // Equals the uid except for the invalid byte: 0xFF comes back as EF BF BD, the replacement
        // character U+FFFD. That literal is split before the b because b is a hex digit and would
        // be read as part of the escape.
        std::string readBack;
    };
    const std::string longUid(3000, 'x');
    const std::vector<Case> cases = {
        {"plain", "plain", "plain"},
        {"a quote", R"(a"b)", R"(a"b)"},
        {"a backslash", R"(a\b)", R"(a\b)"},
        {"a control character", "a\x01\nb", "a\x01\nb"},
        {"non-ASCII text", "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5", "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5"},
        {"3000 characters", longUid, longUid},
        {"an invalid byte",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scoped<TestOperation> operation(new TestOperation(c.uid, true));
        AgentRequest request;
        operation->BuildStartRequest(request);
        const std::string body(request.body, request.bodyLength);
        // The text is kept in the operation as well, and the request has to describe exactly that
        // text, also for the uid of 3000 characters.
        EXPECT_EQ(body, operation->body);
        if (c.uid == "plain") {
            EXPECT_EQ(body, R"({"uid":"plain"})");
        }

        json::Object ours;
        ASSERT_NO_THROW(json::Reader::Read(ours, body));
        std::string uid;
        EXPECT_TRUE(JsonGetString(ours, "uid", uid));
        EXPECT_EQ(uid, c.readBack);
        // A single member proves that no quote or backslash in the uid ended the string early and
        // let the rest be read as further keys.
        EXPECT_EQ(ours.size(), 1u);

        // With exceptions turned off, text that does not parse comes back as a discarded value,
        // which the next line turns into an ordinary test failure.
        const nlohmann::json theirs = nlohmann::json::parse(body, nullptr, false);
        ASSERT_FALSE(theirs.is_discarded());
        ASSERT_EQ(theirs.size(), 1u);
        EXPECT_EQ(theirs.at("uid").get<std::string>(), c.readBack);
    }
}

}  // namespace
}  // namespace Agent
