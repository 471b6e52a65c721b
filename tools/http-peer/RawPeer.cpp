#include "tools/http-peer/RawPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zn::test {

struct RawPeer::State {
    std::string answer;
    After after = After::kClose;
    int listenFd = -1;
    std::thread acceptor;

    mutable std::mutex mu;
    std::condition_variable cv;
    uint64_t releases = 0;
    bool stopping = false;
    int connections = 0;
    std::vector<std::thread> workers;

    void Serve(int fd) {
        // Read the request head; a client that sends nothing for a second is dropped.
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            head.append(buf, static_cast<size_t>(n));
        }
        size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        if (after == After::kHold) {
            std::unique_lock lock(mu);
            const uint64_t seen = releases;
            cv.wait(lock, [&] { return stopping || releases != seen; });
        }
        ::close(fd);
    }
};

RawPeer::RawPeer(std::string answer, After after) : state_(std::make_shared<State>()) {
    State* st = state_.get();
    st->answer = std::move(answer);
    st->after = after;
    st->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (st->listenFd < 0 || ::bind(st->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(st->listenFd, 64) != 0 ||
        ::getsockname(st->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (st->listenFd >= 0)
            ::close(st->listenFd);
        throw std::runtime_error("raw peer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    st->acceptor = std::thread([st] {
        for (;;) {
            const int fd = ::accept4(st->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lock(st->mu);
            if (st->stopping) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            if (fd < 0)
                continue;
            st->connections++;
            st->workers.emplace_back([st, fd] { st->Serve(fd); });
        }
    });
}

RawPeer::~RawPeer() {
    Stop();
}

std::string RawPeer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawPeer::Release() {
    std::lock_guard lock(state_->mu);
    state_->releases++;
    state_->cv.notify_all();
}

void RawPeer::Stop() {
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopping)
            return;
        state_->stopping = true;
        state_->cv.notify_all();
    }
    // Wakes the blocked accept().
    ::shutdown(state_->listenFd, SHUT_RDWR);
    state_->acceptor.join();
    ::close(state_->listenFd);
    for (auto& w : state_->workers)
        w.join();
}

int RawPeer::Connections() const {
    std::lock_guard lock(state_->mu);
    return state_->connections;
}

}  // namespace zn::test
