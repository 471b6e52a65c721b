// Jobs and data for the scheduler's tests: each counts how many of its kind
// are alive, so a test can see that every reference was given back.
//
// A SumJob adds its own number to the values of its inputs and outputs the
// sum; it can be made to fail. Jobs and data are made and checked by the test's
// thread; a job's run count and the concurrency probe are atomic, as the jobs
// run on pool workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "core/thread/Job.h"

namespace Corvanth::Jobs::test {

inline std::atomic<int> gLiveData{0};
inline std::atomic<int> gLiveJobs{0};

class Number : public JobData {
  public:
    explicit Number(int64_t value) : value(value) { gLiveData.fetch_add(1); }
    ~Number() override { gLiveData.fetch_sub(1); }
    const int64_t value;
};

// Jobs that run at once, and the most that ever ran at once.
struct Concurrency {
    std::atomic<int> active{0};
    std::atomic<int> highWater{0};
    void Enter() {
        const int now = active.fetch_add(1) + 1;
        int high = highWater.load();
        while (now > high && !highWater.compare_exchange_weak(high, now)) {
        }
    }
    void Leave() { active.fetch_sub(1); }
};

class SumJob : public Job {
  public:
    SumJob(int inputCount, int64_t number, int type = 0) : Job(inputCount), number_(number), type_(type) {
        gLiveJobs.fetch_add(1);
    }
    ~SumJob() override { gLiveJobs.fetch_sub(1); }

    bool Run() override {
        runs.fetch_add(1);
        if (concurrency)
            concurrency->Enter();
        int64_t sum = number_;
        for (int i = 0; i < GetInputCount(); ++i) {
            auto* input = static_cast<Number*>(GetInput(i).Get());
            sum += input->value;
        }
        SetOutput(new Number(sum));
        if (concurrency)
            concurrency->Leave();
        return !fail;
    }
    int GetType() override { return type_; }
    void RunInline() { SetRunInline(true); }

    std::atomic<int> runs{0};
    bool fail = false;
    Concurrency* concurrency = nullptr;

  private:
    int64_t number_;
    int type_;
};

// A forest of chains and fan-in trees: each job joins one of `trees` trees and
// has 1 to 4 inputs, of which some come from earlier jobs of its tree that have
// no successor yet and the rest are data. A root (all inputs data) always
// feeds the next job of its tree, so the graph submits every job.
struct ShapeNode {
    int inputCount = 0;
    int source[Job::kMaxInputs] = {-1, -1, -1, -1};  // -1 = fed with data
    int64_t data[Job::kMaxInputs] = {};
};

inline std::vector<ShapeNode> MakeShape(int count, unsigned seed, int trees = 25) {
    std::minstd_rand random(seed);
    std::vector<int> treeOf(static_cast<size_t>(count));
    std::vector<int> lastOf(static_cast<size_t>(trees), -1);
    for (int i = 0; i < count; ++i) {
        treeOf[static_cast<size_t>(i)] = static_cast<int>(random() % static_cast<unsigned>(trees));
        lastOf[static_cast<size_t>(treeOf[static_cast<size_t>(i)])] = i;
    }
    std::vector<ShapeNode> nodes(static_cast<size_t>(count));
    std::vector<std::vector<int>> openOf(static_cast<size_t>(trees));  // outputs that feed nothing yet
    std::vector<bool> previousWasRoot(static_cast<size_t>(trees), false);
    for (int i = 0; i < count; ++i) {
        const size_t tree = static_cast<size_t>(treeOf[static_cast<size_t>(i)]);
        std::vector<int>& open = openOf[tree];
        ShapeNode& node = nodes[static_cast<size_t>(i)];
        node.inputCount = 1 + static_cast<int>(random() % 4);
        const int most = std::min<int>(node.inputCount, static_cast<int>(open.size()));
        int linked = static_cast<int>(random() % static_cast<unsigned>(most + 1));
        if ((previousWasRoot[tree] || lastOf[tree] == i) && most > 0)
            linked = std::max(linked, 1);
        const int offset = static_cast<int>(random() % static_cast<unsigned>(node.inputCount));
        for (int k = 0; k < node.inputCount; ++k)
            node.data[k] = static_cast<int64_t>((i * 4 + k) % 97);
        for (int k = 0; k < linked; ++k) {
            // The first from the tree's latest job (chains), the others from anywhere in it (fan-in).
            const size_t pick = k == 0 ? open.size() - 1 : random() % open.size();
            node.source[(k + offset) % node.inputCount] = open[pick];
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
        }
        previousWasRoot[tree] = linked == 0;
        open.push_back(i);
    }
    return nodes;
}

// What each job outputs when nothing fails: its number (its index) plus its inputs.
inline std::vector<int64_t> ExpectedOutputs(const std::vector<ShapeNode>& nodes) {
    std::vector<int64_t> out(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        int64_t sum = static_cast<int64_t>(i);
        for (int k = 0; k < nodes[i].inputCount; ++k)
            sum += nodes[i].source[k] < 0 ? nodes[i].data[k] : out[static_cast<size_t>(nodes[i].source[k])];
        out[i] = sum;
    }
    return out;
}

}  // namespace Corvanth::Jobs::test
