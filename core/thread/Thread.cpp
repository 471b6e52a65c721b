/*
 * Runs native threads around counted records. Create makes a record with one reference for the
 * caller and one for the thread; StartRoutine puts it in the current-thread slot, runs the entry
 * and drops the thread's share, and Release frees it at 0. A registry of records lets
 * ForEachThread, and through it the hang watchdog, visit them. Records with a workerLink belong to
 * a pool worker, so Join, Resume, Cancel and GetCurrent treat them apart. Initialize must come
 * before the slot or the registry is used; Create, ForEachThread and GetCurrentRecord call it
 * themselves.
 */
#include "core/thread/Thread.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <type_traits>
#include <vector>

#include "core/base/ModuleRegistry.h"
#include "core/base/Time.h"
#include "core/thread/Lock.h"
#include "core/thread/ThreadLocalStorage.h"
#include "core/thread/internal/Records.h"
#include "core/thread/internal/ThreadModule.h"
#include "core/util/Memory.h"
#include "platform/AlternateStack.h"
#include "platform/ProcessorCount.h"

namespace Corvanth::Thread {

namespace internal {
constinit std::atomic<bool> gInitialized{false};
constinit SlotList gSlotList;
}  // namespace internal

namespace {

namespace TLS = Corvanth::ThreadLocalStorage;

struct TimerEntry {
    int64_t due;
    void* userData;
    TimerCallback callback;
};

struct Module {
    pthread_mutex_t registryMutex{};
    std::set<ThreadRecord*>* registry = nullptr;  // exists only while it holds records
    std::atomic<ThreadRecord*> main{nullptr};
    // The record of the native thread itself; on a pool worker GetCurrent goes on from it to the
    // record being run.
    TLS::Slot currentSlot;
    std::atomic<size_t> defaultStackSize{0};
    std::atomic<HangCallback> hangCallback{nullptr};
    // Raised by the caller that starts the thread and lowered only if that fails, since the
    // watchdog loop never returns; timerRunning works the same way.
    std::atomic<bool> watchdogRunning{false};
    std::atomic<bool> timerRunning{false};
    // A suspended thread blocks on `resumed` until Resume changes its state
    // under `startMutex`; a plain mutex, as a condition variable needs.
    pthread_mutex_t startMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t resumed = PTHREAD_COND_INITIALIZER;
    // Guards the timer list; the timer thread holds it while it walks the list.
    Lock::LazyMutex timerMutex;
    std::vector<TimerEntry>* timers = nullptr;
};

// Used from static initialisation and at exit: it must need no destructor.
static_assert(std::is_trivially_destructible_v<Module>);
constinit Module gModule;
// 0 = not read yet.
constinit std::atomic<uint32_t> gCpuCount{0};

int64_t Now() {
    return Time::Now();
}

// One block holds the record and, behind it, the name with its terminator: "Main" takes 5 bytes
// more than the record. A null name becomes an empty one; a failed allocation throws bad_alloc.
ThreadRecord* NewRecord(const char* name) {
    if (!name)
        name = "";
    const size_t length = strlen(name);
    void* block = Memory::Alloc(sizeof(ThreadRecord) + length + 1);
    if (!block)
        throw std::bad_alloc();
    auto* record = new (block) ThreadRecord{};
    memcpy(const_cast<char*>(record->Name()), name, length + 1);
    return record;
}

void FreeRecord(ThreadRecord* record) {
    record->~ThreadRecord();
    Memory::Free(record);
}

void Register(ThreadRecord* record) {
    Lock::ScopedLock lock(&gModule.registryMutex);
    if (!gModule.registry)
        gModule.registry = new std::set<ThreadRecord*>;
    gModule.registry->insert(record);
}

void Unregister(ThreadRecord* record) {
    Lock::ScopedLock lock(&gModule.registryMutex);
    if (!gModule.registry)
        return;
    gModule.registry->erase(record);
    if (gModule.registry->empty()) {
        delete gModule.registry;
        gModule.registry = nullptr;
    }
}

// Adds a reference unless the record is already on its way out (count 0).
bool TryAddReference(ThreadRecord* record) {
    std::atomic_ref<int32_t> count(record->refCount);
    int32_t value = count.load();
    while (value > 0) {
        // A failed exchange reloads value, so the loop tests afresh for 0 before it tries again.
        if (count.compare_exchange_weak(value, value + 1))
            return true;
    }
    return false;
}

void SleepMicroseconds(uint32_t us) {
    timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
    nanosleep(&ts, nullptr);
}

// Drops the running thread's reference when the entry is left by cancellation's
// forced unwind (which must run on, so it is never caught here).
struct ReleaseOnUnwind {
    ThreadRecord* record;
    ~ReleaseOnUnwind() {
        if (record) {
            Release(record);
            TLS::SetValue(&gModule.currentSlot, nullptr);
        }
    }
};

// The wait is a cancellation point, so Cancel ends a thread that never started;
// the lock is then let go by its unwinding.
void WaitWhileSuspended(const ThreadRecord* record) {
    if (record->state.load() != kStateSuspended)
        return;
    Lock::ScopedLock lock(&gModule.startMutex);
    while (record->state.load() == kStateSuspended)
        pthread_cond_wait(&gModule.resumed, &gModule.startMutex);
}

void* StartRoutine(void* argument) {
    auto* record = static_cast<ThreadRecord*>(argument);
    // A crash handler must still run when this thread overflows its stack.
    zn::platform::ScopedAlternateSignalStack signalStack;
    TLS::SetValue(&gModule.currentSlot, record);
    ReleaseOnUnwind guard{record};
    WaitWhileSuspended(record);
    const int32_t code = record->entry(record->userData);
    // Before the thread counts as finished: a joiner that sees it finished
    // must not find the thread still tearing down.
    signalStack.Release();
    // Stored before the state, so a reader that loads the finished state from here also sees the
    // code.
    record->exitCode = code;
    record->state.store(kStateFinished);
    // Disarms the guard; otherwise its destructor would drop the same reference again.
    guard.record = nullptr;
    // Comes before the slot is cleared: Release compares the record with the current one to tell
    // that the thread is dropping itself.
    Release(record);
    // Thread-exit destructors that ask for the current thread must not find a freed record.
    TLS::SetValue(&gModule.currentSlot, nullptr);
    return reinterpret_cast<void*>(static_cast<intptr_t>(code));
}

// Runs for each record through ForEachThread. With a heartbeat at 10 s and a timeout of 5 s it
// reports from 15 s on, and again on each pass until a heartbeat arrives or the timeout is set to
// 0.
void CheckHung(ThreadRecord* record, void* argument) {
    int64_t* now = static_cast<int64_t*>(argument);
    const int64_t timeout = record->hangTimeout.load();
    HangCallback callback = gModule.hangCallback.load();
    if (timeout != 0 && *now - record->heartbeat.load() >= timeout && callback)
        callback(record, now);
}

int32_t WatchdogEntry(void*) {
    for (;;) {
        int64_t now = Now();
        ForEachThread(CheckHung, &now);
        Sleep(250);
    }
}

int32_t TimerThreadEntry(void*) {
    for (;;) {
        int64_t wake = Now();
        {
            // Held during the callbacks; being recursive, it lets a callback call AddTimerAt,
            // while other threads that add a timer wait.
            Lock::ScopedLock lock(Lock::GetLazyMutex(&gModule.timerMutex));
            // By index: a callback may add entries, which may move the list.
            for (size_t i = 0; gModule.timers && i < gModule.timers->size(); ++i) {
                const TimerEntry entry = (*gModule.timers)[i];
                if (Now() >= entry.due) {
                    // The result is the next due time on the clock, not an interval. 0 leaves the
                    // old time in place, so the entry is due again on the next pass.
                    const int64_t next = entry.callback(entry.userData);
                    if (next != 0)
                        (*gModule.timers)[i].due = next;
                }
                if (wake < (*gModule.timers)[i].due)
                    wake = (*gModule.timers)[i].due;
            }
        }
        const int64_t difference = wake - Now();
        // Whole milliseconds from 0 to 100: a difference of 42500000 gives 42, and a negative or
        // longer one gives 100. The list is thus looked at again after a short sleep, and
        // AddTimerAt needs no signal to the thread.
        const uint32_t ms =
            (difference < 0 || difference > 100999999) ? 100 : static_cast<uint32_t>(difference) / 1000000u;
        Sleep(ms);
    }
}

}  // namespace

namespace {
// Raised once the first Initialize has finished. Until then the slot list's
// mutex is not yet the recursive one that slot creation relies on, so other
// threads wait; the initialising thread itself re-enters (through CreateSlot)
// and must not.
constinit std::atomic<bool> gReady{false};
constinit thread_local bool tInitializing = false;
}  // namespace

// The first caller does the set-up, and its thread becomes "Main"; other threads return once
// gReady is up. The slot list's mutex must be initialised before CreateSlot, and the registry's
// mutex before Register.
void Initialize() {
    if (internal::gInitialized.exchange(true)) {
        if (!tInitializing)
            gReady.wait(false, std::memory_order_acquire);
        return;
    }
    tInitializing = true;
    Lock::InitMutex(&internal::gSlotList.mutex);
    Lock::InitMutex(&gModule.registryMutex);
    TLS::CreateSlot(&gModule.currentSlot, nullptr);
    ThreadRecord* main = NewRecord("Main");
    main->state.store(kStateRunning);
    // The module's own reference, which Shutdown ends by freeing the record directly.
    main->refCount = 1;
    Register(main);
    gModule.main.store(main);
    TLS::SetValue(&gModule.currentSlot, main);
    tInitializing = false;
    gReady.store(true, std::memory_order_release);
    gReady.notify_all();
}

void Shutdown() {
    // Its workers are threads of this module, so they go first.
    internal::DestroyProcessThreadPool();
    ThreadRecord* main = gModule.main.exchange(nullptr);
    if (!main)
        return;
    if (TLS::GetValue(&gModule.currentSlot) == main)
        TLS::SetValue(&gModule.currentSlot, nullptr);
    Unregister(main);
    FreeRecord(main);
}

void RegisterModule() {
    static const char* const kUses[] = {"Corvanth::Memory"};
    Using::RegisterModule("Corvanth::Thread", Shutdown, kUses, 1);
    Using::AddModuleDependency("Corvanth::ThreadLocalStorage", "Corvanth::Thread");
    try {
        Initialize();
    } catch (...) {
        Using::ReleaseModule("Corvanth::Thread");
        throw;
    }
}

bool Create(Entry entry, void* userData, ThreadRecord** out, const char* name, bool startSuspended,
            size_t stackSize) {
    Initialize();
    ThreadRecord* record = NewRecord(name);
    record->entry = entry;
    record->userData = userData;
    record->state.store(kStateSuspended);
    // One reference for the caller and one for the thread, set before the thread exists because it
    // may finish before pthread_create returns.
    record->refCount = 2;
    Register(record);
    *out = record;
    // No lock or broadcast is needed as in Resume: no thread can be waiting on this record yet.
    if (!startSuspended)
        record->state.store(kStateRunning);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    const size_t size = stackSize ? stackSize : gModule.defaultStackSize.load();
    if (size > 0)
        pthread_attr_setstacksize(&attributes, size);
    pthread_t native;
    const int result = pthread_create(&native, &attributes, StartRoutine, record);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        // StartRoutine never ran, so neither reference is in use and the record is freed outright;
        // Release would drop just one.
        Unregister(record);
        FreeRecord(record);
        *out = nullptr;
        return false;
    }
    record->native = native;
    record->hasNative = true;
    return true;
}

// Sets up a record as Create does but starts no native thread, so there is no handle to join.
ThreadRecord* internal::NewLogicalRecord(Entry entry, void* userData) {
    Initialize();
    ThreadRecord* record = NewRecord(nullptr);
    record->entry = entry;
    record->userData = userData;
    record->state.store(kStateSuspended);
    record->refCount = 2;
    Register(record);
    return record;
}

bool CreateDetached(Entry entry, void* userData, const char* name) {
    ThreadRecord* record = nullptr;
    if (!Create(entry, userData, &record, name, false, 0))
        return false;
    // Gives up the caller's share at once. Whichever of this call and the thread's end brings the
    // count from 1 to 0 detaches the handle.
    Release(record);
    return true;
}

bool Release(ThreadRecord* record) {
    if (Lock::AtomicDecrement(&record->refCount) > 0)
        return true;
    // A native handle is given back once, by join or by detach; a record that had neither is
    // detached here so that the system can reclaim the thread.
    if (record->hasNative && !record->joined.load() && !record->detached.load()) {
        // The running thread itself may drop the last reference.
        if (GetCurrentRecord() == record)
            pthread_detach(pthread_self());
        else
            pthread_detach(record->native);
    }
    Unregister(record);
    FreeRecord(record);
    return true;
}

bool Join(ThreadRecord* record) {
    // Null or a negative state counts as finished and returns without touching the handle, which
    // is left for Release to detach.
    if (!record || record->state.load() < 0)
        return true;
    PoolWorker* worker = record->workerLink;
    if (!worker || worker->record == record)
        return JoinNative(record);
    // Waits only while the worker still has this record; otherwise the call returns at once.
    if (worker->current.load() == record) {
        worker->idleEvent.Wait();
        // Leave the idle event set for the pool and other waiters.
        worker->idleEvent.Signal();
    }
    return true;
}

bool JoinNative(ThreadRecord* record) {
    if (!record->hasNative || record->joined.load() || record->detached.load())
        return false;
    if (pthread_join(record->native, nullptr) != 0)
        return false;
    record->joined.store(true);
    return true;
}

void Detach(ThreadRecord* record) {
    if (record->hasNative && !record->joined.load() && !record->detached.exchange(true))
        pthread_detach(record->native);
}

bool IsRunning(const ThreadRecord* record) {
    return record && record->state.load() >= 0;
}

ThreadRecord* GetCurrentRecord() {
    Initialize();
    return static_cast<ThreadRecord*>(TLS::GetValue(&gModule.currentSlot));
}

ThreadRecord* GetCurrent() {
    ThreadRecord* record = GetCurrentRecord();
    // Code that runs on a pool worker gets the record the worker is running, not the worker's own.
    if (record && record->workerLink)
        return record->workerLink->current.load();
    return record;
}

const char* GetName(const ThreadRecord* record) {
    if (!record)
        record = GetCurrent();
    return record ? record->Name() : "";
}

bool IsMainThread() {
    ThreadRecord* current = GetCurrentRecord();
    return current && current == gModule.main.load();
}

pthread_t GetNativeHandle(const ThreadRecord* record) {
    return record && record->hasNative ? record->native : pthread_t{};
}

bool Resume(ThreadRecord* record) {
    PoolWorker* worker = record->workerLink;
    if (worker) {
        int32_t suspended = kStateSuspended;
        if (worker->current.load() == record &&
            record->state.compare_exchange_strong(suspended, kStateRunning))
            worker->workEvent.Signal();
        return true;
    }
    {
        // Under the lock, a thread cannot check the old state and then start its wait after the
        // broadcast has passed. The broadcast goes to all, as suspended threads share one
        // condition and each checks its own state.
        Lock::ScopedLock lock(&gModule.startMutex);
        record->state.store(kStateRunning);
    }
    pthread_cond_broadcast(&gModule.resumed);
    return true;
}

bool Cancel(ThreadRecord* record) {
    ThreadRecord* target = record;
    // A pool record has no thread of its own, so the worker it is linked to is the one cancelled.
    if (record->workerLink && record->workerLink->record != record)
        target = record->workerLink->record;
    target->state.store(kStateFinished);
    // A joined thread's handle is no longer valid.
    if (!target->hasNative || target->joined.load())
        return false;
    return pthread_cancel(target->native) == 0;
}

void SetDefaultStackSize(size_t bytes) {
    gModule.defaultStackSize.store(bytes);
}

bool Sleep(uint32_t ms) {
    // Microseconds must fit 32 bits, so long sleeps go in steps of 4000000 ms: 9000000 ms is two
    // steps and a rest of 1000000 ms. The rest is at most 3999999 ms, or 3999999000 us.
    while (ms > 3999999) {
        SleepMicroseconds(4000000000u);
        ms -= 4000000;
    }
    SleepMicroseconds(ms * 1000u);
    return true;
}

uint32_t GetPhysicalCpuCount() {
    uint32_t count = gCpuCount.load();
    if (count != 0)
        return count;
    count = zn::platform::PhysicalCoreCount();
    // If this count is 0 too, 0 is stored and the next call tries again.
    if (count == 0)
        count = zn::platform::OnlineProcessorCount();
    gCpuCount.store(count);
    return count;
}

void ForEachThread(void (*callback)(ThreadRecord* record, void* userData), void* userData) {
    Initialize();
    std::vector<ThreadRecord*> records;
    {
        Lock::ScopedLock lock(&gModule.registryMutex);
        if (gModule.registry) {
            records.reserve(gModule.registry->size());
            for (ThreadRecord* record : *gModule.registry) {
                // Held for the call: the thread may end and drop its references meanwhile.
                if (TryAddReference(record))
                    records.push_back(record);
            }
        }
    }
    // The registry lock is free here, so a slow callback does not hold up other threads, and
    // dropping a last reference may change the registry.
    for (ThreadRecord* record : records) {
        callback(record, userData);
        Release(record);
    }
}

void Heartbeat(ThreadRecord* record) {
    if (!record)
        record = GetCurrent();
    if (record)
        record->heartbeat.store(Now());
}

// A timeout of 0 turns the check off for this record, but a running watchdog goes on.
void SetHangTimeout(ThreadRecord* record, int64_t timeout) {
    record->hangTimeout.store(timeout);
    if (timeout != 0) {
        record->heartbeat.store(Now());
        StartHangWatchdog();
    }
}

void SetHangCallback(HangCallback callback) {
    gModule.hangCallback.store(callback);
}

void StartHangWatchdog() {
    if (gModule.watchdogRunning.exchange(true))
        return;
    if (!CreateDetached(WatchdogEntry, nullptr, nullptr))
        gModule.watchdogRunning.store(false);
}

// Only stores the entry: the timer thread is started by AddTimer.
void AddTimerAt(TimerCallback callback, void* userData, int64_t dueTime) {
    Lock::ScopedLock lock(Lock::GetLazyMutex(&gModule.timerMutex));
    if (!gModule.timers)
        gModule.timers = new std::vector<TimerEntry>;
    gModule.timers->push_back(TimerEntry{dueTime, userData, callback});
}

void AddTimer(TimerCallback callback, void* userData) {
    // Due at once, so the callback runs when the timer thread next reaches the entry.
    AddTimerAt(callback, userData, Now());
    if (gModule.timerRunning.exchange(true))
        return;
    if (!CreateDetached(TimerThreadEntry, nullptr, nullptr))
        gModule.timerRunning.store(false);
}

}  // namespace Corvanth::Thread
