/*
 * Routes jobs to worker pools by type and moves results along chains of jobs. Submit queues a
 * ready job; Pump collects finished ones, submits the successors they made ready and then
 * dispatches every pool. Stopping discards pending and finished jobs, and WaitAll polls until the
 * running ones are done.
 */
#include "core/thread/JobController.h"

#include "core/thread/Lock.h"
#include "core/thread/Thread.h"

namespace Corvanth::Jobs {

namespace {
constexpr uint32_t kWaitAllPassMs = 10;
}  // namespace

JobController::JobController() {
    Lock::InitMutex(&mutex_);
}

JobController::~JobController() {
    for (WorkerPool* pool : pools_)
        delete pool;
    pools_.clear();
    Lock::DestroyMutex(&mutex_);
}

WorkerPool* JobController::CreateWorkerPool(uint32_t workerCount) {
    return new WorkerPool(workerCount);
}

int JobController::AddWorkerPool(uint32_t workerCount) {
    Lock::ScopedLock lock(&mutex_);
    pools_.push_back(CreateWorkerPool(workerCount));
    return static_cast<int>(pools_.size()) - 1;
}

void JobController::SetPoolForType(int type, int poolIndex) {
    Lock::ScopedLock lock(&mutex_);
    // The index is not checked here; a pool that does not exist shows up as a false from Submit.
    poolForType_[type] = poolIndex;
}

WorkerPool* JobController::PoolAt(int poolIndex) {
    if (poolIndex < 0 || static_cast<size_t>(poolIndex) >= pools_.size())
        return nullptr;
    return pools_[static_cast<size_t>(poolIndex)];
}

bool JobController::Submit(Job* job) {
    Lock::ScopedLock lock(&mutex_);
    if (!job->IsReady())
        return false;
    const auto mapped = poolForType_.find(job->GetType());
    WorkerPool* pool = PoolAt(mapped == poolForType_.end() ? 0 : mapped->second);
    if (!pool)
        return false;
    pool->Enqueue(job);
    return true;
}

bool JobController::Pump() {
    Lock::ScopedLock lock(&mutex_);
    for (size_t i = 0; i < pools_.size(); ++i) {
        while (RefPtr<Job> job = pools_[i]->TakeFinished()) {
            RefPtr<Job> successor = job->Complete();
            // Submit locks the mutex that Pump already holds, so it has to be recursive. A
            // successor with several inputs is submitted only once the last of them arrives.
            if (successor && successor->IsReady())
                Submit(successor.Get());
        }
    }
    bool busy = false;
    // Dispatch stands left of the || so that it runs for every pool, even after one has reported
    // work.
    for (WorkerPool* pool : pools_)
        busy = pool->Dispatch() || busy;
    return busy;
}

void JobController::StopAll() {
    Lock::ScopedLock lock(&mutex_);
    for (WorkerPool* pool : pools_) {
        pool->ClearPending();
        pool->Stop();
        // Each job taken is released at once without Complete, so its successor receives nothing.
        while (pool->TakeFinished()) {
        }
    }
}

void JobController::WaitAll() {
    StopAll();
    for (;;) {
        bool running = false;
        {
            // The lock ends with this block, leaving the controller free for other threads during
            // the sleep.
            Lock::ScopedLock lock(&mutex_);
            for (WorkerPool* pool : pools_) {
                pool->Dispatch();
                // A pool is quiet when all its outstanding jobs are finished: 3 outstanding with 2
                // finished means another pass.
                running =
                    running || pool->GetOutstandingCount() != static_cast<int64_t>(pool->GetFinishedCount());
            }
        }
        if (!running)
            return;
        Thread::Sleep(kWaitAllPassMs);
    }
}

void JobController::RestartAll() {
    Lock::ScopedLock lock(&mutex_);
    for (WorkerPool* pool : pools_)
        pool->Restart();
}

size_t JobController::GetPendingCount() {
    Lock::ScopedLock lock(&mutex_);
    size_t count = 0;
    for (WorkerPool* pool : pools_)
        count += pool->GetPendingCount();
    return count;
}

size_t JobController::GetPendingCount(int poolIndex) {
    Lock::ScopedLock lock(&mutex_);
    WorkerPool* pool = PoolAt(poolIndex);
    return pool ? pool->GetPendingCount() : 0;
}

}  // namespace Corvanth::Jobs
