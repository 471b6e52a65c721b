// Waking the policy thread: a trigger or a shorter interval from another thread
// ends its wait, a longer interval does not, and signals that pile up before
// it runs cost one extra pass.
#include "agent/PolicyHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent/HashedKey.h"
#include "agent/tests/SchedulerFixtures.h"

namespace Agent {
namespace {

using testing::CountingMessage;
using testing::ManualPolicyClock;

// A handler with one policy that has run once and been re-armed, as the thread
// leaves it; its pending wake-up from the add is taken, and the thread's next
// wait is computed.
class RanOnce : public ::testing::Test {
  protected:
    void Start(uint32_t intervalMs) {
        policy_ = new Policy(new CountingMessage, intervalMs);
        handler_->AddPolicy(key_, policy_);
        Pass();
        ASSERT_NE(Corvanth::Lock::WaitSemaphore(0, &handler_->WakeEvent()), nullptr);
        std::vector<Scoped<Policy>> due;
        handler_->TakeDuePolicies(due);
        ASSERT_TRUE(due.empty());
    }

    // One pass of the thread: take, "run", re-arm. Returns how many ran.
    size_t Pass() {
        std::vector<Scoped<Policy>> due;
        handler_->TakeDuePolicies(due);
        Corvanth::Lock::ScopedLock lock(handler_->GetMutex());
        for (Scoped<Policy>& policy : due)
            policy->Rearm();
        return due.size();
    }

    bool PostPending() { return Corvanth::Lock::WaitSemaphore(0, &handler_->WakeEvent()) != nullptr; }

    // Waits on a thread of its own as the policy thread does, with the wait the
    // handler computed; true when the wait ended by a wake-up.
    std::thread Waiter(std::atomic<bool>& woken) {
        return std::thread([this, &woken] {
            const uint32_t waitMs = handler_->WaitMs();
            woken = Corvanth::Lock::WaitSemaphore(waitMs, &handler_->WakeEvent()) != nullptr;
        });
    }

    ManualPolicyClock clock_;
    Scoped<PolicyHandler> handler_{new PolicyHandler};
    HashedKey key_{"game data waiter"};
    Scoped<Policy> policy_;
};

TEST_F(RanOnce, TriggerFromAnotherThreadEndsAnEndlessWait) {
    Start(kNoPollMs);
    ASSERT_EQ(handler_->WaitMs(), kNoPollMs);
    std::atomic<bool> woken{false};
    std::thread waiter = Waiter(woken);
    std::thread([this] { handler_->TriggerPolicy(key_); }).join();
    waiter.join();  // a missing wake-up leaves this waiting for 49.7 days
    EXPECT_TRUE(woken);
    EXPECT_EQ(Pass(), 1u);
}

TEST_F(RanOnce, ShorterIntervalThanTheWaitWakesTheThreadLongerDoesNot) {
    Start(60000);
    ASSERT_EQ(handler_->WaitMs(), 60000u);
    handler_->SetPolicyInterval(key_, 120000);
    EXPECT_FALSE(PostPending());

    std::atomic<bool> woken{false};
    std::thread waiter = Waiter(woken);
    std::thread([this] { handler_->SetPolicyInterval(key_, 1000); }).join();
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_FALSE(PostPending());
}

TEST_F(RanOnce, TenSignalsBeforeTheThreadRunsGiveOneExtraPass) {
    Start(kNoPollMs);
    std::thread signaller([this] {
        for (int i = 0; i < 10; ++i)
            handler_->TriggerPolicy(key_);
    });
    signaller.join();

    // The thread, as it comes round: one pass for the trigger, then it goes on
    // without sleeping only as long as wake-ups are pending.
    std::atomic<size_t> ran{0};
    std::atomic<int> extraPasses{0};
    std::thread([&] {
        ran = Pass();
        while (Corvanth::Lock::WaitSemaphore(0, &handler_->WakeEvent()) != nullptr) {
            ++extraPasses;
            ran += Pass();
        }
    }).join();
    EXPECT_EQ(ran.load(), 1u);
    EXPECT_EQ(extraPasses.load(), 1);
}

}  // namespace
}  // namespace Agent
