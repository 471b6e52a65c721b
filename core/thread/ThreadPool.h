// A pool of reusable worker threads ("Corvanth Thread Pool Worker") that run
// logical threads: thread records without a native thread of their own, which
// Join, Resume, Cancel and GetCurrent (core/thread/Thread.h) treat through
// their worker link.
//
// A worker runs one logical thread at a time and goes back onto the pool's
// idle list (a stack: the worker idled last is handed out first) after each.
// The pool owns its workers and frees them in DestroyThreadPool, which waits
// for each worker to finish what it runs. A handle from RunOnPool holds the
// caller's reference to the logical thread record; the worker drops its own
// when the entry returns. A process-wide pool (1 worker to start with, no
// limit) is made by the first RunOnPool without a pool and destroyed by the
// thread module's shut-down.
//
// Every function may be called from any thread; DestroyThreadPool only once
// per pool, by its owner, when nobody submits to it any more.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/thread/Thread.h"

namespace Corvanth::Thread {

inline constexpr const char kPoolWorkerName[] = "Corvanth Thread Pool Worker";

struct ThreadPool {
    // Workers made at creation; 0 = not open (shut down, or made with none):
    // no worker is handed out.
    uint32_t openCount = 0;
    uint32_t limit = 0;       // most workers at once; 0 = unlimited
    pthread_mutex_t mutex{};  // recursive; guards both lists and the value
    std::vector<PoolWorker*> idle;
    std::vector<PoolWorker*> all;
    uint64_t value = 0;  // given at creation; nothing reads it

    // Sets the pool value and the copy in every worker, idle or busy.
    void SetValue(uint64_t newValue);
    // Under the mutex: the idle worker on top of the stack, else a new worker
    // (with `stackSize`, 0 = default) while the limit allows, else null; null
    // as well when the pool is not open or the new worker's thread does not
    // start. A new worker goes onto the list of all workers only.
    PoolWorker* AcquireWorker(size_t stackSize);
};

// Makes a pool with `initialWorkers` started workers and the given limit
// (0 = unlimited). Non-zero `flags` are refused: false, nothing made. Callers
// pass the pool value 1.
bool CreateThreadPool(ThreadPool** out, uint32_t initialWorkers, uint32_t limit, uint64_t flags,
                      uint64_t value);
// The process-wide pool: 1 initial worker, no limit. False when it cannot be made.
bool CreateProcessThreadPool();
// Stops every worker (waiting for what it runs) and frees the pool. Null does
// nothing. Returns true.
bool DestroyThreadPool(ThreadPool* pool);

// Runs entry(argument) as a logical thread on a worker of `pool` (null = the
// process-wide pool, made on first use). `*out` receives the record (the
// caller's reference). With `startSuspended` it waits for Resume. False when no
// worker is free and none may be made.
bool RunOnPool(ThreadPool* pool, Entry entry, void* argument, ThreadRecord** out, bool startSuspended,
               size_t stackSize);
// RunOnPool, with the caller's reference dropped at once.
bool RunOnPoolDetached(ThreadPool* pool, Entry entry, void* argument, bool startSuspended, size_t stackSize);

}  // namespace Corvanth::Thread
