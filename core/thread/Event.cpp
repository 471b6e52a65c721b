#include "core/thread/Event.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "core/base/Time.h"
#include "core/thread/Lock.h"
#include "core/thread/internal/Deadline.h"

#if defined(ZN_SANITIZER_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

namespace Corvanth::Lock {
namespace {

constexpr size_t kNameSize = 1024;

// The C library keeps a table of open named semaphores behind a lock of its own
// that the thread sanitizer cannot see; opening and closing under a lock of ours
// orders those table changes visibly (and costs nothing next to the system calls).
constinit LazyMutex gOpenCloseMutex;

sem_t* OpenSemaphore(const char* name, int flags, mode_t mode, unsigned value) {
    ScopedLock lock(GetLazyMutex(&gOpenCloseMutex));
    return sem_open(name, flags, mode, value);
}

int CloseSemaphore(sem_t* handle) {
    ScopedLock lock(GetLazyMutex(&gOpenCloseMutex));
    return sem_close(handle);
}

// Steps shared by events and semaphores: a fresh number while the name exists.
// Returns true when the semaphore was made.
bool OpenUnique(NamedSemaphore* record, const char* format) {
    char name[kNameSize];
    for (;;) {
        record->nameNumber = static_cast<uint32_t>(Time::NanosecondsSinceBoot());
        snprintf(name, sizeof name, format, record->nameNumber);
        record->handle = OpenSemaphore(name, O_CREAT | O_EXCL, 0600, 0);
        if (record->handle != SEM_FAILED)
            return true;
        if (errno != EEXIST)
            return false;
    }
}

void UnlinkName(const NamedSemaphore* record, const char* format) {
    char name[kNameSize];
    snprintf(name, sizeof name, format, record->nameNumber);
    sem_unlink(name);
}

// The failure handle is a null pointer here, which the semaphore calls would
// dereference: answer EINVAL as a failed semaphore should.
bool Failed(sem_t* handle) {
    if (handle != SEM_FAILED)
        return false;
    errno = EINVAL;
    return true;
}

int WaitRetrying(sem_t* handle) {
    if (Failed(handle))
        return -1;
    for (;;) {
        if (sem_wait(handle) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// One blocking wait for a post until `deadline`; 0 when a post was taken.
int WaitUntil(sem_t* handle, const timespec& deadline) {
    const int result = sem_clockwait(handle, CLOCK_MONOTONIC, &deadline);
#if defined(ZN_SANITIZER_THREAD)
    // The sanitizer sees sem_post but not this wait: tell it that the post was taken.
    if (result == 0)
        __tsan_acquire(handle);
#endif
    return result;
}

}  // namespace

void CreateNamedSemaphore(NamedSemaphore* record, const char* format) {
    if (OpenUnique(record, format))
        UnlinkName(record, format);
}

NamedSemaphore* WaitSemaphore(uint32_t timeoutMs, NamedSemaphore* record) {
    if (Failed(record->handle))
        return nullptr;
    if (timeoutMs == 0)
        return sem_trywait(record->handle) == 0 ? record : nullptr;
    // An interrupted wait goes on towards the same deadline.
    const timespec deadline = internal::MonotonicDeadline(timeoutMs);
    for (;;) {
        if (WaitUntil(record->handle, deadline) == 0)
            return record;
        if (errno != EINTR)
            return nullptr;
    }
}

Event::~Event() {
    Close();
}

void Event::Create() {
    CreateNamedSemaphore(this, kEventNameFormat);
}

int Event::Signal() {
    if (Failed(handle))
        return -1;
    sem_trywait(handle);
    return sem_post(handle);
}

void Event::Wait() {
    WaitRetrying(handle);
}

int Event::Close() {
    if (Failed(handle))
        return -1;
    // The handle is gone once closed: a second close must not touch it again.
    sem_t* closing = handle;
    handle = SEM_FAILED;
    return CloseSemaphore(closing);
}

void Semaphore::Create() {
    OpenUnique(this, kSemaphoreNameFormat);
}

sem_t* Semaphore::Open(const char* name) {
    handle = OpenSemaphore(name, 0, 0, 0);
    return handle;
}

int Semaphore::Post() {
    if (Failed(handle))
        return -1;
    return sem_post(handle);
}

int Semaphore::Wait() {
    return WaitRetrying(handle);
}

void Semaphore::Destroy() {
    // Without a handle the name was never ours to remove.
    if (Failed(handle))
        return;
    CloseSemaphore(handle);
    handle = SEM_FAILED;
    UnlinkName(this, kSemaphoreNameFormat);
}

}  // namespace Corvanth::Lock
