// Job throughput of the scheduler against a plain pool in the same run.
//
// Ours: Corvanth::Jobs::JobController with worker pools, pumped by the calling
// thread in a loop. The peer: $ZN_JOBS_BENCH_WORKERS std::thread workers taking
// tasks from a mutex-guarded queue (a condition variable wakes them), with a
// graph's dependencies counted by atomics. Both do the same work:
//
// BM_*Flat: $ZN_JOBS_BENCH_JOBS (default 20000) independent jobs, each hashing
// 4 KiB, on one pool of the given number of workers (default 4).
// BM_*Graph: a 1000-job forest of chains and fan-in trees (1 to 4 inputs per
// job), each job hashing 4 KiB and adding its inputs; ours runs it over two
// pools of half the workers each, mapped by job type.
//
// Each reports jobs_per_s; the graph runs check that both give the same sinks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/thread/Job.h"
#include "core/thread/JobController.h"
#include "core/thread/JobGraph.h"
#include "core/util/Hash.h"

namespace {

namespace Jobs = Corvanth::Jobs;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 4096;
constexpr int kGraphJobs = 1000;
// A fixed seed makes MakeShape build the same graph on each run, so figures from different runs
// can be compared.
constexpr unsigned kShapeSeed = 143;
constexpr int kTrees = 25;

// An unset or empty variable gives the fallback. Text that is not a number gives 0, which the
// callers below raise to their minimum.
long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// At least 2, because BM_ControllerGraph gives each of its two pools half of them. An even number
// gives both sides the same count of worker threads.
int Workers() {
    return static_cast<int>(std::max(2L, EnvNumber("ZN_JOBS_BENCH_WORKERS", 4)));
}

int FlatJobs() {
    return static_cast<int>(std::max(1L, EnvNumber("ZN_JOBS_BENCH_JOBS", 20000)));
}

// Filled on first use and only read afterwards, so the workers can share it without a lock.
const std::vector<unsigned char>& Block() {
    static const std::vector<unsigned char> block = [] {
        std::vector<unsigned char> bytes(kBlock);
        std::minstd_rand random(4096);
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(random());
        return bytes;
    }();
    return block;
}

// The work of one job: a hash of 4 KiB, different per job.
int64_t Work(int number) {
    // The job number is mixed into the starting value, so the same 4 KiB hash differently for each
    // job.
    const uint64_t hash = Corvanth::Util::HashFnv1a64(Block().data(), kBlock,
                                                      1469598103934665603ull ^ static_cast<uint64_t>(number));
    // Keeping 16 bits keeps the sums small: 1000 jobs add at most 65535000 from hashes, far inside
    // int64_t.
    return static_cast<int64_t>(hash & 0xffff);
}

// ---- The graph's shape: trees of chains and fan-in ------------------------------

struct Node {
    // An edge is stored at both ends: source names the job feeding an input, while successor and
    // successorInput name the input this job feeds. A job has at most one successor, and -1 marks
    // a sink.
    int inputCount = 0;
    int source[4] = {-1, -1, -1, -1};  // -1 = data
    int64_t data[4] = {};
    int successor = -1;
    int successorInput = 0;
};

// Builds the forest in job order, linking only to jobs with smaller numbers, so no cycle can
// arise. The order of the random() calls is part of the shape: adding or moving one changes the
// graph.
std::vector<Node> MakeShape() {
    std::minstd_rand random(kShapeSeed);
    std::vector<int> treeOf(kGraphJobs);
    std::vector<int> lastOf(kTrees, -1);
    for (int i = 0; i < kGraphJobs; ++i) {
        treeOf[i] = static_cast<int>(random() % kTrees);
        // Ends up as the highest job number in each tree, which the second loop needs in order to
        // recognise a tree's last job.
        lastOf[treeOf[i]] = i;
    }
    std::vector<Node> nodes(kGraphJobs);
    std::vector<std::vector<int>> openOf(kTrees);
    std::vector<bool> previousWasRoot(kTrees, false);
    for (int i = 0; i < kGraphJobs; ++i) {
        const int tree = treeOf[i];
        // The jobs of this tree that have no successor yet, oldest first.
        std::vector<int>& open = openOf[tree];
        Node& node = nodes[i];
        node.inputCount = 1 + static_cast<int>(random() % 4);
        const int most = std::min<int>(node.inputCount, static_cast<int>(open.size()));
        int linked = static_cast<int>(random() % static_cast<unsigned>(most + 1));
        // After a root, and for the last job of a tree, at least one link is forced. So two roots
        // never follow each other within a tree, and its last job is joined to earlier work where
        // there is some.
        if ((previousWasRoot[tree] || lastOf[tree] == i) && most > 0)
            linked = std::max(linked, 1);
        // Turns the linked inputs around the slots, so they do not always start at input 0. With
        // four inputs, two links and offset 3, the links go to inputs 3 and 0.
        const int offset = static_cast<int>(random() % static_cast<unsigned>(node.inputCount));
        for (int k = 0; k < node.inputCount; ++k)
            node.data[k] = (i * 4 + k) % 97;
        for (int k = 0; k < linked; ++k) {
            // The first link takes the newest open job, which grows chains; further links pick at
            // random, which makes the fan-in.
            const size_t pick = k == 0 ? open.size() - 1 : random() % open.size();
            const int input = (k + offset) % node.inputCount;
            node.source[input] = open[pick];
            nodes[open[pick]].successor = i;
            nodes[open[pick]].successorInput = input;
            // The job now has its successor and must not be picked again. The erase comes last
            // because the lines above still read open[pick].
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
        }
        previousWasRoot[tree] = linked == 0;
        // Added only after linking, so a job cannot become its own input.
        open.push_back(i);
    }
    return nodes;
}

const std::vector<Node>& Shape() {
    static const std::vector<Node> shape = MakeShape();
    return shape;
}

// Sum of the sinks' outputs, to compare the two runs.
std::atomic<int64_t> gOursSinks{0};
// Compared with gOursSinks in main.
std::atomic<int64_t> gPeerSinks{0};

// ---- Ours ---------------------------------------------------------------------

class Value : public Jobs::JobData {
  public:
    explicit Value(int64_t v) : value(v) {}
    // Constant, so a successor can read it on another thread without a lock once it has been
    // handed over.
    const int64_t value;
};

class HashJob : public Jobs::Job {
  public:
    HashJob(int inputCount, int number) : Job(inputCount), number_(number) {}
    bool Run() override {
        // The hash and the inputs are summed, so a sink's output contains the work of the jobs
        // that lead to it. Each input must be set before the run, as the cast below is followed
        // without a null check.
        int64_t sum = Work(number_);
        for (int i = 0; i < GetInputCount(); ++i)
            sum += static_cast<const Value*>(GetInput(i).Get())->value;
        SetOutput(new Value(sum));
        return true;
    }
    // Even jobs are type 0 and odd ones type 1, the two types that BM_ControllerGraph maps to its
    // pools.
    int GetType() override { return number_ % 2; }

  private:
    int number_;
};

// Callers read the outputs straight afterwards, so they rely on Pump returning false only when the
// submitted jobs are done.
void PumpUntilIdle(Jobs::JobController& controller) {
    while (controller.Pump()) {
    }
}

void BM_ControllerFlat(benchmark::State& state) {
    const int jobs = FlatJobs();
    for (auto _ : state) {
        // Built inside the timed loop, so starting and stopping the workers counts, as it does for
        // PlainPool in the peer.
        Jobs::JobController controller;
        controller.AddWorkerPool(static_cast<uint32_t>(Workers()));
        // Keeps a reference to each job, so that the last one's output can still be read after
        // pumping.
        std::vector<Jobs::RefPtr<HashJob>> all;
        all.reserve(static_cast<size_t>(jobs));
        for (int i = 0; i < jobs; ++i) {
            all.emplace_back(new HashJob(0, i));
            controller.Submit(all.back().Get());
        }
        PumpUntilIdle(controller);
        benchmark::DoNotOptimize(all.back()->GetOutput().Get());
    }
    // kIsRate divides by the measured time: 20000 jobs over 50 iterations in 2 s give 500000 per
    // second.
    state.counters["jobs_per_s"] = benchmark::Counter(
        static_cast<double>(jobs) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ControllerGraph(benchmark::State& state) {
    const std::vector<Node>& shape = Shape();
    const uint32_t half = static_cast<uint32_t>(Workers() / 2);
    for (auto _ : state) {
        Jobs::JobController controller;
        controller.SetPoolForType(0, controller.AddWorkerPool(half));
        controller.SetPoolForType(1, controller.AddWorkerPool(half));
        Jobs::JobGraph graph;
        for (int i = 0; i < kGraphJobs; ++i) {
            auto* job = new HashJob(shape[i].inputCount, i);
            for (int k = 0; k < shape[i].inputCount; ++k) {
                // Only the inputs that are plain data get a value here; the others are connected
                // by Link below.
                if (shape[i].source[k] < 0)
                    job->SetInput(k, new Value(shape[i].data[k]));
            }
            // Jobs are added in number order because Link and GetJob below address them by the
            // same index as shape.
            graph.AddJob(job);
        }
        for (int i = 0; i < kGraphJobs; ++i) {
            for (int k = 0; k < shape[i].inputCount; ++k) {
                if (shape[i].source[k] >= 0)
                    graph.Link(shape[i].source[k], i, k);
            }
        }
        if (!graph.Submit(controller)) {
            state.SkipWithError("the graph does not validate");
            return;
        }
        PumpUntilIdle(controller);
        int64_t sinks = 0;
        for (int i = 0; i < kGraphJobs; ++i) {
            // Adding up the sinks is enough to compare runs, since each job's result flows along
            // its single successor into one of them.
            if (shape[i].successor == -1)
                sinks += static_cast<const Value*>(graph.GetJob(i)->GetOutput().Get())->value;
        }
        gOursSinks.store(sinks);
    }
    state.counters["jobs_per_s"] =
        benchmark::Counter(static_cast<double>(kGraphJobs) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// ---- The peer: a plain pool ------------------------------------------------------

class PlainPool {
  public:
    explicit PlainPool(int workers) {
        for (int i = 0; i < workers; ++i)
            threads_.emplace_back([this] { Loop(); });
    }
    // Lets the workers empty the queue, then joins them. The flag is set under the lock so that a
    // worker cannot test it, miss the change and then sleep through the wake-up.
    ~PlainPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }
    void Post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        // Called after the lock is released, so the woken worker does not run straight into a held
        // mutex.
        wake_.notify_one();
    }

  private:
    void Loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                // Awake with an empty queue means the pool is stopping. Testing the queue instead
                // of stopping_ lets tasks already posted still run.
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // Runs without the lock; otherwise the workers would take turns, and a task that posts
            // another would deadlock.
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    // Declared last, so the mutex, condition, queue and flag exist before the constructor starts
    // threads that use them.
    std::vector<std::thread> threads_;
};

// Counts finished tasks; the poster waits for the last one.
class Done {
  public:
    explicit Done(int expected) : left_(expected) {}
    void One() {
        // fetch_sub returns the value before the subtraction, so exactly one caller sees 1 and
        // takes the lock; the others leave after one atomic step.
        if (left_.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
            all_.notify_all();
        }
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits for finished_ and not for left_ to reach 0: with the latter, Wait could return and
        // Done be destroyed while the last task was still about to lock the mutex.
        all_.wait(lock, [this] { return finished_; });
    }

  private:
    std::atomic<int> left_;
    std::mutex mutex_;
    std::condition_variable all_;
    bool finished_ = false;
};

void BM_PlainPoolFlat(benchmark::State& state) {
    const int jobs = FlatJobs();
    for (auto _ : state) {
        PlainPool pool(Workers());
        // Sized in advance, so each task writes its own element and the vector never moves under
        // the workers.
        std::vector<int64_t> outputs(static_cast<size_t>(jobs));
        Done done(jobs);
        for (int i = 0; i < jobs; ++i) {
            pool.Post([i, &outputs, &done] {
                outputs[static_cast<size_t>(i)] = Work(i);
                done.One();
            });
        }
        // Must come before the end of the round: the tasks hold references to outputs and done,
        // which are destroyed before the pool joins its threads.
        done.Wait();
        benchmark::DoNotOptimize(outputs.back());
    }
    state.counters["jobs_per_s"] = benchmark::Counter(
        static_cast<double>(jobs) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

struct PeerNode {
    std::atomic<int> waiting{0};  // linked inputs not yet delivered
    int64_t inputs[4] = {};
    int64_t output = 0;
};

void BM_PlainPoolGraph(benchmark::State& state) {
    const std::vector<Node>& shape = Shape();
    for (auto _ : state) {
        PlainPool pool(Workers());
        // Created at full size, because the atomic inside PeerNode can be neither copied nor
        // moved.
        std::vector<PeerNode> nodes(kGraphJobs);
        Done done(kGraphJobs);
        // Declared apart from its assignment because the lambda refers to itself by reference when
        // it posts a successor.
        std::function<void(int)> run;
        run = [&](int i) {
            PeerNode& node = nodes[static_cast<size_t>(i)];
            int64_t sum = Work(i);
            for (int k = 0; k < shape[i].inputCount; ++k)
                sum += node.inputs[k];
            node.output = sum;
            const int next = shape[i].successor;
            if (next != -1) {
                // The value has to be stored before the count goes down, as the job may start the
                // moment the count reaches 0. Predecessors write different slots, so they do not
                // collide.
                nodes[static_cast<size_t>(next)].inputs[shape[i].successorInput] = sum;
                // Whoever delivers the last input posts the job, so it is posted once: with three
                // linked inputs the calls return 3, 2 and 1, and only the last one posts.
                if (nodes[static_cast<size_t>(next)].waiting.fetch_sub(1) == 1)
                    pool.Post([&run, next] { run(next); });
            }
            // Comes last in the task, because after the final count the round may end and take
            // nodes and run with it.
            done.One();
        };
        std::vector<int> roots;
        for (int i = 0; i < kGraphJobs; ++i) {
            int linked = 0;
            for (int k = 0; k < shape[i].inputCount; ++k) {
                if (shape[i].source[k] < 0)
                    nodes[static_cast<size_t>(i)].inputs[k] = shape[i].data[k];
                else
                    ++linked;
            }
            nodes[static_cast<size_t>(i)].waiting.store(linked);
            if (linked == 0)
                roots.push_back(i);
        }
        // Roots are posted only after each waiting count is set. Posted earlier, a root could
        // finish and lower a count that the loop above then overwrites, and its successor would
        // never start.
        for (int i : roots)
            pool.Post([&run, i] { run(i); });
        done.Wait();
        int64_t sinks = 0;
        for (int i = 0; i < kGraphJobs; ++i) {
            if (shape[i].successor == -1)
                sinks += nodes[static_cast<size_t>(i)].output;
        }
        gPeerSinks.store(sinks);
    }
    state.counters["jobs_per_s"] =
        benchmark::Counter(static_cast<double>(kGraphJobs) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// Interleaved, so that both see the same machine.
BENCHMARK(BM_ControllerFlat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainPoolFlat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ControllerGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
// MinTime(1.0) repeats the graph for at least a second, so a single slow round weighs little.
BENCHMARK(BM_PlainPoolGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both sums start at 0, so the check needs both graph benchmarks to have run, or neither. A
    // difference makes the program exit with 1.
    if (gOursSinks.load() != gPeerSinks.load()) {
        std::fprintf(stderr, "jobs: the graph's sinks differ: ours %lld, plain pool %lld\n",
                     static_cast<long long>(gOursSinks.load()), static_cast<long long>(gPeerSinks.load()));
        return 1;
    }
    return 0;
}
