// Record functions of the thread module that the thread pool shares; for
// core/thread only. Thread.cpp defines NewLogicalRecord, ThreadPool.cpp
// defines DestroyProcessThreadPool.
#pragma once

#include "core/thread/Thread.h"

namespace Corvanth::Thread::internal {

// A registered record without a native thread, made as Create makes its
// records: no name, the entry and user data set, state 0 and two references
// (the caller's and the pool worker's). The caller links it to its worker.
ThreadRecord* NewLogicalRecord(Entry entry, void* userData);

// The thread module's exit step: destroys the process-wide thread pool when
// one was made. Safe to call more than once.
void DestroyProcessThreadPool();

}  // namespace Corvanth::Thread::internal
