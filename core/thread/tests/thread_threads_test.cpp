#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/base/Time.h"
#include "core/thread/Event.h"
#include "core/thread/Thread.h"
#include "core/thread/ThreadLocalStorage.h"

namespace Corvanth::Thread {
namespace {

namespace TLS = Corvanth::ThreadLocalStorage;
using Time::MillisecondsSinceBoot;

class ThreadTest : public ::testing::Test {
  protected:
    // The test binary's main thread is the one that initialises the module.
    static void SetUpTestSuite() { Initialize(); }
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
    std::atomic<bool> stop{false};
    std::thread enumerator([&] {
        while (!stop) {
            ForEachThread([](ThreadRecord* r, void*) { (void)GetName(r)[0]; }, nullptr);
        }
    });
    for (int i = 0; i < 200; ++i)
        CreateDetached([](void*) -> int32_t { return 0; }, nullptr, "Short");
    Sleep(20);
    stop = true;
    enumerator.join();
}

// Hang watchdog and timer thread.

struct HangLog {
    std::atomic<ThreadRecord*> watched{nullptr};
    std::atomic<int> reports{0};
};
HangLog gHangs;

TEST_F(ThreadTest, WatchdogReportsAHungThreadOnEveryPassUntilItsHeartbeatMoves) {
    SetHangCallback([](ThreadRecord* r, int64_t* now) {
        if (r == gHangs.watched.load() && *now - r->heartbeat.load() >= r->hangTimeout.load())
            gHangs.reports++;
    });
    static Lock::Event release;
    release.Create();
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(
        [](void*) -> int32_t {
            release.Wait();
            return 0;
        },
        nullptr, &record, "Hung", false, 0));
    gHangs.watched = record;
    SetHangTimeout(record, 1000000);  // 1 ms of core time
    EXPECT_TRUE(Eventually([] { return gHangs.reports >= 2; }));

    // Watched no more: the reports stop.
    SetHangTimeout(record, 0);
    Sleep(300);
    const int settled = gHangs.reports;
    Sleep(300);
    EXPECT_EQ(gHangs.reports, settled);

    gHangs.watched = nullptr;
    release.Signal();
    Join(record);
    Release(record);
}

TEST_F(ThreadTest, HeartbeatKeepsAWatchedThreadFromBeingReported) {
    static std::atomic<int> reports{0};
    static std::atomic<ThreadRecord*> watched{nullptr};
    SetHangCallback([](ThreadRecord* r, int64_t*) {
        if (r == watched.load())
            reports++;
    });
    static std::atomic<bool> stop{false};
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(
        [](void*) -> int32_t {
            while (!stop) {
                Heartbeat();
                Sleep(1);
            }
            return 0;
        },
        nullptr, &record, "Beating", false, 0));
    watched = record;
    SetHangTimeout(record, 200 * 1000000LL);  // 200 ms
    Sleep(600);
    EXPECT_EQ(reports, 0);
    stop = true;
    Join(record);
    watched = nullptr;
    Release(record);
}

TEST_F(ThreadTest, TimerCallsDueEntriesAndKeepsTheirNewDueTimes) {
    static std::atomic<int> repeating{0}, once{0}, later{0};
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
    AddTimerAt(
        [](void*) -> int64_t {
            later++;
            return INT64_MAX;
        },
        nullptr, Time::Now() + 150 * 1000000LL);
    EXPECT_TRUE(Eventually([] { return repeating >= 3 && later == 1; }));
    EXPECT_EQ(once, 1);
    EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace Corvanth::Thread
