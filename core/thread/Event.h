// Events and semaphores over POSIX named semaphores.
//
// Every semaphore gets a unique name "/com.corvanth.<kind>-%08x" whose number is
// the low 32 bits of the monotonic nanosecond clock, made with O_CREAT | O_EXCL,
// mode 0600 and count 0. An `Event` (auto-reset, at most one pending post from a
// signaller) unlinks its name right after opening, so nothing is left behind even
// when the process dies; a `Semaphore` keeps its name until `Destroy`. The record
// owns its handle; a failed creation leaves the failure handle, on which later
// posts and waits fail with POSIX errors. Signal, post and wait may be called
// from any thread; Create, Close and Destroy by the record's owner.
#pragma once

#include <semaphore.h>

#include <cstdint>

namespace Corvanth::Lock {

// The record shared by events and semaphores.
struct NamedSemaphore {
    sem_t* handle = SEM_FAILED;
    uint32_t nameNumber = 0;
};

// Makes a uniquely named semaphore (count 0) from `format` (one %08x for the
// number) and unlinks its name at once. A name that exists takes a new clock
// reading; any other failure leaves the failure handle and unlinks nothing.
void CreateNamedSemaphore(NamedSemaphore* record, const char* format);

// Timed wait: 0 ms tries once; otherwise blocks until a post is taken or the
// monotonic clock (that of the millisecond tick) has advanced by `timeoutMs`,
// never returning null earlier. Interruptions do not end it. Returns the record
// on success, else null.
NamedSemaphore* WaitSemaphore(uint32_t timeoutMs, NamedSemaphore* record);

// The cross-thread wake-up of the system: a signal wakes at most one waiter.
struct Event : NamedSemaphore {
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event();

    void Create();
    // Consumes a pending post if there is one, then posts.
    int Signal();
    // Waits for a post, retrying when interrupted.
    void Wait();
    // Closes the handle; closing again (or a failed event) returns -1.
    int Close();
};

// A counting semaphore whose name stays in the system until Destroy.
struct Semaphore : NamedSemaphore {
    void Create();
    // Opens an existing named semaphore for reading and writing; stores and
    // returns the handle (the failure handle when the name does not exist).
    sem_t* Open(const char* name);
    int Post();
    // Waits, retrying when interrupted; any other failure returns -1.
    int Wait();
    // Closes the handle and unlinks the name made from the stored number.
    void Destroy();
};

inline constexpr const char kEventNameFormat[] = "/com.corvanth.event-%08x";
inline constexpr const char kSemaphoreNameFormat[] = "/com.corvanth.sem-%08x";

}  // namespace Corvanth::Lock
