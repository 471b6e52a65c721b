/*
 * Forwards to the pthread mutex calls and runs one-time set-up through one shared protocol,
 * RunOnce. InitMutex uses it for the recursive attribute and GetLazyMutex for the mutex itself, so
 * the first GetLazyMutex can run one set-up inside another; each has its own record, so neither
 * waits for the other. Timed locking works with a deadline on the monotonic clock, so changes to
 * the wall clock do not stretch it.
 */
#include "core/thread/Lock.h"

#include <ctime>

#include "core/thread/internal/Deadline.h"

#if defined(ZN_SANITIZER_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

namespace Corvanth::Lock {
namespace {

constinit OnceRecord gAttributeOnce;
constinit pthread_mutexattr_t gRecursiveAttribute{};

void MakeRecursiveAttribute(void*) {
    pthread_mutexattr_init(&gRecursiveAttribute);
    pthread_mutexattr_settype(&gRecursiveAttribute, PTHREAD_MUTEX_RECURSIVE);
}

// The protocol shared by CallOnce and GetLazyMutex.
void RunOnce(std::atomic<bool>& done, std::atomic<int32_t>& arrivals, void (*function)(void*),
             void* argument) {
    // Pairs with the release store below: whoever sees true also sees all that the function wrote.
    if (done.load(std::memory_order_acquire))
        return;
    // Only the first arrival reads 0 and runs the function. The function must not come back here
    // with the same record, as it would wait for a flag that is set only after its own return.
    if (arrivals.fetch_add(1, std::memory_order_acq_rel) == 0) {
        function(argument);
        done.store(true, std::memory_order_release);
        done.notify_all();
        return;
    }
    while (!done.load(std::memory_order_acquire))
        done.wait(false, std::memory_order_acquire);
}

void InitLazy(void* mutex) {
    InitMutex(static_cast<pthread_mutex_t*>(mutex));
}

// One blocking attempt to lock until `deadline`; 0 when locked.
int LockUntil(pthread_mutex_t* mutex, const timespec& deadline) {
#if defined(ZN_SANITIZER_THREAD)
    // The sanitizer sees every other lock call but not this one: announce it
    // as a try-lock, which may fail.
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
    const int result = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#if defined(ZN_SANITIZER_THREAD)
    __tsan_mutex_post_lock(
        mutex, result == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
#endif
    return result;
}

}  // namespace

int InitMutex(pthread_mutex_t* mutex) {
    CallOnce(&gAttributeOnce, MakeRecursiveAttribute, nullptr);
    return pthread_mutex_init(mutex, &gRecursiveAttribute);
}

int DestroyMutex(pthread_mutex_t* mutex) {
    return pthread_mutex_destroy(mutex);
}

int LockMutex(pthread_mutex_t* mutex) {
    return pthread_mutex_lock(mutex);
}

int UnlockMutex(pthread_mutex_t* mutex) {
    return pthread_mutex_unlock(mutex);
}

pthread_mutex_t* TryLockMutex(pthread_mutex_t* mutex) {
    return pthread_mutex_trylock(mutex) == 0 ? mutex : nullptr;
}

pthread_mutex_t* TryLockMutex(uint32_t timeoutMs, pthread_mutex_t* mutex) {
    if (timeoutMs == 0)
        return TryLockMutex(mutex);
    // A timeout and any other error both come back as null.
    return LockUntil(mutex, internal::MonotonicDeadline(timeoutMs)) == 0 ? mutex : nullptr;
}

pthread_mutex_t* GetLazyMutex(LazyMutex* lazy) {
    RunOnce(lazy->done, lazy->arrivals, InitLazy, &lazy->mutex);
    return &lazy->mutex;
}

void CallOnce(OnceRecord* once, void (*function)(void*), void* argument) {
    RunOnce(once->done, once->arrivals, function, argument);
}

int32_t AtomicIncrement(int32_t* counter) {
    // fetch_add gives the old value: a counter at 4 becomes 5, and 5 is returned.
    return std::atomic_ref<int32_t>(*counter).fetch_add(1) + 1;
}

int32_t AtomicDecrement(int32_t* counter) {
    return std::atomic_ref<int32_t>(*counter).fetch_sub(1) - 1;
}

}  // namespace Corvanth::Lock
