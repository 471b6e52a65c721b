// A worker pool of the job scheduler: jobs wait in its pending queue, are
// started as detached logical threads on the pool's own thread pool
// (core/thread/ThreadPool.h; as many workers as the pool was made with, which
// is also how many it starts per dispatch), and come back through its
// finished queue.
//
// The pool holds a reference to every job it holds: in the pending queue, in a
// running task, and in the finished queue until TakeFinished hands it on.
// Enqueue, Dispatch, TakeFinished, Stop and Restart are for one thread at a
// time (the JobController serialises them under its mutex); the task bodies
// run on the workers and only push onto the finished queue. The counts may be
// read from any thread. The destructor waits for the running tasks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/thread/Job.h"
#include "core/thread/Thread.h"
#include "core/thread/ThreadPool.h"
#include "core/thread/ThreadSafeQueue.h"

namespace Corvanth::Jobs {

class WorkerPool {
  public:
    explicit WorkerPool(uint32_t workerCount);
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs function(argument) on the pool: a detached logical thread on its
    // thread pool. False when no worker is free.
    virtual bool Post(Thread::Entry function, void* argument);

    // An aborted job finishes at once as failed, without running; any other
    // waits in the pending queue.
    void Enqueue(Job* job);
    // Starts pending jobs from the front, at most the worker count per call; a
    // job that cannot start stays at the front. A stopping pool first drops
    // what has finished. True while the pool still has work.
    bool Dispatch();
    // One finished job, or null. While the pool is stopping, the job taken is
    // released and null is returned.
    RefPtr<Job> TakeFinished();
    void Stop() { stopping_.store(true); }
    void Restart() { stopping_.store(false); }
    bool IsStopping() const { return stopping_.load(); }

    size_t GetPendingCount();
    size_t GetFinishedCount();
    // Started and not yet taken, less those finished.
    int64_t GetRunningCount();
    // Started and not yet taken.
    int64_t GetOutstandingCount() const { return outstanding_.load(); }
    // Drops every pending job.
    void ClearPending();

  private:
    bool Start(Job* job);

    uint32_t startLimit_;
    std::atomic<int64_t> outstanding_{0};
    std::atomic<bool> stopping_{false};
    Thread::ThreadPool* threadPool_ = nullptr;
    Util::ThreadSafeQueue<RefPtr<Job>> pending_;
    Util::ThreadSafeQueue<Job*> finished_;  // each element holds one reference
};

}  // namespace Corvanth::Jobs
