// Logical threads on pool workers: the limit holds under load, a refused
// RunOnPool succeeds again once a worker is free, a cancelled worker does not
// hang the shut-down, and the process-wide pool goes with the thread module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/thread/Event.h"
#include "core/thread/Thread.h"
#include "core/thread/ThreadPool.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Thread {
namespace {

// Long enough never to fail a healthy run; only a hang runs into it.
constexpr uint32_t kGenerousMs = 20000;

bool WaitFor(Lock::Event& event) {
    return Lock::WaitSemaphore(kGenerousMs, &event) != nullptr;
}

int CountWorkerRecords() {
    int count = 0;
    ForEachThread(
        [](ThreadRecord* record, void* n) {
            if (strcmp(record->Name(), kPoolWorkerName) == 0)
                ++*static_cast<int*>(n);
        },
        &count);
    return count;
}

struct Occupancy {
    std::atomic<int> active{0};
    std::atomic<int> highWater{0};
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
};

int32_t MeasureOccupancy(void* argument) {
    auto* occupancy = static_cast<Occupancy*>(argument);
    occupancy->entered.fetch_add(1);
    const int now = occupancy->active.fetch_add(1) + 1;
    int high = occupancy->highWater.load();
    while (now > high && !occupancy->highWater.compare_exchange_weak(high, now)) {
    }
    std::this_thread::yield();
    occupancy->active.fetch_sub(1);
    occupancy->left.fetch_add(1);
    return 0;
}

TEST(ThreadPool, LimitOfTwoNeverRunsMoreThanTwoLogicalThreads) {
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(CreateThreadPool(&pool, 1, 2, 0, 1));
    Occupancy occupancy;
    std::vector<ThreadRecord*> handles;
    for (int i = 0; i < 50; ++i) {
        ThreadRecord* handle = nullptr;
        while (!RunOnPool(pool, MeasureOccupancy, &occupancy, &handle, false, 0))
            std::this_thread::yield();  // refused while both workers are busy
        handles.push_back(handle);
    }
    for (ThreadRecord* handle : handles) {
        EXPECT_TRUE(Join(handle));
        Release(handle);
    }
    EXPECT_EQ(occupancy.entered.load(), 50);
    EXPECT_EQ(occupancy.left.load(), 50);
    EXPECT_GE(occupancy.highWater.load(), 1);
    EXPECT_LE(occupancy.highWater.load(), 2);
    EXPECT_LE(pool->all.size(), 2u);
    EXPECT_TRUE(DestroyThreadPool(pool));
}

struct Gate {
    Lock::Event entered;
    Lock::Event open;
    Gate() {
        entered.Create();
        open.Create();
    }
};

int32_t WaitAtGate(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    gate->entered.Signal();
    gate->open.Wait();
    return 0;
}

TEST(ThreadPool, RunOnPoolIsRefusedWhileTheLimitIsBusyAndSucceedsOnceOneFinishes) {
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(CreateThreadPool(&pool, 1, 2, 0, 1));
    Gate first, second, third;
    ThreadRecord* a = nullptr;
    ThreadRecord* b = nullptr;
    ThreadRecord* c = nullptr;
    ASSERT_TRUE(RunOnPool(pool, WaitAtGate, &first, &a, false, 0));
    ASSERT_TRUE(RunOnPool(pool, WaitAtGate, &second, &b, false, 0));
    ASSERT_TRUE(WaitFor(first.entered));
    ASSERT_TRUE(WaitFor(second.entered));
    EXPECT_FALSE(RunOnPool(pool, WaitAtGate, &third, &c, false, 0));

    first.open.Signal();
    EXPECT_TRUE(Join(a));  // its worker is back on the idle list
    EXPECT_TRUE(RunOnPool(pool, WaitAtGate, &third, &c, false, 0));
    ASSERT_TRUE(WaitFor(third.entered));
    EXPECT_EQ(pool->all.size(), 2u);

    second.open.Signal();
    third.open.Signal();
    EXPECT_TRUE(Join(b));
    EXPECT_TRUE(Join(c));
    for (ThreadRecord* handle : {a, b, c})
        Release(handle);
    EXPECT_TRUE(DestroyThreadPool(pool));
}

TEST(ThreadPool, PoolsThatMayHandOutNothing) {
    ThreadPool* pool = nullptr;
    // Flags are refused and nothing is made.
    EXPECT_FALSE(CreateThreadPool(&pool, 1, 0, 4, 1));
    EXPECT_EQ(pool, nullptr);

    // Made with no initial workers, the pool is not open.
    ASSERT_TRUE(CreateThreadPool(&pool, 0, 0, 0, 1));
    EXPECT_EQ(pool->AcquireWorker(0), nullptr);
    ThreadRecord* handle = nullptr;
    Gate gate;
    EXPECT_FALSE(RunOnPool(pool, WaitAtGate, &gate, &handle, false, 0));
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(pool->all.empty());
    EXPECT_TRUE(DestroyThreadPool(pool));
    EXPECT_TRUE(DestroyThreadPool(nullptr));
}

struct Seen {
    ThreadRecord* current = nullptr;
    const char* ownName = nullptr;
};

int32_t RecordWhoRuns(void* argument) {
    auto* seen = static_cast<Seen*>(argument);
    seen->current = GetCurrent();
    seen->ownName = GetCurrentRecord()->Name();
    return 7;
}

TEST(ThreadPool, LogicalThreadsRunOneAfterAnotherOnTheSameWorker) {
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(CreateThreadPool(&pool, 1, 0, 0, 1));
    for (int round = 0; round < 3; ++round) {
        Seen seen;
        ThreadRecord* handle = nullptr;
        ASSERT_TRUE(RunOnPool(pool, RecordWhoRuns, &seen, &handle, false, 0));
        EXPECT_TRUE(Join(handle));
        // Inside, the logical thread is the current thread; its worker has the name.
        EXPECT_EQ(seen.current, handle);
        EXPECT_STREQ(seen.ownName, kPoolWorkerName);
        EXPECT_STREQ(handle->Name(), "");
        EXPECT_FALSE(IsRunning(handle));
        EXPECT_EQ(handle->exitCode, 7);
        Release(handle);
    }
    // The idle worker was handed out again each time.
    EXPECT_EQ(pool->all.size(), 1u);
    pool->SetValue(9);
    EXPECT_EQ(pool->all[0]->value.load(), 9u);
    EXPECT_TRUE(DestroyThreadPool(pool));
}

TEST(ThreadPool, SuspendedLogicalThreadRunsAfterResume) {
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(CreateThreadPool(&pool, 1, 0, 0, 1));
    Seen seen;
    ThreadRecord* handle = nullptr;
    ASSERT_TRUE(RunOnPool(pool, RecordWhoRuns, &seen, &handle, true, 0));
    EXPECT_EQ(handle->state.load(), kStateSuspended);
    EXPECT_EQ(seen.current, nullptr);  // its worker was never woken
    EXPECT_TRUE(Resume(handle));
    EXPECT_TRUE(Join(handle));
    EXPECT_EQ(seen.current, handle);
    EXPECT_EQ(handle->exitCode, 7);
    Release(handle);
    EXPECT_TRUE(DestroyThreadPool(pool));
}

// Cancelling a logical thread cancels its worker's native thread. The worker
// must not be waited for at shut-down, and the pool goes on with a new one.
TEST(ThreadPool, CancelledWorkerDoesNotHangTheShutdown) {
    zn::test::ChildStatus status = zn::test::RunInChild([] {
        alarm(30);  // a hang ends the child instead of the test run
        ThreadPool* pool = nullptr;
        if (!CreateThreadPool(&pool, 1, 0, 0, 1))
            return 1;
        static Gate gate;  // never opened: the entry waits at a cancellation point
        ThreadRecord* handle = nullptr;
        if (!RunOnPool(pool, WaitAtGate, &gate, &handle, false, 0))
            return 2;
        if (!WaitFor(gate.entered))
            return 3;
        if (!Cancel(handle))
            return 4;
        if (!Join(handle) || IsRunning(handle))
            return 5;
        Release(handle);

        Seen seen;
        ThreadRecord* next = nullptr;
        if (!RunOnPool(pool, RecordWhoRuns, &seen, &next, false, 0))
            return 6;
        Join(next);
        const bool ranOnANewWorker = seen.current == next && pool->all.size() == 2;
        Release(next);
        if (!ranOnANewWorker)
            return 7;
        DestroyThreadPool(pool);
        return CountWorkerRecords() == 0 ? 0 : 8;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

TEST(ThreadPool, ProcessWidePoolIsDestroyedByTheThreadModuleShutdown) {
    zn::test::ChildStatus status = zn::test::RunInChild([] {
        alarm(30);
        Seen seen;
        ThreadRecord* handle = nullptr;
        if (!RunOnPool(nullptr, RecordWhoRuns, &seen, &handle, false, 0))
            return 1;
        Join(handle);
        Release(handle);
        if (seen.current != handle || CountWorkerRecords() != 1)
            return 2;
        Shutdown();
        return CountWorkerRecords() == 0 ? 0 : 3;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

TEST(ThreadPool, ProcessThatUsedTheProcessWidePoolExitsCleanly) {
    zn::test::ChildStatus status = zn::test::RunInChild([] {
        alarm(30);
        Seen seen;
        if (!RunOnPoolDetached(nullptr, RecordWhoRuns, &seen, false, 0))
            return 1;
        exit(0);  // the module exits shut the pool down, worker and all
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

TEST(ThreadPool, LogicalThreadThatEndsTheProcessDoesNotWaitForItsOwnWorker) {
    zn::test::ChildStatus status = zn::test::RunInChild([] {
        alarm(30);
        ThreadRecord* handle = nullptr;
        if (!RunOnPool(
                nullptr, [](void*) -> int32_t { exit(0); }, nullptr, &handle, false, 0))
            return 1;
        Join(handle);
        return 2;  // not reached: the logical thread ends the process
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

}  // namespace
}  // namespace Corvanth::Thread
