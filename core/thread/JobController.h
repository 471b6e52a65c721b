// The job scheduler's controller: it owns a list of worker pools
// (core/thread/WorkerPool.h), routes each ready job to the pool mapped to its
// type (pool 0 when the type is not mapped), and, pumped by its caller in a
// loop, collects finished jobs, hands their outputs on to their successors and
// submits the successors that have become ready.
//
// The controller owns its pools and deletes them when it goes (each waits for
// its running jobs). One recursive mutex serialises submission, pumping,
// stopping and the type map, so every function may be called from any thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/thread/Job.h"
#include "core/thread/WorkerPool.h"

namespace Corvanth::Jobs {

class JobController {
  public:
    JobController();
    virtual ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    // Makes a pool of `workerCount` workers and appends it; returns its index.
    int AddWorkerPool(uint32_t workerCount);
    void SetPoolForType(int type, int poolIndex);
    // False when the job is not ready, or when the pool it maps to does not
    // exist; else it goes to that pool.
    bool Submit(Job* job);
    // Collects and hands on finished jobs, then dispatches every pool. True
    // while any pool still has work.
    bool Pump();
    // Every pool: drops its pending jobs, stops, and drops its finished ones.
    void StopAll();
    // StopAll, then waits (10 ms between looks) until no job runs any more.
    void WaitAll();
    // Clears every pool's stopping flag.
    void RestartAll();
    // Pending jobs of every pool, or of the pool `poolIndex` (0 when it does not exist).
    size_t GetPendingCount();
    size_t GetPendingCount(int poolIndex);

  protected:
    virtual WorkerPool* CreateWorkerPool(uint32_t workerCount);

  private:
    // Null when there is no pool of that index.
    WorkerPool* PoolAt(int poolIndex);

    std::vector<WorkerPool*> pools_;
    std::map<int, int> poolForType_;
    pthread_mutex_t mutex_;
};

}  // namespace Corvanth::Jobs
