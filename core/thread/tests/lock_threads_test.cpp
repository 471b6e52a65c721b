/*
 * Puts the locking primitives under several threads: one-time calls, recursive and timed mutexes,
 * semaphores, events and reference counts. The tests use atomics to bring threads to a known point
 * and join them before reading the final results. Two helpers look at a state from outside: one
 * tries a mutex from a fresh thread, the other reads from /proc whether a thread is asleep. Some
 * shared variables are plain, so that the primitive under test has to provide the ordering.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/base/Time.h"
#include "core/thread/Event.h"
#include "core/thread/Lock.h"
#include "core/thread/RefCounted.h"

namespace Corvanth::Lock {
namespace {

using Clock = std::chrono::steady_clock;

// Tries from a new thread, because the mutexes tested here are recursive and a try by the holder
// would succeed. A lock gained there is released on that same thread, so the probe leaves the
// mutex as it was. The join orders the write of the plain flag before it is read.
bool LockedElsewhere(pthread_mutex_t* m) {
    bool got = false;
    std::thread([&] {
        got = TryLockMutex(m) != nullptr;
        if (got)
            UnlockMutex(m);
    }).join();
    return !got;
}

// A timeout no passing test waits out: reaching it means a wake-up was lost.
constexpr uint32_t kLostWakeUpMs = 10000;

// True once the thread sleeps in the kernel (state 'S' in its stat line), as a
// waiter blocked in its wait does; false after two seconds without.
bool Asleep(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    // 2000 tries, 1 ms apart, make the two seconds. A stat file that cannot be opened counts as
    // not asleep and is tried again.
    for (int i = 0; i < 2000; ++i) {
        if (FILE* file = fopen(path, "r")) {
            char line[512] = {};
            const size_t length = fread(line, 1, sizeof line - 1, file);
            fclose(file);
            line[length] = '\0';
            // The state follows the command name, which ends at the last ')'.
            const char* name = strrchr(line, ')');
            // In "12 (a) b) S 1" the last ')' is followed by a space and then the state, so
            // name[2] is 'S'.
            if (name && name[1] == ' ' && name[2] == 'S')
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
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
        // Keeps the first call running while the other threads arrive, so a CallOnce that let them
        // through early would show as unfinished work.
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
    // Plain, so the mutex alone protects it: 8 threads times 1000 rounds give 8000, and lost
    // updates would leave less.
    long total = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) {
                ScopedLock lock(GetLazyMutex(&lazy));
                // fetch_add gives the count before the change: 0 for a thread alone inside, 1 or
                // more if the mutex let in a second.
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
    // Without this wait the first try could come before the holder has the lock, and succeed.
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

TEST(MutexThreads, ShortTimedTryLocksOfAHeldMutexGiveUpNoEarlierThanTheirTimeout) {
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
    for (uint32_t timeout : {1u, 2u, 3u, 7u, 16u}) {
        // Both clocks are checked because whole ticks can hide an early return: a wait from 10.9
        // ms to 11.0 ms crosses one tick but lasts only 0.1 ms, which the steady clock shows for a
        // timeout of 1.
        const auto start = Clock::now();
        const uint32_t tick = Time::MillisecondsSinceBoot();
        EXPECT_EQ(TryLockMutex(timeout, m.Native()), nullptr);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(timeout)) << timeout << " ms";
        EXPECT_GE(Time::MillisecondsSinceBoot() - tick, timeout) << timeout << " ms";
    }
    release = true;
    holder.join();
}

// A waiter blocked in a timed wait is woken by the other thread's signal, post
// or unlock, and sees what that thread wrote before it (the thread sanitizer
// must see the hand-over, too).
TEST(TimedWaitThreads, BlockedWaiterWakesAndSeesWhatWasWrittenBeforeTheWakeUp) {
    Event event;
    event.Create();
    Semaphore semaphore;
    semaphore.Create();
    RMutex mutex;
    struct Case {
        const char* name;
        std::function<void()> arm;   // on this thread, before the waiter starts
        std::function<bool()> wait;  // on the waiter: true when woken, not timed out
        std::function<void()> wake;  // on this thread
    };
    // The event and semaphore start with nothing to take, so only the mutex needs arming: this
    // thread locks it first, which makes the waiter block and lets this same thread unlock it as
    // the wake-up.
    const Case cases[] = {
        {"event", [] {}, [&] { return WaitSemaphore(kLostWakeUpMs, &event) == &event; },
         [&] { event.Signal(); }},
        {"semaphore", [] {}, [&] { return WaitSemaphore(kLostWakeUpMs, &semaphore) == &semaphore; },
         [&] { semaphore.Post(); }},
        {"mutex", [&] { mutex.Lock(); },
         [&] {
             if (!TryLockMutex(kLostWakeUpMs, mutex.Native()))
                 return false;
             // The waiter owns the mutex now and must unlock it on its own thread before it ends.
             mutex.Unlock();
             return true;
         },
         [&] { mutex.Unlock(); }},
    };
    for (const Case& c : cases) {
        int handedOver = 0;  // plain on purpose: only the wake-up orders it
        int seen = 0;
        bool woken = false;
        std::atomic<pid_t> waiterId{0};
        c.arm();
        std::thread waiter([&] {
            waiterId = gettid();
            woken = c.wait();
            seen = handedOver;
        });
        // 0 stands for not started: the waiter stores its thread id before it waits, and Asleep
        // needs that id.
        while (waiterId.load() == 0)
            std::this_thread::yield();
        // The waiter should be blocked before the write and the wake-up; one that arrived later
        // would find the wake-up already given and never block. EXPECT lets the test go on to the
        // join, where an ASSERT would return and destroy a joinable thread, which ends the
        // program.
        EXPECT_TRUE(Asleep(waiterId.load())) << c.name;
        handedOver = 42;
        c.wake();
        waiter.join();
        EXPECT_TRUE(woken) << c.name;
        EXPECT_EQ(seen, 42) << c.name;
    }
    semaphore.Destroy();
}

TEST(SemaphoreThreads, EveryPostIsTakenExactlyOnceAcrossManyThreads) {
    Semaphore semaphore;
    semaphore.Create();
    ASSERT_NE(semaphore.handle, SEM_FAILED);
    // Four posters and four takers of 1000 rounds each: 4000 posts meet 4000 takes, so the takers
    // can all finish, while a lost post would leave one timing out or blocked.
    constexpr int kThreads = 4;
    constexpr int kPostsEach = 1000;
    std::atomic<int> taken{0}, missed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < kPostsEach; ++k)
                semaphore.Post();
        });
        // Half the takers wait with a timeout, half without.
        threads.emplace_back([&, t] {
            for (int k = 0; k < kPostsEach; ++k) {
                const bool got = t % 2 == 0 ? WaitSemaphore(kLostWakeUpMs, &semaphore) == &semaphore
                                            : semaphore.Wait() == 0;
                ++(got ? taken : missed);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(taken, kThreads * kPostsEach);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(WaitSemaphore(0, &semaphore), nullptr);  // nothing taken twice, nothing left over
    semaphore.Destroy();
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
        // Taken here and not in the new thread, so the reference exists before that thread can
        // run. This thread's own reference keeps the object alive throughout: 1 + 8 handed out,
        // minus 8 released, leaves 1 for the last Release.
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
            // The maker raises the count after Create returns, so event i is ready once the count
            // is above i: event 0 waits for a count of 1.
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
            // A zero timeout still takes a signal given before the wait.
            EXPECT_EQ(WaitSemaphore(0, &e), &e);
        }
    });
    maker.join();
    closer.join();
    other.join();
}

}  // namespace
}  // namespace Corvanth::Lock
