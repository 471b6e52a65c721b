#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/ClockSources.h"
#include "core/base/Time.h"
#include "core/thread/Event.h"
#include "core/thread/Thread.h"
#include "core/thread/ThreadLocalStorage.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Thread {
namespace {

namespace TLS = Corvanth::ThreadLocalStorage;
using Time::MillisecondsSinceBoot;

// The tick source of the time base in this binary. It follows the monotonic
// clock until a test freezes it; frozen, it moves only when the test advances
// it, and thawed it goes on from where it stood.
class TestClock {
  public:
    static void Install() { Time::internal::SetClockSourcesForTesting(&Ticks, nullptr); }
    // Freezes the clock; returns core time now.
    static int64_t Freeze() {
        frozen_ = Ticks();
        return Time::Now();
    }
    // Moves the frozen clock on; returns core time now.
    static int64_t Advance(int64_t ns) {
        frozen_ += static_cast<uint64_t>(ns);
        return Time::Now();
    }
    static void Thaw() {
        const uint64_t frozen = frozen_.load();
        if (frozen == 0)
            return;
        offset_ = frozen - System();
        frozen_ = 0;
    }

  private:
    static uint64_t System() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
    static uint64_t Ticks() {
        const uint64_t frozen = frozen_.load();
        return frozen != 0 ? frozen : System() + offset_.load();
    }
    static inline std::atomic<uint64_t> frozen_{0};
    static inline std::atomic<uint64_t> offset_{0};
};

class ThreadTest : public ::testing::Test {
  protected:
    // The test binary's main thread is the one that initialises the module. The
    // clock is installed before any other thread reads it.
    static void SetUpTestSuite() {
        Initialize();
        TestClock::Install();
    }
    void TearDown() override { TestClock::Thaw(); }
};

std::set<ThreadRecord*> Registered() {
    std::set<ThreadRecord*> records;
    ForEachThread([](ThreadRecord* r, void* s) { static_cast<std::set<ThreadRecord*>*>(s)->insert(r); },
                  &records);
    return records;
}

// Waits up to two seconds for `done`, 1 ms at a time.
template <typename F>
bool Eventually(F done) {
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        Sleep(1);
    }
    return done();
}

TEST_F(ThreadTest, SuspendedThreadRunsOnlyAfterResume) {
    struct Probe {
        std::atomic<bool> ran{false};
        std::atomic<uint32_t> startedAt{0};
    } probe;
    auto entry = [](void* p) -> int32_t {
        auto* probe = static_cast<Probe*>(p);
        probe->startedAt = MillisecondsSinceBoot();
        probe->ran = true;
        return 0;
    };
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(entry, &probe, &record, "Suspended", true, 0));
    ASSERT_NE(record, nullptr);
    Sleep(20);
    EXPECT_FALSE(probe.ran);
    EXPECT_EQ(record->state.load(), kStateSuspended);
    EXPECT_TRUE(IsRunning(record));  // suspended counts as running

    const uint32_t resumedAt = MillisecondsSinceBoot();
    EXPECT_TRUE(Resume(record));
    EXPECT_TRUE(Join(record));
    EXPECT_TRUE(probe.ran);
    // Woken at once on an idle machine; the bound leaves room for a loaded one.
    EXPECT_LE(probe.startedAt - resumedAt, 100u);
    Release(record);
}

TEST_F(ThreadTest, ExitCodeIsKeptAndAFinishedThreadJoinsAtOnce) {
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create([](void*) -> int32_t { return 7; }, nullptr, &record, "Seven", false, 0));
    EXPECT_TRUE(Join(record));
    EXPECT_EQ(record->exitCode, 7);
    EXPECT_EQ(record->state.load(), kStateFinished);
    EXPECT_FALSE(IsRunning(record));
    EXPECT_TRUE(Join(record));  // finished: true at once, no second native join
    // A finished thread may still be on its way out; it drops its own reference.
    EXPECT_TRUE(Eventually([&] { return std::atomic_ref<int32_t>(record->refCount).load() == 1; }));
    EXPECT_TRUE(Registered().count(record));
    Release(record);
    EXPECT_FALSE(Registered().count(record));
}

TEST_F(ThreadTest, ThreadKnowsItsRecordAndName) {
    struct Seen {
        ThreadRecord* current = nullptr;
        std::string name;
        bool main = true;
    } seen;
    auto entry = [](void* p) -> int32_t {
        auto* seen = static_cast<Seen*>(p);
        seen->current = GetCurrent();
        seen->name = GetName();
        seen->main = IsMainThread();
        return 0;
    };
    for (const char* name : {"Worker", static_cast<const char*>(nullptr)}) {
        ThreadRecord* record = nullptr;
        ASSERT_TRUE(Create(entry, &seen, &record, name, false, 0));
        ASSERT_TRUE(Join(record));
        EXPECT_EQ(seen.current, record);
        EXPECT_EQ(seen.name, name ? name : "");
        EXPECT_STREQ(GetName(record), name ? name : "");
        EXPECT_FALSE(seen.main);
        EXPECT_NE(GetNativeHandle(record), pthread_t{});
        Release(record);
    }
}

TEST_F(ThreadTest, ForeignThreadHasNoRecord) {
    ThreadRecord sentinel{};
    ThreadRecord* current = &sentinel;
    std::string name = "x";
    std::thread([&] {
        current = GetCurrent();
        name = GetName();
    }).join();
    EXPECT_EQ(current, nullptr);
    EXPECT_EQ(name, "");
}

TEST_F(ThreadTest, DetachedThreadLeavesNoRecordBehind) {
    const auto before = Registered();
    Lock::Event done;
    done.Create();
    ASSERT_TRUE(CreateDetached(
        [](void* e) -> int32_t {
            static_cast<Lock::Event*>(e)->Signal();
            return 0;
        },
        &done, "Detached"));
    done.Wait();
    EXPECT_TRUE(Eventually([&] { return Registered() == before; }));
}

TEST_F(ThreadTest, ThreadLocalDestructorRunsAtThreadExitWithThatThreadsValue) {
    static constinit TLS::Slot slot;
    static std::mutex mutex;
    static std::multiset<int> destroyed;
    destroyed.clear();
    auto destroy = [](void* value) {
        std::lock_guard<std::mutex> lock(mutex);
        destroyed.insert(*static_cast<int*>(value));
        delete static_cast<int*>(value);
    };
    ASSERT_TRUE(TLS::EnsureSlot(&slot, destroy));
    std::vector<ThreadRecord*> records;
    static int values[4] = {10, 11, 12, 13};
    for (int& v : values) {
        ThreadRecord* record = nullptr;
        ASSERT_TRUE(Create(
            [](void* p) -> int32_t {
                TLS::GetOrCreate(
                    &slot, [](void* p) -> void* { return new int(*static_cast<int*>(p)); }, p, nullptr);
                return 0;
            },
            &v, &record, "Slot user", false, 0));
        records.push_back(record);
    }
    for (ThreadRecord* r : records) {
        EXPECT_TRUE(Join(r));
        Release(r);
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(destroyed, (std::multiset<int>{10, 11, 12, 13}));
}

TEST_F(ThreadTest, FactoryRunsOncePerThread) {
    static constinit TLS::Slot slot;
    static std::atomic<int> calls{0};
    calls = 0;
    auto entry = [](void*) -> int32_t {
        auto factory = [](void*) -> void* {
            calls++;
            return new int(1);
        };
        auto destroy = [](void* v) { delete static_cast<int*>(v); };
        void* first = TLS::GetOrCreate(&slot, factory, nullptr, destroy);
        return TLS::GetOrCreate(&slot, factory, nullptr, destroy) == first ? 0 : 1;
    };
    std::vector<ThreadRecord*> records(4);
    for (auto& r : records)
        ASSERT_TRUE(Create(entry, nullptr, &r, nullptr, false, 0));
    for (auto* r : records) {
        EXPECT_TRUE(Join(r));
        EXPECT_EQ(r->exitCode, 0);
        Release(r);
    }
    EXPECT_EQ(calls, 4);
}

TEST_F(ThreadTest, FailedStartLeavesNoRecordAndANullHandle) {
    const auto before = Registered();
    ThreadRecord* record = reinterpret_cast<ThreadRecord*>(1);
    // No machine can map a stack of this size.
    EXPECT_FALSE(
        Create([](void*) -> int32_t { return 0; }, nullptr, &record, "Huge", false, size_t{1} << 46));
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(Registered(), before);
}

size_t StackSizeOf(pthread_t thread) {
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(thread, &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

TEST_F(ThreadTest, StackSizeComesFromTheArgumentOrTheDefault) {
    auto entry = [](void*) -> int32_t { return static_cast<int32_t>(StackSizeOf(pthread_self()) / 1024); };
    auto run = [&](size_t stack) {
        ThreadRecord* record = nullptr;
        EXPECT_TRUE(Create(entry, nullptr, &record, nullptr, false, stack));
        Join(record);
        const int32_t kb = record->exitCode;
        Release(record);
        return kb;
    };
    pthread_attr_t plain;
    pthread_attr_init(&plain);
    size_t systemDefault = 0;
    pthread_attr_getstacksize(&plain, &systemDefault);
    pthread_attr_destroy(&plain);

    const int32_t plainKb = run(0);
    const int32_t asked = run(512 * 1024);
    SetDefaultStackSize(1024 * 1024);
    const int32_t fromDefault = run(0);
    const int32_t askedOverDefault = run(512 * 1024);
#if defined(ZN_SANITIZER_THREAD)
    // The thread sanitizer adds room of its own to every stack.
    EXPECT_GE(plainKb, static_cast<int32_t>(systemDefault / 1024));
    EXPECT_GE(asked, 512);
    EXPECT_GT(fromDefault, asked);
    EXPECT_EQ(askedOverDefault, asked);
#else
    EXPECT_EQ(plainKb, static_cast<int32_t>(systemDefault / 1024));
    EXPECT_EQ(asked, 512);
    EXPECT_EQ(fromDefault, 1024);
    EXPECT_EQ(askedOverDefault, 512);
#endif
    SetDefaultStackSize(0);
}

TEST_F(ThreadTest, CancelledWaitEndsTheThreadAndReleasesItsReference) {
    static Lock::Event never;
    never.Create();
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(
        [](void*) -> int32_t {
            never.Wait();  // a cancellation point that never returns on its own
            return 5;
        },
        nullptr, &record, "Cancelled", false, 0));
    Sleep(5);
    EXPECT_TRUE(Cancel(record));
    EXPECT_FALSE(IsRunning(record));
    EXPECT_TRUE(Join(record));        // finished: true at once
    EXPECT_TRUE(JoinNative(record));  // the native thread really ends
    EXPECT_EQ(std::atomic_ref<int32_t>(record->refCount).load(), 1);
    Release(record);
    EXPECT_FALSE(Registered().count(record));
}

TEST_F(ThreadTest, CancelledSuspendedThreadEndsAndReleasesItsReference) {
    static Lock::Event never;
    never.Create();
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(
        [](void*) -> int32_t {
            never.Wait();  // should the thread start after all, it ends here
            return 5;
        },
        nullptr, &record, "Never resumed", true, 0));
    Sleep(5);
    EXPECT_TRUE(Cancel(record));
    // Its wait for Resume is a cancellation point: the thread unwinds and drops its reference.
    ASSERT_TRUE(Eventually([&] { return std::atomic_ref<int32_t>(record->refCount).load() == 1; }));
    EXPECT_TRUE(JoinNative(record));
    EXPECT_FALSE(IsRunning(record));
    Release(record);
    EXPECT_FALSE(Registered().count(record));
}

TEST_F(ThreadTest, EnumerationSurvivesThreadsEndingMeanwhile) {
    // Threads that live through the whole test: every pass must list them.
    static Lock::Event release;
    release.Create();
    std::vector<ThreadRecord*> live(8);
    for (ThreadRecord*& r : live) {
        ASSERT_TRUE(Create(
            [](void*) -> int32_t {
                release.Wait();
                release.Signal();  // one wake-up each: pass it on
                return 0;
            },
            nullptr, &r, "Live", false, 0));
    }
    struct Passes {
        std::atomic<bool> stop{false};
        std::atomic<int> count{0}, missing{0}, twice{0};
    } passes;
    std::thread enumerator([&] {
        while (!passes.stop) {
            std::vector<ThreadRecord*> seen;
            ForEachThread(
                [](ThreadRecord* r, void* s) {
                    (void)GetName(r)[0];
                    static_cast<std::vector<ThreadRecord*>*>(s)->push_back(r);
                },
                &seen);
            const std::set<ThreadRecord*> unique(seen.begin(), seen.end());
            if (unique.size() != seen.size())
                passes.twice++;
            for (ThreadRecord* r : live)
                passes.missing += unique.count(r) ? 0 : 1;
            passes.count++;
        }
    });
    static std::atomic<int> ended{0};
    ended = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(CreateDetached(
            [](void*) -> int32_t {
                ended++;
                return 0;
            },
            nullptr, "Short"));
    }
    EXPECT_TRUE(Eventually([] { return ended == 200; }));
    // The ended ones leave the list once they have let go of their records.
    auto shortOnes = [] {
        int count = 0;
        ForEachThread(
            [](ThreadRecord* r, void* c) {
                if (std::string(GetName(r)) == "Short")
                    ++*static_cast<int*>(c);
            },
            &count);
        return count;
    };
    EXPECT_TRUE(Eventually([&] { return shortOnes() == 0; })) << shortOnes() << " ended threads still listed";
    passes.stop = true;
    enumerator.join();
    EXPECT_GT(passes.count, 0);
    EXPECT_EQ(passes.missing, 0) << "live threads missing from " << passes.count << " passes";
    EXPECT_EQ(passes.twice, 0) << "passes that listed a record twice";
    release.Signal();
    for (ThreadRecord* r : live) {
        EXPECT_TRUE(Join(r));
        Release(r);
    }
}

// Hang watchdog and timer thread. Their rules run on the frozen test clock;
// only the watchdog's own pace (a pass every 250 ms) is real time.

// Every report of the hang callback, with the time of its pass.
struct HangReports {
    std::mutex mutex;
    std::vector<std::pair<ThreadRecord*, int64_t>> seen;

    static void Callback(ThreadRecord* r, int64_t* now);
    // Reports of `r` by passes that ran at `at`.
    int Count(ThreadRecord* r, int64_t at) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& [record, now] : seen)
            n += record == r && now == at ? 1 : 0;
        return n;
    }
};
HangReports gHangs;

void HangReports::Callback(ThreadRecord* r, int64_t* now) {
    std::lock_guard<std::mutex> lock(gHangs.mutex);
    gHangs.seen.emplace_back(r, *now);
}

// A thread that waits for its release; a watched one that never beats hangs.
struct Waiter {
    Lock::Event release;
    ThreadRecord* record = nullptr;

    explicit Waiter(const char* name) {
        release.Create();
        EXPECT_TRUE(Create(
            [](void* e) -> int32_t {
                static_cast<Lock::Event*>(e)->Wait();
                return 0;
            },
            &release, &record, name, false, 0));
    }
    ~Waiter() {
        SetHangTimeout(record, 0);
        release.Signal();
        Join(record);
        Release(record);
    }
};

// A witness, watched and never beating, is reported by every pass. Once it has
// been reported by two passes at `at`, the first of them has ended: every
// watched thread was checked at `at`.
bool PassCompletedAt(ThreadRecord* witness, int64_t at) {
    return Eventually([&] { return gHangs.Count(witness, at) >= 2; });
}

TEST_F(ThreadTest, WatchdogReportsAHungThreadOnEveryPassUntilItsHeartbeatMoves) {
    SetHangCallback(&HangReports::Callback);
    Waiter hung("Hung"), unwatched("Unwatched"), witness("Witness");
    constexpr int64_t kTimeout = 1000000;  // 1 ms of core time
    TestClock::Freeze();
    SetHangTimeout(witness.record, 1);
    SetHangTimeout(hung.record, kTimeout);
    SetHangTimeout(unwatched.record, kTimeout);

    // A heartbeat exactly as old as the timeout is a hang: reported by every pass.
    const int64_t atTimeout = TestClock::Advance(kTimeout);
    EXPECT_TRUE(Eventually([&] { return gHangs.Count(hung.record, atTimeout) >= 2; }));
    EXPECT_GE(gHangs.Count(unwatched.record, atTimeout), 1);

    // Its heartbeat moves: the reports stop. Watched no more: they stop too,
    // however old its heartbeat grows.
    Heartbeat(hung.record);
    SetHangTimeout(unwatched.record, 0);
    const int64_t after = TestClock::Advance(kTimeout - 1);
    ASSERT_TRUE(PassCompletedAt(witness.record, after));
    EXPECT_EQ(gHangs.Count(hung.record, after), 0);
    EXPECT_EQ(gHangs.Count(unwatched.record, after), 0);
}

TEST_F(ThreadTest, HeartbeatKeepsAWatchedThreadFromBeingReported) {
    SetHangCallback(&HangReports::Callback);
    // The beating thread beats when asked to, and says when it has.
    static std::atomic<int> asked{0}, beaten{0};
    static std::atomic<bool> stop{false};
    asked = beaten = 0;
    stop = false;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(
        [](void*) -> int32_t {
            while (!stop) {
                if (beaten < asked) {
                    Heartbeat();
                    beaten++;
                }
                Sleep(1);
            }
            return 0;
        },
        nullptr, &record, "Beating", false, 0));
    auto beat = [] {
        asked++;
        return Eventually([] { return beaten == asked; });
    };
    // Watched from the same instant with the same timeout, one thread beats
    // once on the way and the other never.
    Waiter silent("Silent");
    constexpr int64_t kTimeout = 200 * 1000000LL;  // 200 ms
    TestClock::Freeze();
    SetHangTimeout(record, kTimeout);
    SetHangTimeout(silent.record, kTimeout);
    TestClock::Advance(150 * 1000000LL);
    ASSERT_TRUE(beat());
    // At the timeout the silent one hangs, reported by every pass; the one that
    // beat is not.
    const int64_t atTimeout = TestClock::Advance(kTimeout - 150 * 1000000LL);
    ASSERT_TRUE(PassCompletedAt(silent.record, atTimeout));
    EXPECT_EQ(gHangs.Count(record, atTimeout), 0);

    SetHangTimeout(record, 0);
    stop = true;
    Join(record);
    Release(record);
}

TEST_F(ThreadTest, TimerCallsDueEntriesAndKeepsTheirNewDueTimes) {
    static std::atomic<int> repeating{0}, once{0}, later{0};
    repeating = once = later = 0;
    const int64_t start = TestClock::Freeze();
    AddTimer(
        [](void*) -> int64_t {
            repeating++;
            return 0;  // stays due: called on every pass
        },
        nullptr);
    AddTimer(
        [](void*) -> int64_t {
            once++;
            return INT64_MAX;  // never due again
        },
        nullptr);
    constexpr int64_t kLater = 150 * 1000000LL;
    AddTimerAt(
        [](void*) -> int64_t {
            later++;
            return INT64_MAX;
        },
        nullptr, start + kLater);
    // 1 ns before its time, a whole pass leaves the later entry alone.
    TestClock::Advance(kLater - 1);
    const int passes = repeating;
    EXPECT_TRUE(Eventually([&] { return repeating >= passes + 2; }));
    EXPECT_EQ(later, 0);
    // At its time it is called, once.
    TestClock::Advance(1);
    EXPECT_TRUE(Eventually([] { return later == 1; }));
    const int now = repeating;
    EXPECT_TRUE(Eventually([&] { return repeating >= now + 2; }));
    EXPECT_EQ(once, 1);
    EXPECT_EQ(later, 1);
}

}  // namespace
// The first use of the thread module from many threads at once, with no
// start-up before it: every thread waits for the one initialisation, and none
// locks the slot list before its mutex is ready (a nested slot creation would
// then deadlock on it).
TEST(ThreadModuleFirstUse, ManyThreadsAtOnceWaitForTheOneInitialisation) {
    for (int round = 0; round < 20; ++round) {
        zn::test::ChildStatus status = zn::test::RunInChild([] {
            alarm(10);  // a deadlock ends the child instead of the test run
            static ThreadLocalStorage::Slot slot;
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) {
                threads.emplace_back([&] {
                    while (!go.load())
                        std::this_thread::yield();
                    ThreadLocalStorage::EnsureSlot(&slot, nullptr);
                });
            }
            go.store(true);
            for (std::thread& t : threads)
                t.join();
            return ThreadLocalStorage::IsSlotCreated(&slot) ? 0 : 1;
        });
        ASSERT_TRUE(status.ExitedWith(0)) << "round " << round << ": " << status.Describe();
    }
}

}  // namespace Corvanth::Thread
