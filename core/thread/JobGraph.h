// A job graph: jobs by index and links that feed the output of one job into
// an input of another. A job has at most one successor, so a valid graph is a
// forest of fan-in trees; a failure travels down the successor chain of the
// job that failed and no further.
//
// The graph holds a reference to each of its jobs until Destroy (or its
// destructor). Submit wires the links into the jobs and hands the ready
// sources to a controller (core/thread/JobController.h); a job that is the
// source of no link is never submitted by the graph. For one thread at a time.
#pragma once

#include <vector>

#include "core/thread/Job.h"
#include "core/thread/JobController.h"

namespace Corvanth::Jobs {

class JobGraph {
  public:
    JobGraph() = default;
    ~JobGraph() { Destroy(); }
    JobGraph(const JobGraph&) = delete;
    JobGraph& operator=(const JobGraph&) = delete;

    // An empty graph.
    void Create() { Destroy(); }
    // Releases its jobs and forgets its links.
    void Destroy();

    // Appends the job; returns its index.
    int AddJob(Job* job);
    // Null when out of range.
    RefPtr<Job> GetJob(int index) const;
    int GetJobCount() const { return static_cast<int>(jobs_.size()); }

    // Adds a link from the output of `from` into input `inputIndex` of `to`.
    // Refused (false): an index out of range; an input outside [0, N) of the
    // target; a source that already has a link; an input already fed by a
    // link; an input that already holds data.
    bool Link(int from, int to, int inputIndex);
    // The target of the link from `from`, or -1.
    int GetSuccessor(int from) const;
    bool IsInputLinked(int to, int inputIndex) const;
    // Whether following the successors from `start` comes back to a job seen before.
    bool HasCycle(int start) const;
    // No cycle, and each of every job's first N inputs is fed exactly once:
    // by data or by a link.
    bool Validate() const;
    // Validates, wires every link, and submits the ready sources in link order.
    bool Submit(JobController& controller);

  private:
    struct Edge {
        int from;
        int to;
        int input;
    };

    bool InRange(int index) const { return index >= 0 && index < GetJobCount(); }

    std::vector<RefPtr<Job>> jobs_;
    std::vector<Edge> links_;  // in the order they were added
    // By job index, so that long chains are followed in linear time.
    std::vector<int> successorOf_;        // -1 = no link from the job
    std::vector<unsigned> linkedInputs_;  // bit i = input i is fed by a link
};

}  // namespace Corvanth::Jobs
