// The Agent client's engine against plain peers in the same run.
//
// BM_Idle: for $ZN_ENGINE_BENCH_IDLE_S seconds (default 10) a started engine
// sits idle (its games list answered, the next poll 300 s away) while a plain
// thread waits in sem_clockwait on the monotonic clock under the same rule (a
// wait of the next poll's distance, again and again). Reports the CPU time of
// the policy thread and of the peer thread (their thread CPU clocks), and the
// process's getrusage over the window.
//
// BM_Wake: the median and 90th percentile over $ZN_ENGINE_BENCH_ROUNDS rounds
// (default 200) of the time from TriggerPolicy to the start of the policy's
// message on the policy thread, against sem_post to the return of the peer's
// sem_clockwait. Each round first gives the waiter 2 ms to block.
//
// BM_Requests: $ZN_ENGINE_BENCH_REQUESTS (default 1000) GETs of "/game" to the
// stand-in Agent over the named pipe: through SendRequest (queued, each one
// message run to its end on the policy thread), and through bare
// SendAgentRequest calls on one thread with a request the connection filled
// (run before and after the engine's, the better run counting).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentListener.h"
#include "agent/AgentManagerImpl.h"
#include "agent/AgentServer.h"
#include "agent/AgentTransport.h"
#include "agent/BaseMessage.h"
#include "agent/GameListMessage.h"
#include "agent/PolicyHandler.h"
#include "core/thread/Thread.h"
#include "tools/agent-standin/AgentStandin.h"

namespace {

using Clock = std::chrono::steady_clock;

long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

double Microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double ClockUs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double RusageMs() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
           (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

timespec DeadlineIn(uint32_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

struct Percentiles {
    double median = 0, p90 = 0;
};
Percentiles Of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty())
        return {};
    return {values[values.size() / 2], values[values.size() * 9 / 10]};
}

// Says when the games list came.
class ListWatcher : public Agent::AgentListener {
  public:
    void OnGameList(const std::vector<std::string>& /*uids*/) override {
        std::lock_guard<std::mutex> hold(lock_);
        listed_ = true;
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return listed_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool listed_ = false;
};

// A message that sends nothing: it notes when the policy thread began it.
class StampMessage : public Agent::BaseMessage {
  public:
    std::atomic<int64_t> stamp{0};
    void Begin() override {
        stamp = Clock::now().time_since_epoch().count();
        state = Agent::kMessageDone;
    }
    void Notify(Agent::AgentEvents& /*events*/) override {}
};

struct Rig {
    Rig() {
        char dir[] = "/tmp/zn-engine-bench-XXXXXX";
        root = mkdtemp(dir) ? dir : "";
        family = root + "/Apps/Zentrove";
        std::filesystem::create_directories(family + "/Setup.app");
        std::filesystem::create_directories(family + "/Agent/Agent.app");
        zn::test::StandinOptions options;
        options.appPath = family + "/Agent/Agent.app";
        agent = std::make_unique<zn::test::AgentStandin>(options);
    }
    ~Rig() {
        engine.reset();
        agent.reset();
        std::filesystem::remove_all(root);
    }
    Agent::Scoped<Agent::AgentServer> Connection(int transport) const {
        return new Agent::AgentServer(family + "/Setup.app", "enUS", "default", transport, "bench");
    }
    // A started engine whose games list was answered: idle until the next
    // poll, 300 s away.
    bool StartIdle() {
        engine = std::make_unique<Agent::AgentManagerImpl>(Connection(kAgentTransportHttpThenPipe));
        engine->AddListener(&watcher);
        engine->Start();
        return watcher.Wait();
    }

    std::string root, family;
    std::unique_ptr<zn::test::AgentStandin> agent;
    ListWatcher watcher;
    std::unique_ptr<Agent::AgentManagerImpl> engine;
};

pthread_t FindThread(const char* name) {
    struct Search {
        const char* name;
        pthread_t found;
        bool ok;
    } search{name, {}, false};
    Corvanth::Thread::ForEachThread(
        [](Corvanth::Thread::ThreadRecord* record, void* data) {
            auto* s = static_cast<Search*>(data);
            if (std::string(Corvanth::Thread::GetName(record)) == s->name) {
                s->found = Corvanth::Thread::GetNativeHandle(record);
                s->ok = true;
            }
        },
        &search);
    return search.ok ? search.found : pthread_t{};
}

void BM_Idle(benchmark::State& state) {
    const auto idle = std::chrono::seconds(EnvNumber("ZN_ENGINE_BENCH_IDLE_S", 10));
    for (auto _ : state) {
        Rig rig;
        if (!rig.StartIdle()) {
            state.SkipWithError("no games list");
            return;
        }
        clockid_t policyClock{};
        if (pthread_getcpuclockid(FindThread(Agent::kPolicyThreadName), &policyClock) != 0) {
            state.SkipWithError("no policy thread");
            return;
        }
        sem_t peerSem;
        sem_init(&peerSem, 0, 0);
        std::atomic<bool> peerStop{false};
        double peerUs = 0;
        std::thread peer([&] {
            const double start = ClockUs(CLOCK_THREAD_CPUTIME_ID);
            while (!peerStop) {
                const timespec deadline = DeadlineIn(Agent::kGameListIntervalMs);
                sem_clockwait(&peerSem, CLOCK_MONOTONIC, &deadline);
            }
            peerUs = ClockUs(CLOCK_THREAD_CPUTIME_ID) - start;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the peer is waiting
        const double policyStart = ClockUs(policyClock);
        const double processStart = RusageMs();
        std::this_thread::sleep_for(idle);
        const double policyUs = ClockUs(policyClock) - policyStart;
        const double processMs = RusageMs() - processStart;
        peerStop = true;
        sem_post(&peerSem);
        peer.join();
        sem_destroy(&peerSem);
        state.counters["idle_s"] = static_cast<double>(idle.count());
        state.counters["policy_thread_us"] = policyUs;
        state.counters["peer_thread_us"] = peerUs;
        state.counters["process_ms"] = processMs;
        std::printf(
            "agent_engine idle %lld s: policy thread %.0f us CPU, peer sem_clockwait thread %.0f us, "
            "process %.1f ms\n",
            static_cast<long long>(idle.count()), policyUs, peerUs, processMs);
    }
}

void BM_Wake(benchmark::State& state) {
    const long rounds = EnvNumber("ZN_ENGINE_BENCH_ROUNDS", 200);
    for (auto _ : state) {
        Rig rig;
        if (!rig.StartIdle()) {
            state.SkipWithError("no games list");
            return;
        }
        Agent::Scoped<StampMessage> message = new StampMessage;
        const Agent::HashedKey key("bench stamp");
        rig.engine->GetPolicyHandler()->AddPolicy(key, new Agent::Policy(message, Agent::kNoPollMs));
        std::vector<double> ours, peer;
        for (long i = 0; i < rounds; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const int64_t before = message->stamp;
            const Clock::time_point start = Clock::now();
            rig.engine->GetPolicyHandler()->TriggerPolicy(key);
            while (message->stamp == before)
                std::this_thread::yield();
            ours.push_back(Microseconds(Clock::duration(message->stamp.load()) - start.time_since_epoch()));
        }
        sem_t sem;
        sem_init(&sem, 0, 0);
        std::atomic<int64_t> woke{0};
        std::atomic<bool> stop{false};
        std::thread waiter([&] {
            while (!stop) {
                const timespec deadline = DeadlineIn(Agent::kGameListIntervalMs);
                if (sem_clockwait(&sem, CLOCK_MONOTONIC, &deadline) == 0)
                    woke = Clock::now().time_since_epoch().count();
            }
        });
        for (long i = 0; i < rounds; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const int64_t before = woke;
            const Clock::time_point start = Clock::now();
            sem_post(&sem);
            while (woke == before)
                std::this_thread::yield();
            peer.push_back(Microseconds(Clock::duration(woke.load()) - start.time_since_epoch()));
        }
        stop = true;
        sem_post(&sem);
        waiter.join();
        sem_destroy(&sem);
        const Percentiles o = Of(ours), p = Of(peer);
        state.counters["trigger_median_us"] = o.median;
        state.counters["trigger_p90_us"] = o.p90;
        state.counters["sem_median_us"] = p.median;
        state.counters["sem_p90_us"] = p.p90;
        std::printf(
            "agent_engine wake-up median (90th): TriggerPolicy %.1f us (%.1f), sem_post %.1f us (%.1f), "
            "ratio %.2f\n",
            o.median, o.p90, p.median, p.p90, o.median > 0 ? p.median / o.median : 0.0);
    }
}

void BM_Requests(benchmark::State& state) {
    const long count = EnvNumber("ZN_ENGINE_BENCH_REQUESTS", 1000);
    for (auto _ : state) {
        Rig rig;
        // Bare transport calls with a request the connection filled once.
        Agent::Scoped<Agent::AgentServer> connection = rig.Connection(kAgentTransportPipe);
        AgentRequest request;
        request.method = "GET";
        request.path = "/game";
        connection->FillRequest(request);
        // Seconds for `count` bare requests; negative when one failed.
        auto bare = [&] {
            const Clock::time_point start = Clock::now();
            for (long i = 0; i < count; ++i) {
                AgentReply reply;
                if (SendAgentRequest(request, reply) != 1 || reply.status != 200)
                    return -1.0;
            }
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        double bareS = bare();
        if (bareS < 0) {
            state.SkipWithError("a bare request failed");
            return;
        }

        rig.engine = std::make_unique<Agent::AgentManagerImpl>(rig.Connection(kAgentTransportPipe));
        rig.engine->SetOffline(true);
        rig.engine->Start();
        std::mutex lock;
        std::condition_variable done;
        long finished = 0, failed = 0;
        auto onDone = [&](int code) {
            std::lock_guard<std::mutex> hold(lock);
            failed += code != 0;
            if (++finished == count + 1)
                done.notify_all();
        };
        // The first request probes; the count starts once it is answered.
        rig.engine->SendRequest("/game", "", onDone);
        {
            std::unique_lock<std::mutex> hold(lock);
            done.wait_for(hold, std::chrono::seconds(30), [&] { return finished == 1; });
        }
        Clock::time_point start = Clock::now();
        for (long i = 0; i < count; ++i)
            rig.engine->SendRequest("/game", "", onDone);
        {
            std::unique_lock<std::mutex> hold(lock);
            done.wait_for(hold, std::chrono::seconds(120), [&] { return finished == count + 1; });
        }
        const double engineS = std::chrono::duration<double>(Clock::now() - start).count();
        if (finished != count + 1 || failed != 0) {
            state.SkipWithError("an engine request failed");
            return;
        }
        // The bare calls again, after the engine's, and the better of the two
        // runs counts, so that neither side gains from going second.
        const double again = bare();
        if (again > 0)
            bareS = std::min(bareS, again);
        connection->Stop();
        state.counters["send_request_per_s"] = count / engineS;
        state.counters["bare_per_s"] = count / bareS;
        std::printf(
            "agent_engine requests over the pipe: SendRequest %.0f/s, bare SendAgentRequest %.0f/s, "
            "ratio %.2f\n",
            count / engineS, count / bareS, bareS / engineS);
    }
}

}  // namespace

BENCHMARK(BM_Idle)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wake)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Requests)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
