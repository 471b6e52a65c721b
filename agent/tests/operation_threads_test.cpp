// An operation's state read from another thread while the policy thread
// drives the job to its end, as the bootstrap does when it waits for a job.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "agent/JsonGetters.h"
#include "agent/Operation.h"
#include "agent/OperationMessage.h"
#include "agent/Scoped.h"
#include "agent/tests/MessageRun.h"
#include "agent/tests/RecordingEvents.h"

namespace Agent {
namespace {

class PollingOperation : public Operation {
  public:
    PollingOperation() : Operation("u", false, false) { responseUri = "/job/1"; }

    const char* GetName() override { return "polling"; }
    const char* GetPath() override { return "/job"; }
    void OnAttachResponse(int /*status*/, const ParsedData& /*reply*/) override { state = kOpPoll; }
    void OnPollResponse(int /*status*/, const ParsedData& reply) override {
        bool done = false;
        if (GetJsonBool(reply.document, "done", done) && done)
            Finish();
    }
    void Notify(AgentEvents& /*events*/) override {}
};

TEST(OperationThreads, WaiterSeesTheJobEndWhileThePolicyThreadDrivesIt) {
    Scoped<PollingOperation> operation(new PollingOperation);
    Scoped<OperationMessage> message(new OperationMessage(operation));
    std::thread waiter([&] {
        // The bootstrap's wait: it only reads the state.
        while (operation->state != kOpIdle)
            std::this_thread::yield();
    });
    testing::RecordingEvents events;
    for (int run = 0; run < 50; ++run) {
        testing::RunMessage(*message, events, {{200, "{}"}});
        message->Reset();
    }
    testing::RunMessage(*message, events, {{200, R"({"done":true})"}});
    waiter.join();
    EXPECT_EQ(operation->state, kOpIdle);
}

}  // namespace
}  // namespace Agent
