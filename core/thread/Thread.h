// Threads of the core: creation, naming, joining and release through counted
// thread records kept in a process-wide registry.
//
// A record is shared by its creator and its running thread (count 2 at
// creation): the handle returned by Create holds the creator's reference, the
// running thread drops its own when its entry returns, and whoever drops the last
// one frees the record (detaching the native thread unless it was joined). The
// first record, "Main", belongs to the thread that initialised the module. The
// module also offers a millisecond sleep, the count of physical processors, an
// optional hang watchdog and an optional timer thread.
//
// Every function may be called from any thread, except Initialize, which
// assumes that no other thread exists yet (it runs during static
// initialisation, or lazily from Create, GetCurrent, GetCurrentRecord,
// ForEachThread and the slot creation of thread-local storage).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/thread/Event.h"

namespace Corvanth::Thread {

struct PoolWorker;
struct ThreadPool;

// What a thread runs; its result is the thread's exit code.
using Entry = int32_t (*)(void* userData);

inline constexpr int32_t kStateSuspended = 0;
inline constexpr int32_t kStateRunning = 1;
inline constexpr int32_t kStateFinished = -1;

struct ThreadRecord {
    pthread_t native;
    bool hasNative;
    void* userData;
    Entry entry;
    // 0 created suspended, 1 may run / running, -1 finished or cancelled.
    std::atomic<int32_t> state;
    int32_t refCount;  // changed only atomically
    // The entry's result; valid once the state is -1.
    int32_t exitCode;
    // Set on a logical thread run by a pool worker and on the worker's own record.
    PoolWorker* workerLink;
    std::atomic<int64_t> heartbeat;    // core time of the last sign of life
    std::atomic<int64_t> hangTimeout;  // core time units; 0 = not watched
    // A joined or detached native thread is not detached again by the last Release.
    std::atomic<bool> joined;
    std::atomic<bool> detached;

    // The name, stored inline behind the record ("" when none was given).
    const char* Name() const { return reinterpret_cast<const char*>(this + 1); }
};

// A reusable worker of a thread pool (core/thread/ThreadPool.h); thread records
// reach it through their worker link. The submitter sets entry and argument
// while the worker waits for its work event; the worker clears them before it
// signals its idle event, so the two events hand them over.
struct PoolWorker {
    ThreadRecord* record = nullptr;               // the worker's own record
    std::atomic<ThreadRecord*> current{nullptr};  // the logical thread it runs; null while idle
    Lock::Event workEvent;
    Lock::Event idleEvent;
    ThreadPool* pool = nullptr;
    Entry entry = nullptr;  // the current logical thread's entry; null while idle
    void* argument = nullptr;
    // A copy of the pool value; ThreadPool::SetValue writes it while the worker runs.
    std::atomic<uint64_t> value{0};
    // Set while a cancellation unwinds the worker's thread: it runs nothing more.
    std::atomic<bool> gone{false};

    // Creates the worker's thread (its events must exist), linked to `pool` and
    // running the worker loop (core/thread/ThreadPool.cpp). False when the
    // thread cannot be made; the caller then discards the worker.
    bool Start(ThreadPool* pool, bool startSuspended, size_t stackSize);
};

// Makes, registers and starts a thread running entry(userData). `*out` receives
// the record (the creator's reference) or null on failure. A null name gives "".
// With `startSuspended` the entry waits for Resume. Stack size 0 = the default.
bool Create(Entry entry, void* userData, ThreadRecord** out, const char* name, bool startSuspended,
            size_t stackSize);
// Create, running, default stack, and the creator's reference dropped at once.
bool CreateDetached(Entry entry, void* userData, const char* name);

// Waits until the thread has finished. Null or finished: true at once.
bool Join(ThreadRecord* record);
// Drops one reference; the last one frees the record. Returns true.
bool Release(ThreadRecord* record);
// Not null and not finished.
bool IsRunning(const ThreadRecord* record);

// The calling thread's record, or null on a thread this module did not make; on
// a pool worker, the logical thread it runs (null while idle).
ThreadRecord* GetCurrent();
// The calling thread's own record, never mapped through a worker link.
ThreadRecord* GetCurrentRecord();
// The record's name (null = the current thread); "" when there is no record.
const char* GetName(const ThreadRecord* record = nullptr);
bool IsMainThread();
// The native handle; 0 for a null record.
pthread_t GetNativeHandle(const ThreadRecord* record);

// Lets a suspended thread start; it is woken at once. Returns true.
bool Resume(ThreadRecord* record);
// Marks the thread finished and cancels its native thread; true when the
// cancellation request succeeded.
bool Cancel(ThreadRecord* record);
void Detach(ThreadRecord* record);
bool JoinNative(ThreadRecord* record);

// Stack size used when Create is given 0 (0 = the system default).
void SetDefaultStackSize(size_t bytes);
// Sleeps `ms` milliseconds. Returns true.
bool Sleep(uint32_t ms);
// Physical processor cores; 0 when unknown (asked again next time).
uint32_t GetPhysicalCpuCount();

// Calls `callback` for every registered record. The registry is copied under
// its mutex and the callback runs without it; each record is kept alive for
// the duration of its call.
void ForEachThread(void (*callback)(ThreadRecord* record, void* userData), void* userData);

// Hang watchdog: every 250 ms, a record whose hang timeout is non-zero and whose
// heartbeat is at least that old is reported to the hang callback, on every pass
// until its heartbeat moves.
using HangCallback = void (*)(ThreadRecord* record, int64_t* now);
void Heartbeat(ThreadRecord* record = nullptr);
// A non-zero timeout also sets the heartbeat to now and starts the watchdog.
void SetHangTimeout(ThreadRecord* record, int64_t timeout);
void SetHangCallback(HangCallback callback);
void StartHangWatchdog();

// Timer thread: each pass calls every entry that is due; a callback's non-zero
// result becomes its next due time (core time), 0 keeps the current one. The
// thread then sleeps until the latest due time of all entries, at most 100 ms.
using TimerCallback = int64_t (*)(void* userData);
// Adds an entry due now and starts the timer thread once.
void AddTimer(TimerCallback callback, void* userData);
// Adds an entry due at `dueTime`; only a started timer thread runs it.
void AddTimerAt(TimerCallback callback, void* userData, int64_t dueTime);

// Sets up the module and makes the "Main" record for the calling thread.
void Initialize();
// The module's exit: destroys the process-wide thread pool if one was made,
// then removes and frees the "Main" record.
void Shutdown();
// Registers "Corvanth::Thread" (using "Corvanth::Memory"), declares that
// "Corvanth::ThreadLocalStorage" uses it, and initialises the module.
void RegisterModule();

}  // namespace Corvanth::Thread
