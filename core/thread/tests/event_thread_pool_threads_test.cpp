// Event threads handed out by the event-thread pool: how many a request gets
// against the limit, a busy thread refusing a second function, and returned
// threads being used again.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/thread/Event.h"
#include "core/thread/EventThreadPool.h"
#include "core/thread/Thread.h"

namespace Corvanth::Thread {
namespace {

// Limit for waits that are expected to succeed: long enough for a loaded machine, and used up only
// when a test is failing.
constexpr uint32_t kGenerousMs = 20000;

struct AcquireCase {
    const char* what;
    uint32_t limit;
    uint32_t inUse;  // handed out before the limit is set
    uint32_t asked;
    uint32_t given;
};

// What is given is the smaller of the number asked and the limit less those in use: limit 4 with 1
// out leaves 3, so asking for 8 gives 3. With 3 out and the limit lowered to 2 the result must be
// 0, not a difference wrapped below zero.
TEST(EventThreadPool, AcquireGivesNoMoreThanTheLimitLeaves) {
    const AcquireCase cases[] = {
        {"room for 3 of 8", 4, 1, 8, 3},
        {"room for all", 4, 1, 2, 2},
        {"nothing asked", 4, 0, 0, 0},
        {"limit reached", 4, 4, 2, 0},
        {"limit lowered below what is in use", 2, 3, 1, 0},
        {"processor count unknown", 0, 0, 3, 0},
    };
    for (const AcquireCase& c : cases) {
        SCOPED_TRACE(c.what);
        EventThreadPool pool;
        pool.Init();
        // Roomy enough to hand out any `inUse` of the table before the case's own limit is set.
        pool.limit = 16;
        std::vector<EventThread*> threads(16, nullptr);
        ASSERT_EQ(pool.Acquire(c.inUse, threads.data()), c.inUse);
        pool.limit = c.limit;
        // Stored behind the threads already held, so that one Return below gives back both groups.
        EXPECT_EQ(pool.Acquire(c.asked, threads.data() + c.inUse), c.given);
        EXPECT_EQ(pool.inUse, c.inUse + c.given);
        pool.Return(c.inUse + c.given, threads.data());
        EXPECT_EQ(pool.inUse, 0u);
        // Returned threads stay with the pool as idle ones, even when they outnumber a lowered
        // limit.
        EXPECT_EQ(pool.idleCount, c.inUse + c.given);
        pool.Destroy();
    }
}

TEST(EventThreadPool, InitTakesTheLimitFromThePhysicalProcessors) {
    EventThreadPool pool;
    pool.Init();
    EXPECT_EQ(pool.limit.load(), GetPhysicalCpuCount());
    EXPECT_EQ(pool.inUse, 0u);
    EXPECT_EQ(pool.idleCount, 0u);
    pool.Destroy();
}

// Holds an event thread at a known point: `entered` reports that the function is running, `open`
// lets it finish, and `calls` counts the functions that really ran.
struct Gate {
    Lock::Event entered;
    Lock::Event open;
    std::atomic<int> calls{0};
    Gate() {
        entered.Create();
        open.Create();
    }
};

void WaitAtGate(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    gate->calls.fetch_add(1);
    gate->entered.Signal();
    gate->open.Wait();
}

void Count(void* argument) {
    static_cast<Gate*>(argument)->calls.fetch_add(1);
}

TEST(EventThreadPool, BusyEventThreadRefusesASecondFunction) {
    EventThreadPool pool;
    pool.Init();
    pool.limit = 1;
    EventThread* thread = nullptr;
    ASSERT_EQ(pool.Acquire(1, &thread), 1u);
    Gate gate;
    EXPECT_TRUE(thread->IsIdle());
    ASSERT_TRUE(thread->Run(WaitAtGate, &gate));
    // Once `entered` is signalled the thread is inside WaitAtGate and stays there until `open`, so
    // the checks for a busy thread cannot race with its start or end.
    ASSERT_NE(Lock::WaitSemaphore(kGenerousMs, &gate.entered), nullptr);
    EXPECT_FALSE(thread->IsIdle());
    EXPECT_FALSE(thread->Run(Count, &gate));
    EXPECT_FALSE(thread->WaitDoneTimed(0));

    gate.open.Signal();
    thread->WaitDone();
    EXPECT_TRUE(thread->IsIdle());
    ASSERT_TRUE(thread->Run(Count, &gate));
    EXPECT_TRUE(thread->WaitDoneTimed(kGenerousMs));
    // WaitAtGate and the second Count make 2; the refused Count must not have been kept and run
    // later.
    EXPECT_EQ(gate.calls.load(), 2);
    pool.Return(1, &thread);
    pool.Destroy();
}

TEST(EventThreadPool, ReturnedThreadsAreHandedOutAgainLastReturnedFirst) {
    EventThreadPool pool;
    pool.Init();
    pool.limit = 2;
    EventThread* threads[2] = {};
    ASSERT_EQ(pool.Acquire(2, threads), 2u);
    pool.Return(2, threads);
    EventThread* again = nullptr;
    ASSERT_EQ(pool.Acquire(1, &again), 1u);
    // Return takes the array in order, so threads[1] went back last and comes out first.
    EXPECT_EQ(again, threads[1]);
    Gate gate;
    ASSERT_TRUE(again->Run(Count, &gate));
    EXPECT_TRUE(again->WaitDoneTimed(kGenerousMs));
    EXPECT_EQ(gate.calls.load(), 1);
    // With threads[1] out again, the limit of 2 leaves room for one more, and threads[0] is the
    // one still idle.
    EventThread* other = nullptr;
    ASSERT_EQ(pool.Acquire(1, &other), 1u);
    EXPECT_EQ(other, threads[0]);
    EventThread* both[2] = {again, other};
    pool.Return(2, both);
    pool.Destroy();
}

}  // namespace
}  // namespace Corvanth::Thread
