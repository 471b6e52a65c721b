#include "core/thread/ThreadPool.h"

#include <algorithm>
#include <atomic>

#include "core/thread/Lock.h"
#include "core/thread/internal/Records.h"

namespace Corvanth::Thread {

namespace {

constinit std::atomic<ThreadPool*> gProcessPool{nullptr};
constinit Lock::LazyMutex gProcessPoolMutex;

// Cancellation of the logical thread cancels the worker's native thread
// (Cancel acts through the worker link). While that unwinds the worker, this
// finishes the logical thread, marks the worker gone and signals its idle
// event, so that a Join of the logical thread and the pool's shut-down do not
// wait for a worker that will never idle again.
struct GoneOnUnwind {
    PoolWorker* worker;
    bool active = true;
    ~GoneOnUnwind() {
        if (!active)
            return;
        worker->entry = nullptr;
        worker->argument = nullptr;
        if (ThreadRecord* current = worker->current.exchange(nullptr)) {
            current->state.store(kStateFinished);
            Release(current);
        }
        worker->gone.store(true);
        worker->idleEvent.Signal();
    }
};

int32_t WorkerLoop(void* argument) {
    auto* worker = static_cast<PoolWorker*>(argument);
    GoneOnUnwind guard{worker};
    worker->idleEvent.Signal();
    worker->workEvent.Wait();
    while (worker->entry) {
        ThreadRecord* current = worker->current.load();
        current->state.store(kStateRunning);
        current->exitCode = worker->entry(worker->argument);
        current->state.store(kStateFinished);
        worker->current.store(nullptr);
        worker->entry = nullptr;
        worker->argument = nullptr;
        Release(current);
        {
            Lock::ScopedLock lock(&worker->pool->mutex);
            worker->pool->idle.push_back(worker);
        }
        worker->idleEvent.Signal();
        worker->workEvent.Wait();
    }
    guard.active = false;
    worker->idleEvent.Signal();
    return 0;
}

PoolWorker* NewWorker() {
    auto* worker = new PoolWorker;
    worker->workEvent.Create();
    worker->idleEvent.Create();
    return worker;
}

// The events close with the worker.
void FreeWorker(PoolWorker* worker) {
    delete worker;
}

void StopWorker(PoolWorker* worker) {
    // A logical thread that ends the process runs the shut-down on its own
    // worker, which can neither wait for nor join itself; the process is ending.
    if (worker->record == GetCurrentRecord())
        return;
    if (!worker->gone.load()) {
        worker->workEvent.Signal();  // no entry is set, so its loop ends
        worker->idleEvent.Wait();
        worker->workEvent.Signal();
    }
    // A gone worker's thread has ended already; the join only reaps it.
    JoinNative(worker->record);
    Release(worker->record);
    worker->idleEvent.Close();
    worker->workEvent.Close();
    FreeWorker(worker);
}

// A worker whose thread did not start: its record was never made.
void DiscardWorker(PoolWorker* worker) {
    FreeWorker(worker);
}

}  // namespace

bool PoolWorker::Start(ThreadPool* owner, bool startSuspended, size_t stackSize) {
    pool = owner;
    value.store(0);
    if (!Create(WorkerLoop, this, &record, kPoolWorkerName, startSuspended, stackSize))
        return false;
    record->workerLink = this;
    return true;
}

void ThreadPool::SetValue(uint64_t newValue) {
    Lock::ScopedLock lock(&mutex);
    value = newValue;
    for (PoolWorker* worker : all)
        worker->value.store(newValue);
}

PoolWorker* ThreadPool::AcquireWorker(size_t stackSize) {
    Lock::ScopedLock lock(&mutex);
    if (openCount == 0)
        return nullptr;
    while (!idle.empty()) {
        PoolWorker* worker = idle.back();
        idle.pop_back();
        // A worker cancelled while idle can take no more work.
        if (!worker->gone.load())
            return worker;
    }
    if (limit != 0 && all.size() >= limit)
        return nullptr;
    PoolWorker* worker = NewWorker();
    if (!worker->Start(this, false, stackSize)) {
        DiscardWorker(worker);
        return nullptr;
    }
    all.push_back(worker);
    return worker;
}

bool CreateThreadPool(ThreadPool** out, uint32_t initialWorkers, uint32_t limit, uint64_t flags,
                      uint64_t value) {
    if (flags != 0)
        return false;
    auto* pool = new ThreadPool;
    Lock::InitMutex(&pool->mutex);
    pool->value = value;
    {
        Lock::ScopedLock lock(&pool->mutex);
        pool->openCount = initialWorkers;
        pool->limit = limit;
        for (uint32_t i = 0; i < initialWorkers; ++i) {
            PoolWorker* worker = NewWorker();
            if (!worker->Start(pool, false, 0)) {
                DiscardWorker(worker);
                continue;
            }
            pool->all.push_back(worker);
            pool->idle.push_back(worker);
        }
    }
    *out = pool;
    return true;
}

bool CreateProcessThreadPool() {
    Lock::ScopedLock lock(Lock::GetLazyMutex(&gProcessPoolMutex));
    if (gProcessPool.load())
        return true;
    ThreadPool* pool = nullptr;
    if (!CreateThreadPool(&pool, 1, 0, 0, 1))
        return false;
    gProcessPool.store(pool);
    return true;
}

bool DestroyThreadPool(ThreadPool* pool) {
    if (!pool)
        return true;
    std::vector<PoolWorker*> workers;
    {
        Lock::ScopedLock lock(&pool->mutex);
        pool->idle.clear();
        pool->openCount = 0;
        workers = pool->all;
    }
    for (PoolWorker* worker : workers)
        StopWorker(worker);
    pool->all.clear();
    pool->idle.clear();  // workers that finished meanwhile pushed themselves back
    Lock::DestroyMutex(&pool->mutex);
    delete pool;
    return true;
}

void internal::DestroyProcessThreadPool() {
    ThreadPool* pool = nullptr;
    {
        Lock::ScopedLock lock(Lock::GetLazyMutex(&gProcessPoolMutex));
        pool = gProcessPool.exchange(nullptr);
    }
    DestroyThreadPool(pool);
}

bool RunOnPool(ThreadPool* pool, Entry entry, void* argument, ThreadRecord** out, bool startSuspended,
               size_t stackSize) {
    if (!pool) {
        if (!gProcessPool.load() && !CreateProcessThreadPool())
            return false;
        pool = gProcessPool.load();
        if (!pool)
            return false;
    }
    PoolWorker* worker = pool->AcquireWorker(stackSize);
    if (!worker)
        return false;
    worker->idleEvent.Wait();  // the worker is between entries

    ThreadRecord* record = internal::NewLogicalRecord(entry, argument);
    record->workerLink = worker;
    worker->record->workerLink = worker;
    worker->entry = entry;
    worker->argument = argument;
    if (!startSuspended)
        record->state.store(kStateRunning);
    worker->current.store(record);
    *out = record;
    if (!startSuspended)
        worker->workEvent.Signal();
    return true;
}

bool RunOnPoolDetached(ThreadPool* pool, Entry entry, void* argument, bool startSuspended, size_t stackSize) {
    ThreadRecord* record = nullptr;
    if (!RunOnPool(pool, entry, argument, &record, startSuspended, stackSize))
        return false;
    Release(record);
    return true;
}

}  // namespace Corvanth::Thread
