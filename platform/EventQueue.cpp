/*
 * Wraps one epoll instance, whose descriptor the constructor makes and the destructor closes.
 * Registration stores the descriptor number as the event's data, which is how a wait knows what to
 * report. The system calls' failures come back as errno values, with an interrupted wait counted
 * as success with nothing ready.
 */
#include "platform/EventQueue.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace zn::platform {

EventQueue::EventQueue() : fd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0) {
        creationError_ = errno;
    }
}

EventQueue::~EventQueue() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

int EventQueue::AddReadable(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int EventQueue::WatchWritable(int fd, bool watch) {
    epoll_event ev{};
    // EPOLL_CTL_MOD replaces the whole event mask, so EPOLLIN has to be repeated or the change
    // would end the read reports.
    ev.events = EPOLLIN | (watch ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    return epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

int EventQueue::Remove(int fd) {
    epoll_event ev{};  // ignored, but kernels before 2.6.9 wanted one
    return epoll_ctl(fd_, EPOLL_CTL_DEL, fd, &ev) == 0 ? 0 : errno;
}

int EventQueue::WaitOne(int timeoutMs, Ready* ready) {
    *ready = Ready{};
    epoll_event ev{};
    int n = epoll_wait(fd_, &ev, 1, timeoutMs);
    if (n < 0) {
        // A signal only shortens the wait; the caller looks again.
        return errno == EINTR ? 0 : errno;
    }
    if (n > 0) {
        // The kernel reports these two without being asked.
        const bool broken = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
        ready->fd = ev.data.fd;
        ready->readable = broken || (ev.events & EPOLLIN) != 0;
        ready->writable = broken || (ev.events & EPOLLOUT) != 0;
    }
    return 0;
}

int EventQueue::WaitOne(int timeoutMs, int* fd) {
    Ready ready;
    int error = WaitOne(timeoutMs, &ready);
    *fd = ready.fd;
    return error;
}

}  // namespace zn::platform
