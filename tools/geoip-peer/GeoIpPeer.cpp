/*
 * Serves each accepted connection through State::Serve, which reads the request head, parses it,
 * records it and then writes the scripted answer. One mutex guards the answer, the recorded
 * requests and the stopping flag. One condition variable wakes both callers waiting for requests
 * and stalled connections. Stop() raises the flag first and only then stops the acceptor, because
 * a stalled connection leaves its wait only when the flag is set.
 */
#include "tools/geoip-peer/GeoIpPeer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "tools/testsupport/PeerSupport.h"

namespace zn::test {
namespace {

// Tested before each read, so a head can grow past it by up to one 4096-byte buffer.
constexpr size_t kMaxRequestHead = 64 * 1024;

// An unlisted status still gets a complete status line: 503 goes out as "HTTP/1.1 503 Status".
const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// send() may take only part of the data, so the loop resumes at the first unsent byte.
// MSG_NOSIGNAL turns a vanished client into a false result instead of a SIGPIPE that would end the
// process.
bool WriteAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The request head up to its blank line; false when the client goes first.
bool ReadHead(int fd, std::string* head) {
    char buffer[4096];
    // Searches all that has arrived, since the blank line may be split between two reads.
    while (head->find("\r\n\r\n") == std::string::npos) {
        if (head->size() > kMaxRequestHead)
            return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        head->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

GeoIpRequest ParseHead(const std::string& head) {
    GeoIpRequest request;
    size_t end = head.find("\r\n");
    const std::string line = head.substr(0, end);
    const size_t first = line.find(' ');
    // For "GET /geoip HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from
    // 4. Without a space the whole line is the method and the path stays empty.
    const size_t second = line.find(' ', first == std::string::npos ? first : first + 1);
    request.method = line.substr(0, first);
    if (first != std::string::npos)
        request.path =
            line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    // ReadHead returned true, so a line end exists and `end` is valid here. An empty line (next ==
    // at) ends the headers.
    for (size_t at = end + 2; at < head.size();) {
        size_t next = head.find("\r\n", at);
        if (next == std::string::npos || next == at)
            break;
        const std::string header = head.substr(at, next - at);
        const size_t colon = header.find(':');
        if (colon != std::string::npos) {
            // Drops the spaces before the value: "User-Agent: t" gives "User-Agent" and "t". The
            // name keeps its case.
            const size_t value = header.find_first_not_of(' ', colon + 1);
            request.headers.emplace_back(header.substr(0, colon),
                                         value == std::string::npos ? "" : header.substr(value));
        }
        at = next + 2;
    }
    return request;
}

}  // namespace

GeoIpAnswer GeoIpAnswer::Of(const std::string& region, const std::string& country) {
    GeoIpAnswer answer;
    if (!region.empty())
        answer.headerLines.push_back("X-Geoip-Region: " + region);
    if (!country.empty())
        answer.headerLines.push_back("X-Geoip-Country: " + country);
    return answer;
}

struct GeoIpPeer::State {
    ConnectionAcceptor acceptor;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    GeoIpAnswer answer;
    std::vector<GeoIpRequest> requests;
    bool stopping = false;

    void Serve(int fd) {
        std::string head;
        if (ReadHead(fd, &head)) {
            GeoIpRequest request = ParseHead(head);
            const bool known = request.method == "GET" && request.path == "/geoip";
            GeoIpAnswer now;
            {
                // Copying the answer and recording the request under one lock ties each request to
                // the answer in force at that moment. Recording before sending means a client that
                // has its answer will find its request in Requests().
                std::unique_lock lock(mutex);
                now = answer;
                requests.push_back(std::move(request));
                changed.notify_all();
                // The wait gives up the mutex, so other connections and callers carry on
                // meanwhile.
                if (known && now.stall)
                    changed.wait(lock, [this] { return stopping; });
            }
            if (!known) {
                WriteAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            } else if (!now.stall) {
                std::string out =
                    "HTTP/1.1 " + std::to_string(now.status) + " " + Reason(now.status) + "\r\n";
                for (const std::string& line : now.headerLines)
                    out += line + "\r\n";
                // A 204 has no body and must not carry Content-Length.
                if (now.status != 204)
                    out += "Content-Length: 0\r\n";
                out += "Connection: close\r\n\r\n";
                WriteAll(fd, out);
            }
        }
    }
};

GeoIpPeer::GeoIpPeer(GeoIpAnswer answer, int port) : state_(std::make_shared<State>()) {
    // Set before Start, since a connection may be served as soon as the port listens.
    state_->answer = std::move(answer);
    State* st = state_.get();
    if (!st->acceptor.Start(port, [st](int fd) { st->Serve(fd); }))
        throw std::runtime_error("geoip-peer: cannot listen on 127.0.0.1:" + std::to_string(port));
    port_ = st->acceptor.Port();
}

GeoIpPeer::~GeoIpPeer() {
    Stop();
}

std::string GeoIpPeer::HostAndPort() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void GeoIpPeer::SetAnswer(const GeoIpAnswer& answer) {
    std::lock_guard lock(state_->mutex);
    state_->answer = answer;
}

std::vector<GeoIpRequest> GeoIpPeer::Requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

bool GeoIpPeer::WaitForRequests(size_t count) const {
    std::unique_lock lock(state_->mutex);
    // Stopping also ends the wait, so the count is compared again: one request recorded before
    // Stop() still satisfies a count of 1, but not 2.
    state_->changed.wait(lock, [&] { return state_->stopping || state_->requests.size() >= count; });
    return state_->requests.size() >= count;
}

void GeoIpPeer::Stop() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping)
            return;
        state_->stopping = true;
        state_->changed.notify_all();  // releases the stalled answers
    }
    // Called with the mutex released: stalled connections must take it again to leave their wait,
    // and joining them while holding it would deadlock.
    state_->acceptor.Stop();
}

}  // namespace zn::test
