// A kernel readiness queue for descriptors (epoll on Linux): register
// descriptors for read readiness and wait, with a timeout, for one of them to
// become readable. It stands in for the BSD kernel event queue that the named
// pipe server was designed around.
//
// The queue owns its own kernel descriptor (closed by the destructor) but not
// the descriptors registered in it. One thread uses a queue at a time.
#pragma once

namespace zn::platform {

class EventQueue {
  public:
    EventQueue();
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // False when the kernel queue could not be made (errno says why).
    bool IsValid() const { return fd_ >= 0; }

    // Registers `fd` for read readiness; false with errno set on failure.
    bool AddReadable(int fd);
    // Unregisters `fd`; false with errno set on failure.
    bool Remove(int fd);

    // Waits up to `timeoutMs` for one readable descriptor. 1: `*fd` is ready;
    // 0: nothing became ready (a wait cut short by a signal counts as such);
    // -1: the wait failed, errno says why.
    int WaitOne(int timeoutMs, int* fd);

  private:
    int fd_ = -1;
};

}  // namespace zn::platform
