// A kernel readiness queue for descriptors (epoll on Linux): register
// descriptors for read readiness (and, on request, write readiness) and wait,
// with a timeout, for one of them to become ready. It stands in for the BSD
// kernel event queue that the named pipe server was designed around; the
// launcher's reaper waits on one for the pidfds of the children it reaps.
//
// The queue owns its own kernel descriptor (closed by the destructor) but not
// the descriptors registered in it. One thread at a time waits on a queue;
// descriptors may be added, changed and removed from any thread, also while it
// waits. Failures answer the errno value (platform/README.md, "Errors").
#pragma once

namespace zn::platform {

class EventQueue {
  public:
    // What a wait found. A hang-up or an error on the descriptor counts as
    // both readable and writable, so that the caller's next read or write on
    // it says what happened.
    struct Ready {
        int fd = -1;  // -1: nothing became ready
        bool readable = false;
        bool writable = false;
    };

    EventQueue();
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // 0 when the kernel queue was made, else the errno value of the failure.
    int CreationError() const { return creationError_; }

    // Registers `fd` for read readiness; 0 or an errno value.
    int AddReadable(int fd);
    // For a descriptor registered with AddReadable: reports its write
    // readiness too (`watch`), or no longer; it stays registered for read
    // readiness either way. 0 or an errno value.
    int WatchWritable(int fd, bool watch);
    // Unregisters `fd`; 0 or an errno value.
    int Remove(int fd);

    // Waits up to `timeoutMs` (-1 = without limit) for one ready descriptor:
    // `*ready` says which and for what, with `fd` -1 when none became ready (a
    // wait cut short by a signal counts as such). 0 or the errno value of a
    // failed wait.
    int WaitOne(int timeoutMs, Ready* ready);
    // The same for callers that watch read readiness only: `*fd` is the ready
    // descriptor or -1.
    int WaitOne(int timeoutMs, int* fd);

  private:
    int fd_ = -1;
    int creationError_ = 0;
};

}  // namespace zn::platform
