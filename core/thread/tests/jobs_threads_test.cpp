// The job scheduler on real pool workers: a graph of a thousand jobs in
// chains and fan-in trees over two pools, with and without a failing root; a
// pool's worker count as the bound on what runs at once; inline jobs; and
// stopping with jobs still running.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/thread/Event.h"
#include "core/thread/JobController.h"
#include "core/thread/JobGraph.h"
#include "core/thread/tests/TestJobs.h"

namespace Corvanth::Jobs {
namespace {

using test::gLiveData;
using test::gLiveJobs;
using test::Number;
using test::ShapeNode;
using test::SumJob;

constexpr int kGraphJobs = 1000;
constexpr unsigned kShapeSeed = 143;

// Pumps until no pool has work; false if that takes unreasonably long (a hang).
bool PumpUntilIdle(JobController& controller) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (controller.Pump()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    }
    return true;
}

class JobsThreadsTest : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(gLiveJobs.load(), 0);
        EXPECT_EQ(gLiveData.load(), 0);
    }
};

// The shape as a graph of SumJobs (job i has number i and type i % 2), on a
// controller with two pools of two workers, one per type.
struct GraphRun {
    std::vector<ShapeNode> shape = test::MakeShape(kGraphJobs, kShapeSeed);
    std::vector<SumJob*> jobs;  // owned by the graph
    JobGraph graph;
    std::unique_ptr<JobController> controller = std::make_unique<JobController>();

    GraphRun() {
        const int even = controller->AddWorkerPool(2);
        const int odd = controller->AddWorkerPool(2);
        controller->SetPoolForType(0, even);
        controller->SetPoolForType(1, odd);
        for (int i = 0; i < kGraphJobs; ++i) {
            const ShapeNode& node = shape[static_cast<size_t>(i)];
            auto* job = new SumJob(node.inputCount, i, i % 2);
            jobs.push_back(job);
            graph.AddJob(job);
            for (int k = 0; k < node.inputCount; ++k) {
                if (node.source[k] < 0)
                    job->SetInput(k, new Number(node.data[k]));
            }
        }
        for (int i = 0; i < kGraphJobs; ++i) {
            const ShapeNode& node = shape[static_cast<size_t>(i)];
            for (int k = 0; k < node.inputCount; ++k) {
                if (node.source[k] >= 0) {
                    EXPECT_TRUE(graph.Link(node.source[k], i, k));
                }
            }
        }
    }
    bool IsRoot(int i) const {
        for (int k = 0; k < shape[static_cast<size_t>(i)].inputCount; ++k) {
            if (shape[static_cast<size_t>(i)].source[k] >= 0)
                return false;
        }
        return true;
    }
    // Everything is let go: the live counts must then be 0.
    void Destroy() {
        jobs.clear();
        graph.Destroy();
        controller.reset();
    }
};

int64_t OutputOf(const SumJob* job) {
    return static_cast<const Number*>(job->GetOutput().Get())->value;
}

TEST_F(JobsThreadsTest, ThousandJobGraphRunsEveryJobOnceAndEverySinkHoldsItsSum) {
    GraphRun run;
    ASSERT_TRUE(run.graph.Validate());
    ASSERT_TRUE(run.graph.Submit(*run.controller));
    ASSERT_TRUE(PumpUntilIdle(*run.controller));

    const std::vector<int64_t> expected = test::ExpectedOutputs(run.shape);
    int sinks = 0;
    int fanIn = 0;
    for (int i = 0; i < kGraphJobs; ++i) {
        SumJob* job = run.jobs[static_cast<size_t>(i)];
        ASSERT_EQ(job->runs.load(), 1) << "job " << i;
        EXPECT_FALSE(job->Failed()) << "job " << i;
        int linked = 0;
        for (int k = 0; k < job->GetInputCount(); ++k)
            linked += run.shape[static_cast<size_t>(i)].source[k] >= 0;
        fanIn += linked > 1;
        if (run.graph.GetSuccessor(i) == -1) {
            ++sinks;
            ASSERT_TRUE(job->GetOutput()) << "sink " << i;
            EXPECT_EQ(OutputOf(job), expected[static_cast<size_t>(i)]) << "sink " << i;
        } else {
            // Its output moved on to its successor.
            EXPECT_FALSE(job->GetOutput()) << "job " << i;
        }
    }
    // The shape really has both chains and fan-in.
    EXPECT_GT(sinks, 1);
    EXPECT_LT(sinks, kGraphJobs / 2);
    EXPECT_GT(fanIn, 50);
    run.Destroy();
}

TEST_F(JobsThreadsTest, FailedRootAbortsExactlyItsDescendants) {
    GraphRun run;
    // The root with the longest chain below it fails.
    int failing = -1;
    size_t longest = 0;
    for (int i = 0; i < kGraphJobs; ++i) {
        if (!run.IsRoot(i))
            continue;
        size_t length = 0;
        for (int j = run.graph.GetSuccessor(i); j != -1; j = run.graph.GetSuccessor(j))
            ++length;
        if (length > longest) {
            longest = length;
            failing = i;
        }
    }
    ASSERT_GE(failing, 0);
    ASSERT_GT(longest, 2u);
    std::set<int> descendants;
    for (int j = run.graph.GetSuccessor(failing); j != -1; j = run.graph.GetSuccessor(j))
        descendants.insert(j);
    run.jobs[static_cast<size_t>(failing)]->fail = true;

    ASSERT_TRUE(run.graph.Submit(*run.controller));
    ASSERT_TRUE(PumpUntilIdle(*run.controller));

    const std::vector<int64_t> expected = test::ExpectedOutputs(run.shape);
    for (int i = 0; i < kGraphJobs; ++i) {
        SumJob* job = run.jobs[static_cast<size_t>(i)];
        if (descendants.count(i)) {
            EXPECT_EQ(job->runs.load(), 0) << "descendant " << i;
            EXPECT_TRUE(job->IsAborted()) << "descendant " << i;
            EXPECT_TRUE(job->Failed()) << "descendant " << i;
        } else if (i == failing) {
            EXPECT_EQ(job->runs.load(), 1);
            EXPECT_TRUE(job->Failed());
        } else {
            // Including the siblings whose output fed an aborted job.
            EXPECT_EQ(job->runs.load(), 1) << "job " << i;
            EXPECT_FALSE(job->Failed()) << "job " << i;
            EXPECT_FALSE(job->IsAborted()) << "job " << i;
            if (run.graph.GetSuccessor(i) == -1) {
                EXPECT_EQ(OutputOf(job), expected[static_cast<size_t>(i)]) << "sink " << i;
            }
        }
    }
    run.Destroy();
}

TEST_F(JobsThreadsTest, PoolOfTwoNeverRunsMoreThanTwoJobsAtOnce) {
    test::Concurrency concurrency;
    std::vector<RefPtr<SumJob>> jobs;
    {
        JobController controller;
        controller.AddWorkerPool(2);
        for (int i = 0; i < 200; ++i) {
            jobs.emplace_back(new SumJob(0, i, 7));  // type 7 is not mapped: pool 0
            jobs.back()->concurrency = &concurrency;
            ASSERT_TRUE(controller.Submit(jobs.back().Get()));
        }
        EXPECT_EQ(controller.GetPendingCount(), 200u);
        EXPECT_EQ(controller.GetPendingCount(0), 200u);
        ASSERT_TRUE(PumpUntilIdle(controller));
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i]->runs.load(), 1);
        EXPECT_EQ(OutputOf(jobs[i].Get()), static_cast<int64_t>(i));
    }
    EXPECT_GE(concurrency.highWater.load(), 1);
    EXPECT_LE(concurrency.highWater.load(), 2);
    jobs.clear();
}

TEST_F(JobsThreadsTest, SubmitRefusesJobsThatCannotBeRouted) {
    JobController controller;
    RefPtr<SumJob> waiting = new SumJob(1, 0);
    RefPtr<SumJob> ready = new SumJob(0, 0);
    EXPECT_FALSE(controller.Submit(ready.Get()));  // no pool at all
    controller.AddWorkerPool(1);
    controller.SetPoolForType(0, 5);
    EXPECT_FALSE(controller.Submit(ready.Get()));  // mapped to a pool that does not exist
    controller.SetPoolForType(0, 0);
    EXPECT_FALSE(controller.Submit(waiting.Get()));  // not ready
    EXPECT_TRUE(controller.Submit(ready.Get()));
    ASSERT_TRUE(PumpUntilIdle(controller));
    EXPECT_EQ(ready->runs.load(), 1);
    EXPECT_EQ(waiting->runs.load(), 0);
}

TEST_F(JobsThreadsTest, InlineJobRunsOnThePumpingThreadAndFeedsItsSuccessor) {
    class WhereJob : public SumJob {
      public:
        WhereJob() : SumJob(0, 3) { RunInline(); }
        bool Run() override {
            ranOn = std::this_thread::get_id();
            return SumJob::Run();
        }
        std::thread::id ranOn;
    };
    JobController controller;
    controller.AddWorkerPool(1);
    JobGraph graph;
    auto* first = new WhereJob;
    auto* second = new SumJob(1, 4);
    graph.AddJob(first);
    graph.AddJob(second);
    ASSERT_TRUE(graph.Link(0, 1, 0));
    ASSERT_TRUE(graph.Submit(controller));
    ASSERT_TRUE(PumpUntilIdle(controller));
    EXPECT_EQ(first->ranOn, std::this_thread::get_id());
    EXPECT_EQ(OutputOf(second), 7);
}

// A job that waits for the test before it returns.
class GatedJob : public SumJob {
  public:
    GatedJob() : SumJob(0, 0) {
        entered.Create();
        open.Create();
    }
    bool Run() override {
        entered.Signal();
        open.Wait();
        return SumJob::Run();
    }
    Lock::Event entered;
    Lock::Event open;
};

TEST_F(JobsThreadsTest, WaitAllDropsPendingJobsAndWaitsForTheRunningOnes) {
    std::vector<RefPtr<GatedJob>> jobs;
    {
        JobController controller;
        controller.AddWorkerPool(2);
        for (int i = 0; i < 4; ++i) {
            jobs.emplace_back(new GatedJob);
            ASSERT_TRUE(controller.Submit(jobs.back().Get()));
        }
        EXPECT_TRUE(controller.Pump());  // starts the first two
        for (int i = 0; i < 2; ++i)
            ASSERT_NE(Lock::WaitSemaphore(20000, &jobs[static_cast<size_t>(i)]->entered), nullptr);
        EXPECT_EQ(controller.GetPendingCount(), 2u);
        controller.StopAll();
        EXPECT_EQ(controller.GetPendingCount(), 0u);
        for (const RefPtr<GatedJob>& job : jobs)
            job->open.Signal();
        controller.WaitAll();
        // A stopped pool starts nothing; once restarted it is idle.
        controller.RestartAll();
        EXPECT_FALSE(controller.Pump());
    }
    EXPECT_EQ(jobs[0]->runs.load(), 1);
    EXPECT_EQ(jobs[1]->runs.load(), 1);
    EXPECT_EQ(jobs[2]->runs.load(), 0);
    EXPECT_EQ(jobs[3]->runs.load(), 0);
    jobs.clear();
}

}  // namespace
}  // namespace Corvanth::Jobs
