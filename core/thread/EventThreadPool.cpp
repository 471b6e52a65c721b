/*
 * Runs functions on long-lived threads that sleep on an event between calls, and lends those
 * threads out from a bounded pool. Run stores a function and signals the work event; the thread
 * loop calls it, clears it and signals the done event. Returned threads wait on a stack for the
 * next Acquire, which starts new ones only when the stack runs out.
 */
#include "core/thread/EventThreadPool.h"

#include <algorithm>

#include "core/thread/Lock.h"

namespace Corvanth::Thread {

namespace {

#if defined(ZN_SANITIZER_ADDRESS) || defined(ZN_SANITIZER_THREAD)
constexpr size_t kEventThreadStack = 1024 * 1024;  // sanitizer frames are much larger
#else
constexpr size_t kEventThreadStack = 256 * 1024;
#endif

int32_t EventThreadLoop(void* argument) {
    auto* thread = static_cast<EventThread*>(argument);
    for (;;) {
        thread->work.Wait();
        // A wake-up with no function set is the order to exit, which is how StopEventThread ends
        // the loop.
        const EventFunction function = thread->function.load(std::memory_order_acquire);
        if (!function)
            return 0;
        function(thread->argument);
        // The argument goes first: once the function is clear, Run may set a new one.
        thread->argument = nullptr;
        thread->function.store(nullptr, std::memory_order_release);
        thread->done.Signal();
    }
}

EventThread* StartEventThread() {
    auto* thread = new EventThread;
    thread->work.Create();
    thread->done.Create();
    if (!Create(EventThreadLoop, thread, &thread->thread, nullptr, false, kEventThreadStack)) {
        delete thread;
        return nullptr;
    }
    return thread;
}

// Expects an idle thread, since storing null over a function not yet picked up would drop that
// call. The join comes before the events are closed and the record deleted, because the loop uses
// both until it returns.
void StopEventThread(EventThread* thread) {
    thread->function.store(nullptr);
    thread->work.Signal();
    Join(thread->thread);
    Release(thread->thread);
    thread->done.Close();
    thread->work.Close();
    delete thread;
}

}  // namespace

bool EventThread::Run(EventFunction newFunction, void* newArgument) {
    EventFunction expected = nullptr;
    // The exchange claims the thread, so the argument of a call still in progress is never
    // overwritten. The argument is then written before the signal that lets the loop read it.
    if (!function.compare_exchange_strong(expected, newFunction, std::memory_order_acq_rel))
        return false;
    argument = newArgument;
    work.Signal();
    return true;
}

void EventThread::WaitDone() {
    done.Wait();
}

bool EventThread::WaitDoneTimed(uint32_t ms) {
    return Lock::WaitSemaphore(ms, &done) != nullptr;
}

void EventThreadPool::Init() {
    Lock::InitMutex(&mutex);
    idle = nullptr;
    idleCount = 0;
    idleCapacity = 0;
    inUse = 0;
    limit.store(GetPhysicalCpuCount());
}

void EventThreadPool::Destroy() {
    for (uint32_t i = 0; i < idleCount; ++i)
        StopEventThread(idle[i]);
    delete[] idle;
    idle = nullptr;
    idleCount = 0;
    idleCapacity = 0;
    Lock::DestroyMutex(&mutex);
}

uint32_t EventThreadPool::Acquire(uint32_t count, EventThread** out) {
    if (count == 0)
        return 0;
    Lock::ScopedLock lock(&mutex);
    const uint32_t allowed = limit.load();
    // The limit may have been lowered below what is in use.
    const uint32_t wanted = allowed > inUse ? std::min(count, allowed - inUse) : 0;
    uint32_t given = 0;
    while (given < wanted && idleCount > 0)
        out[given++] = idle[--idleCount];
    while (given < wanted) {
        EventThread* thread = StartEventThread();
        if (!thread)
            break;
        out[given++] = thread;
    }
    inUse += given;
    return given;
}

void EventThreadPool::Return(uint32_t count, EventThread* const* threads) {
    Lock::ScopedLock lock(&mutex);
    if (idleCount + count > idleCapacity) {
        // Doubling keeps regrowth rare: a full stack of 4 that takes 1 more grows to 8.
        const uint32_t capacity = std::max(idleCount + count, idleCapacity * 2);
        auto** grown = new EventThread*[capacity];
        std::copy(idle, idle + idleCount, grown);
        delete[] idle;
        idle = grown;
        idleCapacity = capacity;
    }
    for (uint32_t i = 0; i < count; ++i)
        idle[idleCount++] = threads[i];
    inUse -= std::min(count, inUse);
}

}  // namespace Corvanth::Thread
