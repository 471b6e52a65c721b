/*
 * Answers loopback connections at socket level, with no HTTP library changing the bytes. The
 * acceptor hands each connection to Serve(), which reads the request head, sends either the fixed
 * answer or an echo of the request, and may then hold the connection. Release() and Stop() wake
 * held connections through the State they share.
 */
#include "tools/http-peer/RawPeer.h"

#include "tools/testsupport/PeerSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zn::test {

namespace {

// Appends what arrives on `fd` to `data` until `done` says so; false when the
// peer closed or sent nothing for `idleMs`.
template <typename Done>
bool ReadUntil(int fd, std::string& data, int idleMs, Done done) {
    // The time limit applies to each wait and starts again whenever data arrives. More than done()
    // needs may be appended, such as body bytes that came along with the head.
    char buf[65536];
    while (!done()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, idleMs) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        data.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The Content-Length of a request head, 0 when it has none.
size_t ContentLength(const std::string& head) {
    // Looks just behind each line break, so the request line is skipped and the name matches only
    // at the start of a line, in any case.
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        static constexpr char kName[] = "Content-Length:";
        if (strncasecmp(head.c_str() + at, kName, sizeof kName - 1) == 0)
            return std::strtoull(head.c_str() + at + sizeof kName - 1, nullptr, 10);
    }
    return 0;
}

}  // namespace

struct RawPeer::State {
    std::string answer;
    After after = After::kClose;
    // Atomic because the echo constructor sets it after the acceptor has already started.
    std::atomic<bool> echo{false};
    ConnectionAcceptor acceptor;

    mutable std::mutex mu;
    std::condition_variable cv;
    uint64_t releases = 0;
    bool stopping = false;
    std::vector<std::string> requests;

    // The request whole; its answer is 200 with the request as the body.
    std::string EchoAnswer(int fd, std::string request) {
        // The + 4 takes the blank line into the head. Serve() calls this only when that blank line
        // was found, so find() succeeds.
        const size_t headEnd = request.find("\r\n\r\n") + 4;
        const size_t length = ContentLength(request.substr(0, headEnd));
        // A client that waits for "100 Continue" sends its body after a second.
        ReadUntil(fd, request, 5000, [&] { return request.size() >= headEnd + length; });
        {
            std::lock_guard lock(mu);
            requests.push_back(request);
        }
        return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(request.size()) + "\r\nConnection: close\r\n\r\n" + request;
    }

    void Serve(int fd) {
        // Read the request head; a client that sends nothing for a second is dropped.
        std::string head;
        const bool whole =
            ReadUntil(fd, head, 1000, [&] { return head.find("\r\n\r\n") != std::string::npos; });
        // The fixed answer goes out even when the head is incomplete; the echo peer sends nothing
        // in that case.
        const std::string reply = !echo ? answer : whole ? EchoAnswer(fd, head) : std::string();
        size_t sent = 0;
        while (sent < reply.size()) {
            // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a client that
            // has gone into an error instead of a SIGPIPE that would end the process.
            const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        if (after == After::kHold) {
            std::unique_lock lock(mu);
            const uint64_t seen = releases;
            cv.wait(lock, [&] { return stopping || releases != seen; });
        }
    }
};

// Delegates to the other constructor with an empty answer, so the peer is already listening when
// echo is switched on.
RawPeer::RawPeer(Echo) : RawPeer("") {
    state_->echo = true;
}

RawPeer::RawPeer(std::string answer, After after) : state_(std::make_shared<State>()) {
    State* st = state_.get();
    st->answer = std::move(answer);
    st->after = after;
    if (!st->acceptor.Start(0, [st](int fd) { st->Serve(fd); }))
        throw std::runtime_error("raw peer: cannot listen on 127.0.0.1");
    port_ = st->acceptor.Port();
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
        // A second call returns here, so the acceptor is stopped once.
        if (state_->stopping)
            return;
        state_->stopping = true;
        state_->cv.notify_all();  // releases the held connections
    }
    // Called without the lock, since held connections need it to wake up and finish.
    state_->acceptor.Stop();
}

int RawPeer::Connections() const {
    return state_->acceptor.Accepted();
}

std::vector<std::string> RawPeer::Requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
}

}  // namespace zn::test
