// Jobs and job graphs on one thread: input counts, readiness, how a finished
// job hands its output (or its failure) to its successor, and which graphs
// Link and Validate refuse.
#include <gtest/gtest.h>

#include <vector>

#include "core/thread/Job.h"
#include "core/thread/JobGraph.h"
#include "core/thread/tests/TestJobs.h"

namespace Corvanth::Jobs {
namespace {

using test::gLiveData;
using test::gLiveJobs;
using test::Number;
using test::SumJob;

class JobsTest : public ::testing::Test {
  protected:
    // Runs after the test body has ended, when its local RefPtrs and graphs have already given up
    // their references.
    void TearDown() override {
        // Everything a test made has been given back.
        EXPECT_EQ(gLiveJobs.load(), 0);
        EXPECT_EQ(gLiveData.load(), 0);
    }
};

// The count is clamped to 0 to 4, so 6 becomes 4 and -1 becomes 0. Inputs are filled in ascending
// order and the job must stay unready until the last of them is set.
TEST_F(JobsTest, InputCountIsClampedAndReadinessFollowsTheFirstNInputs) {
    struct Case {
        int asked;
        int count;
    } cases[] = {{6, 4}, {4, 4}, {1, 1}, {0, 0}, {-1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        RefPtr<SumJob> job = new SumJob(c.asked, 0);
        EXPECT_EQ(job->GetInputCount(), c.count);
        for (int i = 0; i < c.count; ++i) {
            EXPECT_FALSE(job->IsReady());
            job->SetInput(i, new Number(i));
            EXPECT_TRUE(job->HasInput(i));
        }
        EXPECT_TRUE(job->IsReady());  // a job with no inputs always is
        // The first index past the end: for a count of 4 this asks about input 4, which must read
        // as not set.
        EXPECT_FALSE(job->HasInput(c.count));
    }
}

TEST_F(JobsTest, SettingAnInputAgainReleasesTheOldData) {
    RefPtr<SumJob> job = new SumJob(1, 0);
    job->SetInput(0, new Number(1));
    // Replacing the data must destroy Number(1), which leaves one live object.
    job->SetInput(0, new Number(2));
    EXPECT_EQ(gLiveData.load(), 1);
    // The local reference keeps the object alive through the refused SetInput. Dropping it must
    // then destroy the object, taking the live count from 2 back to 1.
    RefPtr<Number> extra = new Number(3);
    job->SetInput(7, extra.Get());  // no such input: the job takes no reference
    extra = nullptr;
    EXPECT_EQ(gLiveData.load(), 1);
}

TEST_F(JobsTest, AbortedJobDoesNotRun) {
    RefPtr<SumJob> source = new SumJob(0, 1);
    source->fail = true;
    RefPtr<SumJob> target = new SumJob(1, 2);
    source->SetSuccessor(target.Get(), 0);
    EXPECT_FALSE(source->Execute());
    EXPECT_TRUE(source->Failed());
    // A failed job still returns its successor, marked aborted, so that the failure travels along
    // the graph.
    EXPECT_EQ(source->Complete().Get(), target.Get());
    EXPECT_TRUE(target->IsAborted());
    // Execute returns before it reaches Run, which is why `runs` stays 0, yet it records the
    // failure.
    EXPECT_FALSE(target->Execute());
    EXPECT_EQ(target->runs.load(), 0);
    EXPECT_TRUE(target->Failed());
}

TEST_F(JobsTest, CompleteHandsTheOutputOrTheFailureToTheSuccessor) {
    struct Case {
        const char* what;
        bool linked;
        // Index 4 is one past the last possible input, and Complete then treats the job as having
        // nobody to hand to.
        int successorInput;
        bool fail;
        bool run;  // false: no output
        // `handsOn` says whether Complete returns the successor, `aborts` whether that successor
        // is marked aborted.
        bool handsOn;
        bool aborts;
    } cases[] = {
        {"no successor", false, 0, false, true, false, false},
        {"input index above 3", true, 4, false, true, false, false},
        {"succeeded with an output", true, 1, false, true, true, false},
        {"failed", true, 1, true, true, true, true},
        {"succeeded without an output", true, 1, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            RefPtr<SumJob> job = new SumJob(0, 5);
            job->fail = c.fail;
            RefPtr<SumJob> successor = new SumJob(2, 0);
            if (c.linked)
                job->SetSuccessor(successor.Get(), c.successorInput);
            // Without Execute the job has neither failed nor made an output, and Complete must
            // abort the successor for the missing output alone.
            if (c.run)
                job->Execute();
            RefPtr<Job> handedTo = job->Complete();
            EXPECT_EQ(handedTo.Get() != nullptr, c.handsOn);
            if (!c.handsOn)
                continue;
            EXPECT_EQ(handedTo.Get(), successor.Get());
            EXPECT_EQ(successor->IsAborted(), c.aborts);
            // The input is filled even on failure, so an aborted successor does not stay unready
            // for want of it.
            ASSERT_TRUE(successor->HasInput(c.successorInput));
            if (!c.aborts) {
                // The output moved: the job keeps no reference to it.
                EXPECT_FALSE(job->GetOutput());
                // The job has no inputs, so its sum is just its own number, 5.
                EXPECT_EQ(static_cast<Number*>(successor->GetInput(c.successorInput).Get())->value, 5);
            } else {
                // The input holds something other than a Number. In the "failed" case Run did set
                // a Number as output, and this shows that it was not passed on.
                EXPECT_EQ(dynamic_cast<Number*>(successor->GetInput(c.successorInput).Get()), nullptr);
            }
        }
        // Checked after the inner scope has released everything, so a leak is reported under the
        // case that caused it.
        EXPECT_EQ(gLiveData.load(), 0);
        EXPECT_EQ(gLiveJobs.load(), 0);
    }
}

// A small graph: each entry of `inputs` makes one job with that input count;
// `data` sets inputs (job, input) before the links are tried in order,
// `lateData` after them.
struct GraphCase {
    const char* what;
    std::vector<int> inputs;
    std::vector<std::pair<int, int>> data;
    // One call to Link, with the answer it must give.
    struct Try {
        int from, to, input;
        bool accepted;
    };
    std::vector<Try> links;
    std::vector<std::pair<int, int>> lateData;
    bool valid;
};

// A refused link must leave the graph as it was. In "second link from one source" job 0 already
// feeds job 1, so 0 to 2 is refused; input 0 of job 2 stays free, 3 to 2 is accepted and the graph
// is valid.
TEST_F(JobsTest, LinkAndValidateRefuseMalformedGraphs) {
    // Some faults show only in the whole graph: both links of the two-job cycle are accepted and
    // Validate refuses the result. The same holds for data set on an input after it was linked,
    // which Link has no chance to see.
    const GraphCase cases[] = {
        {"a chain", {0, 1, 1}, {}, {{0, 1, 0, true}, {1, 2, 0, true}}, {}, true},
        {"fan-in", {0, 0, 2}, {}, {{0, 2, 0, true}, {1, 2, 1, true}}, {}, true},
        {"input both linked and set", {0, 1}, {}, {{0, 1, 0, true}}, {{1, 0}}, false},
        {"link into an input that holds data", {0, 1}, {{1, 0}}, {{0, 1, 0, false}}, {}, true},
        {"input neither linked nor set", {0, 2}, {}, {{0, 1, 0, true}}, {}, false},
        {"two-job cycle", {1, 1}, {}, {{0, 1, 0, true}, {1, 0, 0, true}}, {}, false},
        {"second link from one source",
         {0, 1, 1, 0},
         {},
         {{0, 1, 0, true}, {0, 2, 0, false}, {3, 2, 0, true}},
         {},
         true},
        {"input already fed by a link", {0, 0, 1}, {}, {{0, 2, 0, true}, {1, 2, 0, false}}, {}, true},
        {"six inputs clamped to four",
         {0, 0, 0, 0, 0, 6},
         {},
         {{0, 5, 0, true}, {1, 5, 1, true}, {2, 5, 2, true}, {3, 5, 3, true}, {4, 5, 4, false}},
         {},
         true},
        {"index out of range",
         {0, 1},
         {{1, 0}},
         {{0, 2, 0, false}, {-1, 1, 0, false}, {0, 1, -1, false}},
         {},
         true},
    };
    for (const GraphCase& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The graph lives in its own scope, so its jobs are gone before the live count is
            // read.
            JobGraph graph;
            graph.Create();
            for (size_t i = 0; i < c.inputs.size(); ++i)
                EXPECT_EQ(graph.AddJob(new SumJob(c.inputs[i], static_cast<int64_t>(i))),
                          static_cast<int>(i));
            for (const auto& [job, input] : c.data)
                graph.GetJob(job)->SetInput(input, new Number(1));
            for (const GraphCase::Try& link : c.links)
                EXPECT_EQ(graph.Link(link.from, link.to, link.input), link.accepted)
                    << link.from << " -> " << link.to << "." << link.input;
            for (const auto& [job, input] : c.lateData)
                graph.GetJob(job)->SetInput(input, new Number(1));
            EXPECT_EQ(graph.Validate(), c.valid);
        }
        EXPECT_EQ(gLiveJobs.load(), 0);
    }
}

TEST_F(JobsTest, GraphFollowsItsLinks) {
    JobGraph graph;
    for (int i = 0; i < 3; ++i)
        graph.AddJob(new SumJob(1, i));
    graph.GetJob(0)->SetInput(0, new Number(0));
    ASSERT_TRUE(graph.Link(0, 1, 0));
    ASSERT_TRUE(graph.Link(1, 2, 0));
    EXPECT_EQ(graph.GetSuccessor(0), 1);
    // The last job of the chain feeds nothing, which reads as -1.
    EXPECT_EQ(graph.GetSuccessor(2), -1);
    EXPECT_TRUE(graph.IsInputLinked(2, 0));
    // Input 0 of job 0 holds data. That satisfies Validate but does not make the input a linked
    // one.
    EXPECT_FALSE(graph.IsInputLinked(0, 0));
    EXPECT_FALSE(graph.HasCycle(0));
    // Three jobs have the indices 0 to 2, so 3 gives null.
    EXPECT_FALSE(graph.GetJob(3));
    EXPECT_TRUE(graph.Validate());
    // Destroy must release the jobs while the graph object itself still exists, so the counts are
    // read before the end of the scope.
    graph.Destroy();
    EXPECT_EQ(graph.GetJobCount(), 0);
    EXPECT_EQ(gLiveJobs.load(), 0);
}

}  // namespace
}  // namespace Corvanth::Jobs
