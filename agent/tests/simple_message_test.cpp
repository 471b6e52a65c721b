// The one-shot message: what it sends and what its callback learns from each
// kind of outcome, and the error report it shares with the base message.
#include "agent/SimpleMessage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/Scoped.h"
#include "agent/tests/MessageRun.h"
#include "agent/tests/RecordingEvents.h"

namespace Agent {
namespace {

using testing::RecordingEvents;
using testing::RunMessage;
using testing::ScriptedReply;
using testing::SentRequest;
using Lines = std::vector<std::string>;

// The recorded request tells a missing body from its text, so the empty case proves that no body
// was attached, not merely that its text was empty. Both messages carry an empty callback and must
// still run to their end.
TEST(SimpleMessage, SendsItsBodyOnlyWhenItHasOne) {
    for (const std::string& body : {std::string(), std::string(R"({"a":1})")}) {
        SCOPED_TRACE(body);
        Scoped<SimpleMessage> message(new SimpleMessage("/x", body.empty() ? "GET" : "POST", body, {}));
        RecordingEvents events;
        const std::vector<SentRequest> sent = RunMessage(*message, events, {{200, "{}"}});
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].path, "/x");
        EXPECT_EQ(sent[0].method, body.empty() ? "GET" : "POST");
        EXPECT_EQ(sent[0].hasBody, !body.empty());
        EXPECT_EQ(sent[0].body, body);
    }
}

// The callback gets 0 for success, the Agent's own code for a recognised error, or kNoResult when
// the reply gave nothing usable. 2301 counts as an error and is also reported to the events, while
// 3004 leaves the result at 0 and reports nothing. Of the replies without a result, only status
// 400 raises an event. Status 0 plays an Agent that never answered: that is reported as error 2
// and the callback stays silent.
TEST(SimpleMessage, CallbackLearnsTheOutcome) {
    struct Case {
        const char* what;
        ScriptedReply reply;
        std::optional<int> result;  // none: the callback must not run
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"a plain reply", {200, R"({"ok":true})"}, 0, {}},
        {"an empty reply", {204, ""}, 0, {}},
        {"an error reply", {200, R"({"error":2301})"}, 2301, {"OnAgentError __system__ 2301"}},
        {"a number that is no error code", {200, R"({"error":3004})"}, 0, {}},
        {"not found", {404, ""}, SimpleMessage::kNoResult, {}},
        {"a refused request", {400, ""}, SimpleMessage::kNoResult, {"OnAgentError agent 2300"}},
        {"an unexpected status", {500, ""}, SimpleMessage::kNoResult, {}},
        {"a body that is not JSON", {200, "{"}, SimpleMessage::kNoResult, {}},
        {"an unreachable Agent", {0, ""}, std::nullopt, {"OnAgentError agent 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Collects every call, so the comparison with a one-element vector below also fails if the
        // callback runs twice. It is declared before the message because the callback holds a
        // reference to it.
        std::vector<int> results;
        Scoped<SimpleMessage> message(
            new SimpleMessage("/x", "GET", "", [&results](int result) { results.push_back(result); }));
        RecordingEvents events;
        RunMessage(*message, events, {c.reply});
        if (c.result)
            EXPECT_EQ(results, std::vector<int>{*c.result});
        else
            EXPECT_TRUE(results.empty());
        EXPECT_EQ(events.lines, c.lines);
    }
}

// One value that is not text discards the whole map: with "a":"1", "b":2, "c":"3" neither "a" nor
// "c" is kept.
TEST(SimpleMessage, ErrorDetailsAreAllOrNothing) {
    struct Case {
        const char* what;
        const char* reply;
        std::map<std::string, std::string> details;
    };
    const std::vector<Case> cases = {
        {"all texts", R"({"error":2200,"error_details":{"a":"1","b":"2"}})", {{"a", "1"}, {"b", "2"}}},
        {"a number among them", R"({"error":2200,"error_details":{"a":"1","b":2,"c":"3"}})", {}},
        {"not an object", R"({"error":2200,"error_details":"a"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scoped<SimpleMessage> message(new SimpleMessage("/x", "GET", "", {}));
        RecordingEvents events;
        RunMessage(*message, events, {{200, c.reply}});
        // Unusable details do not suppress the error itself: it is still reported once, and the
        // message keeps 2200 as its result.
        ASSERT_EQ(events.errors.size(), 1u);
        EXPECT_EQ(events.errors[0].target, "__system__");
        EXPECT_EQ(events.errors[0].details, c.details);
        EXPECT_EQ(message->result, 2200);
    }
}

}  // namespace
}  // namespace Agent
