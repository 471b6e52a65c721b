/*
 * Carries each job from the pending queue through a detached task to the finished queue, with one
 * hand-managed reference along the raw-pointer stretch. Dispatch looks at the front job, Start
 * takes the reference, counts the job and posts TaskBody, and the worker pushes the executed job.
 * TakeFinished then lowers the count and adopts the reference. A job therefore stays in
 * outstanding_ from its start until it is taken.
 */
#include "core/thread/WorkerPool.h"

namespace Corvanth::Jobs {

namespace {

struct Task {
    Job* job;  // holds one reference, which passes to the finished queue
    Util::ThreadSafeQueue<Job*>* finished;
};

int32_t TaskBody(void* argument) {
    auto* task = static_cast<Task*>(argument);
    task->job->Execute();
    // The push gives away the task's reference, so the job must not be touched after it: the taker
    // may already have released it.
    task->finished->Push(task->job);
    Thread::Sleep(0);  // yield the processor
    delete task;
    return 0;
}

}  // namespace

WorkerPool::WorkerPool(uint32_t workerCount) : startLimit_(workerCount) {
    if (!Thread::CreateThreadPool(&threadPool_, workerCount, workerCount, 0, 1))
        threadPool_ = nullptr;
}

WorkerPool::~WorkerPool() {
    Thread::DestroyThreadPool(threadPool_);
    Job* job = nullptr;
    while (finished_.TryPop(job))
        job->Release();
}

bool WorkerPool::Post(Thread::Entry function, void* argument) {
    return threadPool_ && Thread::RunOnPoolDetached(threadPool_, function, argument, false, 0);
}

void WorkerPool::Enqueue(Job* job) {
    if (job->IsAborted()) {
        job->MarkFailed();
        job->AddRef();
        // Counted although it never ran, because TakeFinished subtracts one for each job it pops.
        outstanding_.fetch_add(1);
        finished_.Push(job);
        return;
    }
    pending_.Push(RefPtr<Job>(job));
}

bool WorkerPool::Start(Job* job) {
    if (stopping_.load())
        return false;
    job->AddRef();
    auto* task = new Task{job, &finished_};
    // Counted before the task can finish, so the running count never dips below 0.
    outstanding_.fetch_add(1);
    if (job->RunsInline()) {
        TaskBody(task);
        return true;
    }
    if (!Post(TaskBody, task)) {
        outstanding_.fetch_sub(1);
        delete task;
        job->Release();
        return false;
    }
    return true;
}

bool WorkerPool::Dispatch() {
    if (stopping_.load()) {
        while (TakeFinished()) {
        }
    }
    for (uint32_t i = 0; i < startLimit_; ++i) {
        RefPtr<Job> front;
        {
            Lock::ScopedLock lock(pending_.GetMutex());
            if (pending_.Items().empty())
                break;
            // The copied reference keeps the job alive once the lock is dropped. The queue entry
            // goes only after a successful start, so a refused job keeps its place.
            front = pending_.Items().front();
        }
        if (Start(front.Get()))
            pending_.RemoveFront();
    }
    return outstanding_.load() != 0 || GetPendingCount() != 0 || GetFinishedCount() != 0;
}

RefPtr<Job> WorkerPool::TakeFinished() {
    Job* job = nullptr;
    if (!finished_.TryPop(job))
        return {};
    outstanding_.fetch_sub(1);
    RefPtr<Job> taken = RefPtr<Job>::Adopt(job);
    if (stopping_.load())
        return {};  // `taken` releases it
    return taken;
}

size_t WorkerPool::GetPendingCount() {
    Lock::ScopedLock lock(pending_.GetMutex());
    return pending_.Items().size();
}

size_t WorkerPool::GetFinishedCount() {
    Lock::ScopedLock lock(finished_.GetMutex());
    return finished_.Items().size();
}

int64_t WorkerPool::GetRunningCount() {
    // With 5 jobs counted and 2 of them in the finished queue, 3 are running.
    return outstanding_.load() - static_cast<int64_t>(GetFinishedCount());
}

void WorkerPool::ClearPending() {
    Lock::ScopedLock lock(pending_.GetMutex());
    pending_.Items().clear();
}

}  // namespace Corvanth::Jobs
