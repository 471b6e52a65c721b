// Mutexes, once-only set-up and atomic counters of the core library.
//
// Every core mutex is recursive: it is initialised with one process-wide
// recursive attribute that is made once, so a thread may lock a mutex it already
// holds and must unlock it as often as it locked it. A mutex belongs to whoever
// embeds it; the functions here never allocate. Static records (`OnceRecord`,
// `LazyMutex`) are zero at load, constant-initialised and trivially
// destructible, so code running during static initialisation or at exit finds
// them valid. Every function may be called from any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace Corvanth::Lock {

// A once-only record: zero at load; goes from not done to done and never back.
struct OnceRecord {
    std::atomic<bool> done{false};
    std::atomic<int32_t> arrivals{0};
};

// A static mutex made usable on its first use (see GetLazyMutex).
struct LazyMutex {
    std::atomic<bool> done{false};
    std::atomic<int32_t> arrivals{0};
    pthread_mutex_t mutex{};
};

static_assert(std::is_trivially_destructible_v<OnceRecord> && std::is_trivially_destructible_v<LazyMutex>);

// Initialises `mutex` as recursive with the shared attribute. Returns the POSIX result.
int InitMutex(pthread_mutex_t* mutex);
int DestroyMutex(pthread_mutex_t* mutex);
int LockMutex(pthread_mutex_t* mutex);
int UnlockMutex(pthread_mutex_t* mutex);

// One attempt to lock without waiting: the mutex when locked, else null.
pthread_mutex_t* TryLockMutex(pthread_mutex_t* mutex);
// Timed form: 0 ms is one attempt; otherwise blocks until the mutex is locked
// (returns it) or the monotonic clock (that of the millisecond tick) has
// advanced by `timeoutMs` (null, never earlier).
pthread_mutex_t* TryLockMutex(uint32_t timeoutMs, pthread_mutex_t* mutex);

// Returns the record's mutex, initialising it (recursive) on the first call.
pthread_mutex_t* GetLazyMutex(LazyMutex* lazy);

// Runs `function(argument)` exactly once per record. The first caller runs it;
// every other caller blocks until it has finished.
void CallOnce(OnceRecord* once, void (*function)(void*), void* argument);

// Atomic add / subtract of 1; both return the value after the change.
int32_t AtomicIncrement(int32_t* counter);
int32_t AtomicDecrement(int32_t* counter);

// A recursive mutex owned by the object that embeds it.
class RMutex {
  public:
    RMutex() { InitMutex(&mutex_); }
    ~RMutex() { DestroyMutex(&mutex_); }
    RMutex(const RMutex&) = delete;
    RMutex& operator=(const RMutex&) = delete;

    pthread_mutex_t* Native() { return &mutex_; }
    void Lock() { LockMutex(&mutex_); }
    void Unlock() { UnlockMutex(&mutex_); }

  private:
    pthread_mutex_t mutex_;
};

// Holds a mutex for the lifetime of the object.
class ScopedLock {
  public:
    explicit ScopedLock(pthread_mutex_t* mutex) : mutex_(mutex) { LockMutex(mutex_); }
    explicit ScopedLock(RMutex& mutex) : ScopedLock(mutex.Native()) {}
    ~ScopedLock() { UnlockMutex(mutex_); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    pthread_mutex_t* mutex_;
};

}  // namespace Corvanth::Lock
