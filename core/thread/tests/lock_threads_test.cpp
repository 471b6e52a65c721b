#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/base/Time.h"
#include "core/thread/Event.h"
#include "core/thread/Lock.h"
#include "core/thread/RefCounted.h"

namespace Corvanth::Lock {
namespace {

using Clock = std::chrono::steady_clock;

bool LockedElsewhere(pthread_mutex_t* m) {
    bool got = false;
    std::thread([&] {
        got = TryLockMutex(m) != nullptr;
        if (got)
            UnlockMutex(m);
    }).join();
    return !got;
}

TEST(CallOnceThreads, EightCallersRunItOnceAndAllReturnAfterItFinished) {
    static constinit OnceRecord once;
    struct Work {
        std::atomic<int> runs{0};
        std::atomic<bool> finished{false};
    } work;
    auto slow = [](void* p) {
        auto* w = static_cast<Work*>(p);
        w->runs++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        w->finished = true;
    };
    std::atomic<int> sawUnfinished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            CallOnce(&once, slow, &work);
            if (!work.finished)
                sawUnfinished++;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(work.runs, 1);
    EXPECT_EQ(sawUnfinished, 0);
}

TEST(CallOnceThreads, LazyMutexRacedByEightThreadsIsInitialisedOnceAndExcludes) {
    static constinit LazyMutex lazy;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    long total = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) {
                ScopedLock lock(GetLazyMutex(&lazy));
                if (inside.fetch_add(1) != 0)
                    overlap = true;
                ++total;
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(total, 8000);
}

TEST(MutexThreads, RecursiveMutexIsFreeOnlyAfterAsManyUnlocksAsLocks) {
    RMutex m;
    m.Lock();
    m.Lock();
    EXPECT_TRUE(LockedElsewhere(m.Native()));
    m.Unlock();
    EXPECT_TRUE(LockedElsewhere(m.Native()));
    m.Unlock();
    EXPECT_FALSE(LockedElsewhere(m.Native()));
    {
        ScopedLock outer(m);
        ScopedLock inner(m);
        EXPECT_TRUE(LockedElsewhere(m.Native()));
    }
    EXPECT_FALSE(LockedElsewhere(m.Native()));
}

TEST(MutexThreads, TimedTryLockOfAMutexHeldElsewhere) {
    RMutex m;
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        ScopedLock lock(m);
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto start = Clock::now();
    EXPECT_EQ(TryLockMutex(0, m.Native()), nullptr);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(20));
    // Timeouts are measured on the core's millisecond tick.
    const uint32_t tick = Time::MillisecondsSinceBoot();
    EXPECT_EQ(TryLockMutex(30, m.Native()), nullptr);
    EXPECT_GE(Time::MillisecondsSinceBoot() - tick, 30u);

    // Released while a long attempt is under way: the attempt gets it.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        release = true;
    });
    EXPECT_EQ(TryLockMutex(5000, m.Native()), m.Native());
    m.Unlock();
    releaser.join();
    holder.join();
}

TEST(EventThreads, WaiterWakesOnASignalFromAnotherThread) {
    Event e;
    e.Create();
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        e.Wait();
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(woke);
    e.Signal();
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(EventThreads, TimedWaitReturnsTheRecordWhenSignalledInTime) {
    Event e;
    e.Create();
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        e.Signal();
    });
    EXPECT_EQ(WaitSemaphore(5000, &e), &e);
    signaller.join();
}

TEST(RefCountedThreads, ConcurrentReferencesDeleteExactlyOnce) {
    struct Counted : RefCounted {
        std::atomic<int>* deletions;
        explicit Counted(std::atomic<int>* d) : deletions(d) {}
        ~Counted() override { ++*deletions; }
    };
    std::atomic<int> deletions{0};
    auto* object = new Counted(&deletions);
    object->AddRef();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        object->AddRef();
        threads.emplace_back([object] {
            for (int k = 0; k < 1000; ++k) {
                object->AddRef();
                object->Release();
            }
            object->Release();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(deletions, 1);
}

}  // namespace
}  // namespace Corvanth::Lock

namespace Corvanth::Lock {
namespace {

TEST(EventThreads, EventsMadeOnOneThreadAndClosedOnAnotherWhileOthersAreMade) {
    constexpr int kEvents = 200;
    std::vector<Event> events(kEvents);
    std::atomic<int> made{0};
    std::thread maker([&] {
        for (auto& e : events) {
            e.Create();
            made++;
        }
    });
    std::thread closer([&] {
        for (int i = 0; i < kEvents; ++i) {
            while (made.load() <= i)
                std::this_thread::yield();
            EXPECT_EQ(events[i].Close(), 0);
        }
    });
    std::thread other([&] {
        for (int i = 0; i < kEvents; ++i) {
            Event e;
            e.Create();
            e.Signal();
            EXPECT_EQ(WaitSemaphore(0, &e), &e);
        }
    });
    maker.join();
    closer.join();
    other.join();
}

}  // namespace
}  // namespace Corvanth::Lock
