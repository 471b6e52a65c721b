// What a waiting thread of the core costs, against raw condition-variable
// waits in the same run.
//
// BM_IdleWaits: for $ZN_WAIT_BENCH_IDLE_S seconds (default 10) at once, one
// thread waits on an unsignalled event (timed WaitSemaphore), one tries a
// timed lock of a mutex that the benchmark holds (TryLockMutex), one sits
// suspended until Resume, and the peer waits in pthread_cond_timedwait on the
// monotonic clock. Each reports the CPU time it used: utime + stime from
// /proc/self/task/<tid>/stat (clock ticks, in ms) and its thread CPU clock (µs).
//
// BM_Wake*: the median and 90th percentile, over $ZN_WAIT_BENCH_ROUNDS rounds
// (default 300), of the time from the wake-up call (Signal, unlock, Resume,
// pthread_cond_signal) to the waiter's return. The waiter is given 2 ms to
// block before each wake-up, and up to 1 ms more at random, so that a waiter
// that polls is not woken in step with the benchmark's own sleep.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/thread/Event.h"
#include "core/thread/Lock.h"
#include "core/thread/Thread.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace Lock = Corvanth::Lock;
namespace Thread = Corvanth::Thread;

constexpr auto kSettle = std::chrono::milliseconds(2);
constexpr int kSettleJitterUs = 1000;
constexpr uint32_t kLongWaitMs = 60000;

// The pause that lets a waiter block: fixed seed, so runs are alike.
void Settle() {
    static std::minstd_rand random(60);
    std::uniform_int_distribution<int> jitter(0, kSettleJitterUs - 1);
    std::this_thread::sleep_for(kSettle + std::chrono::microseconds(jitter(random)));
}

long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// ---- CPU time of an idle wait -------------------------------------------------

struct CpuUse {
    double procMs = 0;   // utime + stime of the thread
    double clockUs = 0;  // the thread CPU clock
};

// utime + stime of the calling thread, in ms. The fields follow the command
// name, which may itself hold spaces and parentheses: count from the last ')'.
double ProcCpuMs() {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(gettid()));
    FILE* file = fopen(path, "r");
    if (!file)
        return -1;
    char line[1024] = {};
    const size_t length = fread(line, 1, sizeof line - 1, file);
    fclose(file);
    line[length] = '\0';
    const char* rest = strrchr(line, ')');
    unsigned long utime = 0, stime = 0;
    // After ") ": state, then fields 4 to 13, then utime (14) and stime (15).
    if (!rest || sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadClockUs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The CPU the calling thread spends in `wait`.
CpuUse CpuOf(const std::function<void()>& wait) {
    const double proc = ProcCpuMs();
    const double clock = ThreadClockUs();
    wait();
    return CpuUse{ProcCpuMs() - proc, ThreadClockUs() - clock};
}

struct SuspendedProbe {
    CpuUse use;
};

// Everything a suspended thread has used since it started is its wait.
int32_t ReportSuspendedUse(void* probe) {
    static_cast<SuspendedProbe*>(probe)->use = CpuUse{ProcCpuMs(), ThreadClockUs()};
    return 0;
}

void BM_IdleWaits(benchmark::State& state) {
    const uint32_t idleMs = static_cast<uint32_t>(EnvNumber("ZN_WAIT_BENCH_IDLE_S", 10) * 1000);
    CpuUse event, mutex, cond;
    SuspendedProbe suspended;
    for (auto _ : state) {
        Lock::Event never;
        never.Create();
        Lock::RMutex held;
        held.Lock();
        pthread_mutex_t condMutex = PTHREAD_MUTEX_INITIALIZER;
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_t condition;
        pthread_cond_init(&condition, &attributes);
        pthread_condattr_destroy(&attributes);

        Thread::ThreadRecord* record = nullptr;
        if (!Thread::Create(ReportSuspendedUse, &suspended, &record, "Suspended", true, 0)) {
            state.SkipWithError("cannot start the suspended thread");
            return;
        }
        std::thread eventWaiter([&] { event = CpuOf([&] { Lock::WaitSemaphore(idleMs, &never); }); });
        std::thread mutexWaiter([&] {
            mutex = CpuOf([&] {
                if (Lock::TryLockMutex(idleMs, held.Native()))
                    held.Unlock();
            });
        });
        std::thread condWaiter([&] {
            cond = CpuOf([&] {
                timespec deadline{};
                clock_gettime(CLOCK_MONOTONIC, &deadline);
                deadline.tv_sec += idleMs / 1000;
                pthread_mutex_lock(&condMutex);
                while (pthread_cond_timedwait(&condition, &condMutex, &deadline) == 0) {
                }
                pthread_mutex_unlock(&condMutex);
            });
        });
        eventWaiter.join();
        mutexWaiter.join();
        condWaiter.join();
        held.Unlock();
        Thread::Resume(record);
        Thread::Join(record);
        Thread::Release(record);
        pthread_cond_destroy(&condition);
    }
    state.counters["event_proc_ms"] = event.procMs;
    state.counters["event_clock_us"] = event.clockUs;
    state.counters["mutex_proc_ms"] = mutex.procMs;
    state.counters["mutex_clock_us"] = mutex.clockUs;
    state.counters["suspended_proc_ms"] = suspended.use.procMs;
    state.counters["suspended_clock_us"] = suspended.use.clockUs;
    state.counters["cond_proc_ms"] = cond.procMs;
    state.counters["cond_clock_us"] = cond.clockUs;
    state.counters["idle_s"] = idleMs / 1000.0;
}
BENCHMARK(BM_IdleWaits)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- Wake-up latency ------------------------------------------------------------

// One kind of wait: `arm` runs on the main thread before the waiter may wait,
// `wait` on the waiter until it is woken, `after` on the waiter once its return
// time is taken, `wake` on the main thread.
struct WakeCase {
    std::function<void()> arm = [] {};
    std::function<void()> wait;
    std::function<void()> after = [] {};
    std::function<void()> wake;
};

double Microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void ReportLatencies(benchmark::State& state, std::vector<double> latencies) {
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p90_us"] = latencies[latencies.size() * 9 / 10];
    state.counters["rounds"] = static_cast<double>(latencies.size());
}

std::vector<double> WakeLatencies(const WakeCase& wakeCase) {
    const int rounds = static_cast<int>(EnvNumber("ZN_WAIT_BENCH_ROUNDS", 300));
    std::atomic<int> go{0}, done{0};
    std::atomic<Clock::rep> wokeAt{0};
    std::thread waiter([&] {
        for (int round = 1; round <= rounds; ++round) {
            go.wait(round - 1);
            wakeCase.wait();
            wokeAt.store(Clock::now().time_since_epoch().count());
            wakeCase.after();
            done.store(round);
            done.notify_one();
        }
    });
    std::vector<double> latencies;
    for (int round = 1; round <= rounds; ++round) {
        wakeCase.arm();
        go.store(round);
        go.notify_one();
        Settle();
        const Clock::time_point signalled = Clock::now();
        wakeCase.wake();
        done.wait(round - 1);
        latencies.push_back(Microseconds(Clock::time_point(Clock::duration(wokeAt.load())) - signalled));
    }
    waiter.join();
    return latencies;
}

void BM_WakeEvent(benchmark::State& state) {
    Lock::Event event;
    event.Create();
    std::vector<double> latencies;
    for (auto _ : state)
        latencies = WakeLatencies(
            {.wait = [&] { Lock::WaitSemaphore(kLongWaitMs, &event); }, .wake = [&] { event.Signal(); }});
    ReportLatencies(state, latencies);
}
BENCHMARK(BM_WakeEvent)->Iterations(1)->UseRealTime();

void BM_WakeMutex(benchmark::State& state) {
    Lock::RMutex mutex;
    std::vector<double> latencies;
    for (auto _ : state)
        latencies = WakeLatencies({.arm = [&] { mutex.Lock(); },
                                   .wait = [&] { Lock::TryLockMutex(kLongWaitMs, mutex.Native()); },
                                   .after = [&] { mutex.Unlock(); },
                                   .wake = [&] { mutex.Unlock(); }});
    ReportLatencies(state, latencies);
}
BENCHMARK(BM_WakeMutex)->Iterations(1)->UseRealTime();

void BM_WakeCondition(benchmark::State& state) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_t condition;
    pthread_cond_init(&condition, &attributes);
    pthread_condattr_destroy(&attributes);
    bool signalled = false;
    std::vector<double> latencies;
    for (auto _ : state)
        latencies = WakeLatencies(
            {.wait =
                 [&] {
                     timespec deadline{};
                     clock_gettime(CLOCK_MONOTONIC, &deadline);
                     deadline.tv_sec += kLongWaitMs / 1000;
                     pthread_mutex_lock(&mutex);
                     while (!signalled && pthread_cond_timedwait(&condition, &mutex, &deadline) == 0) {
                     }
                     signalled = false;
                     pthread_mutex_unlock(&mutex);
                 },
             .wake =
                 [&] {
                     pthread_mutex_lock(&mutex);
                     signalled = true;
                     pthread_cond_signal(&condition);
                     pthread_mutex_unlock(&mutex);
                 }});
    pthread_cond_destroy(&condition);
    ReportLatencies(state, latencies);
}
BENCHMARK(BM_WakeCondition)->Iterations(1)->UseRealTime();

std::atomic<Clock::rep> gEntryAt{0};

int32_t NoteEntry(void*) {
    gEntryAt.store(Clock::now().time_since_epoch().count());
    return 0;
}

void BM_WakeResume(benchmark::State& state) {
    const int rounds = static_cast<int>(EnvNumber("ZN_WAIT_BENCH_ROUNDS", 300));
    std::vector<double> latencies;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            Thread::ThreadRecord* record = nullptr;
            if (!Thread::Create(NoteEntry, nullptr, &record, "Resumed", true, 0)) {
                state.SkipWithError("cannot start a suspended thread");
                return;
            }
            Settle();
            const Clock::time_point resumed = Clock::now();
            Thread::Resume(record);
            Thread::Join(record);
            latencies.push_back(Microseconds(Clock::time_point(Clock::duration(gEntryAt.load())) - resumed));
            Thread::Release(record);
        }
    }
    ReportLatencies(state, latencies);
}
BENCHMARK(BM_WakeResume)->Iterations(1)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
