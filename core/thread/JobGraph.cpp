/*
 * Keeps the graph as an edge list in insertion order plus two arrays by job index, which answer
 * successor and input lookups without a search. AddJob extends the job list and both arrays
 * together, and Link updates edges and arrays in one go, so every index in range fits them all.
 * Submit leaves the jobs untouched until Validate has passed.
 */
#include "core/thread/JobGraph.h"

#include <set>

namespace Corvanth::Jobs {

void JobGraph::Destroy() {
    links_.clear();
    successorOf_.clear();
    linkedInputs_.clear();
    jobs_.clear();
}

int JobGraph::AddJob(Job* job) {
    jobs_.emplace_back(job);
    successorOf_.push_back(-1);
    linkedInputs_.push_back(0);
    return GetJobCount() - 1;
}

RefPtr<Job> JobGraph::GetJob(int index) const {
    if (!InRange(index))
        return {};
    return jobs_[static_cast<size_t>(index)];
}

bool JobGraph::Link(int from, int to, int inputIndex) {
    if (!InRange(from) || !InRange(to))
        return false;
    const Job& target = *jobs_[static_cast<size_t>(to)];
    if (inputIndex < 0 || inputIndex >= target.GetInputCount())
        return false;
    if (GetSuccessor(from) != -1 || IsInputLinked(to, inputIndex) || target.HasInput(inputIndex))
        return false;
    links_.push_back(Edge{from, to, inputIndex});
    successorOf_[static_cast<size_t>(from)] = to;
    linkedInputs_[static_cast<size_t>(to)] |= 1u << inputIndex;
    return true;
}

int JobGraph::GetSuccessor(int from) const {
    return InRange(from) ? successorOf_[static_cast<size_t>(from)] : -1;
}

bool JobGraph::IsInputLinked(int to, int inputIndex) const {
    if (!InRange(to) || inputIndex < 0 || inputIndex >= Job::kMaxInputs)
        return false;
    return (linkedInputs_[static_cast<size_t>(to)] >> inputIndex) & 1u;
}

bool JobGraph::HasCycle(int start) const {
    std::set<int> visited;
    // With one successor at most, the walk is a single path that ends at -1 or meets a job again:
    // links 0 to 1 and 1 to 0 visit 0, 1, then 0, which insert refuses.
    for (int index = start; index != -1; index = GetSuccessor(index)) {
        if (!visited.insert(index).second)
            return true;
    }
    return false;
}

bool JobGraph::Validate() const {
    for (int index = 0; index < GetJobCount(); ++index) {
        if (HasCycle(index))
            return false;
        const Job& job = *jobs_[static_cast<size_t>(index)];
        for (int input = 0; input < job.GetInputCount(); ++input) {
            // Equal answers mean an input fed by nothing, or one given data after Link had checked
            // it.
            if (job.HasInput(input) == IsInputLinked(index, input))
                return false;
        }
    }
    return true;
}

bool JobGraph::Submit(JobController& controller) {
    if (!Validate())
        return false;
    for (const Edge& link : links_)
        jobs_[static_cast<size_t>(link.from)]->SetSuccessor(jobs_[static_cast<size_t>(link.to)].Get(),
                                                            link.input);
    // Chosen before the first submission, so what a submitted job does to its successors cannot
    // change the set.
    std::vector<Job*> ready;
    for (const Edge& link : links_) {
        Job* source = jobs_[static_cast<size_t>(link.from)].Get();
        if (source->IsReady())
            ready.push_back(source);
    }
    for (Job* source : ready)
        controller.Submit(source);
    return true;
}

}  // namespace Corvanth::Jobs
