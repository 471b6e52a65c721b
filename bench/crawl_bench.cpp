// What one read of another thread costs, as the hang test takes it: a stop
// signal, the saved registers and the thread's own unwound stack, walked into
// at most 100 frame records. Against, in the same run, the bare signal round
// trip (a handler that only posts a semaphore) and the C library's backtrace()
// run in the same kind of handler.
//
// Each case reads the same worker, which sits in a known 20-level recursion:
// spinning (BM_*/0) or blocked in a condition wait (BM_*/1).
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "crash/StackCrawl.h"
#include "platform/ThreadList.h"
#include "platform/ThreadStop.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_sink{0};
std::mutex g_mutex;
std::condition_variable g_condition;

__attribute__((noinline)) void Recurse(int depth, bool block, std::atomic<uint32_t>* tid) {
    if (depth > 0) {
        Recurse(depth - 1, block, tid);
    } else {
        *tid = zn::platform::CurrentThreadId();
        if (block) {
            std::unique_lock<std::mutex> lock(g_mutex);
            g_condition.wait(lock, [] { return g_stop.load(); });
        } else {
            while (!g_stop.load())
                g_sink.fetch_add(1, std::memory_order_relaxed);
        }
    }
    g_sink.fetch_add(1);
}

class Worker {
  public:
    explicit Worker(bool block) {
        g_stop = false;
        thread_ = std::thread([this, block] { Recurse(20, block, &tid_); });
        while (tid_.load() == 0) {
        }
    }
    ~Worker() {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_stop = true;
        }
        g_condition.notify_all();
        thread_.join();
    }
    uint32_t tid() const { return tid_; }

  private:
    std::atomic<uint32_t> tid_{0};
    std::thread thread_;
};

// The peers' handlers: post, or take a backtrace() and post.
sem_t g_answered;
void* g_addresses[128];
std::atomic<int> g_count{0};
void PostOnly(int) {
    sem_post(&g_answered);
}
void BacktraceAndPost(int) {
    g_count = backtrace(g_addresses, 128);
    sem_post(&g_answered);
}

void RoundTrip(benchmark::State& state, void (*handler)(int)) {
    sem_init(&g_answered, 0, 0);
    struct sigaction action {
    }, old{};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    const int signal = SIGRTMAX - 1;
    sigaction(signal, &action, &old);
    Worker worker(state.range(0) != 0);
    for (auto _ : state) {
        syscall(SYS_tgkill, getpid(), worker.tid(), signal);
        while (sem_wait(&g_answered) != 0) {
        }
    }
    sigaction(signal, &old, nullptr);
    sem_destroy(&g_answered);
}

void BM_SampleAndWalk(benchmark::State& state) {
    InitializeStackCrawl();
    Worker worker(state.range(0) != 0);
    FrameRecord frames[100];
    uint32_t depth = 0;
    for (auto _ : state) {
        depth = WalkThreadStack(worker.tid(), 0, frames, 100);
        benchmark::DoNotOptimize(frames);
    }
    state.counters["frames"] = depth;
}

void BM_PeerSignalRoundTrip(benchmark::State& state) {
    RoundTrip(state, PostOnly);
}

void BM_PeerBacktraceInHandler(benchmark::State& state) {
    RoundTrip(state, BacktraceAndPost);
    state.counters["frames"] = g_count.load();
}

}  // namespace

BENCHMARK(BM_SampleAndWalk)->Arg(0)->Arg(1);
BENCHMARK(BM_PeerSignalRoundTrip)->Arg(0)->Arg(1);
BENCHMARK(BM_PeerBacktraceInHandler)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
