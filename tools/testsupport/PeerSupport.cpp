/*
 * Runs small loopback servers for tests, from the listening socket to an orderly shutdown. One
 * thread accepts connections and starts a worker for each, which runs the owner's callback and
 * then closes its descriptor. The stop flag, the set of open descriptors and the accept count are
 * shared under one mutex. Stopping wakes the blocked threads first and joins them afterwards, the
 * acceptor before the workers.
 */
#include "tools/testsupport/PeerSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace zn::test {

int ListenOnLoopback(int port, int* boundPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof addr;
    // getsockname() overwrites addr with the bound address, so a request for port 0 reports the
    // port the kernel picked.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *boundPort = ntohs(addr.sin_port);
    return fd;
}

ConnectionAcceptor::~ConnectionAcceptor() {
    Stop();
}

bool ConnectionAcceptor::Start(int port, std::function<void(int)> serve) {
    serve_ = std::move(serve);
    listenFd_ = ListenOnLoopback(port, &port_);
    if (listenFd_ < 0)
        return false;
    acceptor_ = std::thread([this] {
        for (;;) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Held from the stop check through the insertion into open_, so a connection racing
            // with Stop() is either closed here or already in the set that Stop() shuts down.
            std::lock_guard lock(mu_);
            if (stopping_) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            if (fd < 0)
                continue;
            accepted_++;
            open_.insert(fd);
            workers_.emplace_back([this, fd] { Serve(fd); });
        }
    });
    return true;
}

void ConnectionAcceptor::Serve(int fd) {
    serve_(fd);
    std::lock_guard lock(mu_);
    // Erasing and closing under one lock keeps Stop() from shutting down a descriptor number that
    // has been closed and reused.
    open_.erase(fd);
    ::close(fd);
}

int ConnectionAcceptor::Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

void ConnectionAcceptor::Stop() {
    {
        std::lock_guard lock(mu_);
        // Covers a second call, such as the destructor's after an explicit Stop(), and an acceptor
        // that never got a listener.
        if (stopping_ || listenFd_ < 0)
            return;
        stopping_ = true;
        // Wakes the connections blocked in recv().
        for (int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept()
    // The mutex must be free by now: the acceptor takes it to see stopping_, and each worker takes
    // it to close its descriptor.
    acceptor_.join();
    ::close(listenFd_);
    // No thread is added once the acceptor has returned.
    for (std::thread& worker : workers_)
        worker.join();
}

int RunPeerUntilStopped(const char* name, const std::function<std::function<void()>()>& start) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Threads inherit the signal mask of their creator, so this has to come before start();
    // sigwait() also needs its signals blocked.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        const std::function<void()> stopPeer = start();
        // Standard output is fully buffered on a pipe, so without the flush a parent process could
        // wait for the announcement while this one sleeps in sigwait().
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
        stopPeer();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
    return 0;
}

}  // namespace zn::test
