#include "core/thread/Lock.h"

#include "core/base/Time.h"
#include "core/thread/internal/Clock.h"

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
    if (done.load(std::memory_order_acquire))
        return;
    if (arrivals.fetch_add(1, std::memory_order_acq_rel) == 0) {
        function(argument);
        done.store(true, std::memory_order_release);
        return;
    }
    while (!done.load(std::memory_order_acquire))
        internal::SleepOneMillisecond();
}

void InitLazy(void* mutex) {
    InitMutex(static_cast<pthread_mutex_t*>(mutex));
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
    const uint32_t start = Time::MillisecondsSinceBoot();
    for (;;) {
        if (TryLockMutex(mutex))
            return mutex;
        if (Time::MillisecondsSinceBoot() - start >= timeoutMs)
            return nullptr;
        internal::SleepOneMillisecond();
    }
}

pthread_mutex_t* GetLazyMutex(LazyMutex* lazy) {
    RunOnce(lazy->done, lazy->arrivals, InitLazy, &lazy->mutex);
    return &lazy->mutex;
}

void CallOnce(OnceRecord* once, void (*function)(void*), void* argument) {
    RunOnce(once->done, once->arrivals, function, argument);
}

int32_t AtomicIncrement(int32_t* counter) {
    return std::atomic_ref<int32_t>(*counter).fetch_add(1) + 1;
}

int32_t AtomicDecrement(int32_t* counter) {
    return std::atomic_ref<int32_t>(*counter).fetch_sub(1) - 1;
}

}  // namespace Corvanth::Lock
