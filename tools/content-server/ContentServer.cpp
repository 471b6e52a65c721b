/*
 * Serves the files below a root directory over HTTP on one or more loopback ports and spoils
 * chosen answers on request: stalls, resets, short, long or altered bodies, other statuses,
 * refused ports. Each open listener has an acceptor thread and each connection its own thread,
 * which loops in Serve, gathering a request head and letting Answer log it, pick a fault and
 * reply. One mutex guards listeners, connections, faults and the log, and its condition variable
 * wakes stalls, delays and AwaitRequests; a second mutex guards the record file. Acceptors are
 * joined with the main mutex released, because they take it before they return.
 */
#include "tools/content-server/ContentServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tools/http-peer/HttpRequest.h"
#include "tools/testsupport/PeerSupport.h"

namespace zn::test {
namespace {

// Tested before each read, so the buffer can pass it by up to one 16384-byte read; a head
// completed by that read is still accepted.
constexpr size_t kMaxHead = 64 * 1024;
constexpr int kMaxRequestsPerConnection = 100000;
// The largest piece of a body read and sent at once, so a large object is never held whole in
// memory.
constexpr size_t kChunk = 64 * 1024;
// Characters that follow each unit of an object; kWrongTrailer needs the number to find its byte.
constexpr int kTrailerDigits = 32;

// Steady time: differences between two values are durations, but a value is no time of day.
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A kStatus fault can carry a number not listed here, hence the default text.
const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a peer that has gone into
// an error return instead of SIGPIPE. False may come after some bytes went out; a length of zero
// sends nothing and gives true.
bool SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Makes the next close send a reset instead of an orderly end.
void ResetOnClose(int fd) {
    // Linger switched on with a time of zero: close drops unsent data and resets the connection.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Strips blanks and tabs at both ends only; text made of nothing else gives "".
std::string Trim(const std::string& text) {
    const size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    const size_t b = text.find_last_not_of(" \t");
    return text.substr(a, b - a + 1);
}

// The request line and headers of `head` (which ends with the blank line);
// false when the request line is not "<method> <target> HTTP/1.x".
bool ParseHead(const std::string& head, LoggedRequest& request, bool& http10) {
    size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    // The first and the last space are the separators, so "GET /a b HTTP/1.1" has the target "/a
    // b". With a single space both positions are equal and the line is rejected.
    const size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1)
        return false;
    // Filled in before the version is checked, so that a rejected request can still be logged with
    // its path.
    request.method = line.substr(0, s1);
    request.path = line.substr(s1 + 1, s2 - s1 - 1);
    const std::string version = line.substr(s2 + 1);
    if (version.rfind("HTTP/1.", 0) != 0)
        return false;
    http10 = version == "HTTP/1.0";
    size_t at = lineEnd + 2;
    while (at < head.size()) {
        lineEnd = head.find("\r\n", at);
        // An empty line ends the headers.
        if (lineEnd == std::string::npos || lineEnd == at)
            break;
        const std::string header = head.substr(at, lineEnd - at);
        const size_t colon = header.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(Trim(header.substr(0, colon)), Trim(header.substr(colon + 1)));
        at = lineEnd + 2;
    }
    return true;
}

// The file under `root` that a request target names; "" when the target may
// not name one (no leading '/', a ".." component).
std::string FileFor(const std::string& root, const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    if (path.empty() || path[0] != '/')
        return "";
    size_t at = 0;
    // The bound is inclusive so that the empty component after a trailing '/' is visited too.
    // "/a/../b" is refused at its third component, while "/a..b" passes, since only a whole
    // component equal to ".." counts.
    while (at <= path.size()) {
        size_t next = path.find('/', at);
        if (next == std::string::npos)
            next = path.size();
        if (path.compare(at, next - at, "..") == 0 && next - at == 2)
            return "";
        at = next + 1;
    }
    return root + path;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // As a signed char a byte such as 0xE4 would be negative and would be taken for a control
        // character below.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// These names appear in the log and the record file. The switch has no default so that a compiler
// can point out a kind without a name; the last return is for values outside the enumeration.
const char* FaultName(FaultKind kind) {
    switch (kind) {
        case FaultKind::kStallHeaders:
            return "stall-headers";
        case FaultKind::kStallBody:
            return "stall-body";
        case FaultKind::kCloseBody:
            return "close-body";
        case FaultKind::kShortBody:
            return "short-body";
        case FaultKind::kLongBody:
            return "long-body";
        case FaultKind::kFlipByte:
            return "flip-byte";
        case FaultKind::kWrongTrailer:
            return "wrong-trailer";
        case FaultKind::kStatus:
            return "status";
        case FaultKind::kIgnoreRange:
            return "ignore-range";
        case FaultKind::kRefuse:
            return "refuse";
    }
    return "";
}

std::string RecordToJson(const RequestRecord& r) {
    return "{\"port\":" + std::to_string(r.port) + ",\"path\":" + JsonString(r.path) +
           ",\"range\":" + JsonString(r.range) + ",\"status\":" + std::to_string(r.status) +
           ",\"bytes\":" + std::to_string(r.bytesSent) + ",\"start_us\":" + std::to_string(r.startUs) +
           ",\"end_us\":" + std::to_string(r.endUs) + ",\"fault\":" + JsonString(r.fault) +
           ",\"connection\":" + std::to_string(r.connection) + "}";
}

// The threads hold plain pointers into this object, so they must all be joined before it is
// destroyed; Stop does that.
struct ContentServer::State {
    // While closed, fd is -1 and open is false, but port is kept so that ReopenListener can bind
    // the same one again.
    struct Listener {
        int port = 0;
        int fd = -1;
        bool open = false;
        std::thread acceptor;
    };
    // Held through a unique_ptr in a list, so its address stays valid for its thread while other
    // connections come and go.
    struct Connection {
        int fd = -1;  // closed only by its own thread
        int listener = 0;
        uint64_t serial = 0;  // counts the server's connections from 1
        // Set by Serve in its last locked step, after which the thread needs the mutex no more;
        // ReapFinished relies on this.
        bool done = false;
        bool dropped = false;  // its listener was closed
        std::thread thread;
    };
    struct ArmedFault {
        Fault fault;
        // Matching requests since the fault was armed, whether or not it fired for them.
        int matched = 0;
    };

    std::string root;
    ContentServerOptions options;

    mutable std::mutex mu;
    // Shared by waits with different conditions, so it is signalled with notify_all.
    mutable std::condition_variable cv;
    bool stopping = false;
    // A count and not a flag: a stall compares it with the value it saw at its start, so one
    // Release frees the stalls under way and none that begin later.
    uint64_t releases = 0;
    uint64_t connectionsAccepted = 0;
    std::vector<Listener> listeners;
    std::list<std::unique_ptr<Connection>> connections;
    std::vector<ArmedFault> faults;
    // Only appended to, so an index stays valid; a reference would not, since growth can move the
    // records.
    std::vector<RequestRecord> log;

    // Separate from mu, so that writing to the file holds up neither the listeners nor the other
    // requests' bookkeeping.
    std::mutex recordMu;
    FILE* record = nullptr;

    // ---- listeners (mu held unless said otherwise) ----

    void StartAcceptor(int index) {
        Listener& l = listeners[static_cast<size_t>(index)];
        // The thread gets its own copy and compares it with l.fd later, to notice that its
        // listener was closed in the meantime.
        const int listenFd = l.fd;
        l.acceptor = std::thread([this, index, listenFd] { Accept(index, listenFd); });
    }

    void Accept(int index, int listenFd) {
        for (;;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            // Saved at once: taking the mutex or another call could change errno.
            const int error = errno;
            std::lock_guard lock(mu);
            const Listener& l = listeners[static_cast<size_t>(index)];
            // The listener may have been closed while accept4 blocked without the mutex; a
            // connection accepted in that gap is dropped unanswered.
            if (stopping || !l.open || l.fd != listenFd) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            if (fd < 0) {
                if (error == EINTR || error == ECONNABORTED)
                    continue;
                return;  // the listener is broken; CloseListener still cleans up
            }
            // Headers and body go out as separate writes: without this the body
            // of a kept-alive answer waits for the client's delayed ACK.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Finished threads are collected here, when the next connection arrives, or else by
            // Stop.
            ReapFinished();
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->listener = index;
            c->serial = ++connectionsAccepted;
            Connection* conn = c.get();
            connections.push_back(std::move(c));
            // Started with mu held: Serve cannot set done before it gets the mutex, so the thread
            // handle is stored before ReapFinished can look at it.
            conn->thread = std::thread([this, conn] { Serve(conn); });
        }
    }

    // Needs mu held. Joining under the mutex does not deadlock, because a thread marked done has
    // no further use for it.
    void ReapFinished() {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Closes a listener: its socket stops listening and its connections are cut.
    // Hands back the acceptor to join and the socket to close, outside the mutex.
    std::pair<std::thread, int> CloseListenerLocked(int index) {
        Listener& l = listeners[static_cast<size_t>(index)];
        // A second close gets an empty thread and -1, so just one caller joins the acceptor and
        // closes the socket.
        if (!l.open)
            return {std::thread(), -1};
        l.open = false;
        // Handed back still open: closed before the acceptor is joined, its number could be reused
        // while accept4 is still called on it. The shutdown below is what wakes that call.
        const int fd = l.fd;
        l.fd = -1;
        ::shutdown(fd, SHUT_RDWR);
        for (auto& c : connections) {
            // Connections are shut down, not closed, which wakes a thread blocked on the socket
            // and leaves the close to that thread.
            if (c->listener == index && c->fd >= 0) {
                c->dropped = true;
                ::shutdown(c->fd, SHUT_RDWR);
            }
        }
        cv.notify_all();
        return {std::move(l.acceptor), fd};
    }

    // Joins first and closes the socket afterwards. It must be called without mu, which the
    // acceptor takes before it returns.
    void CloseListener(int index) {
        std::pair<std::thread, int> closing;
        {
            std::lock_guard lock(mu);
            closing = CloseListenerLocked(index);
        }
        if (closing.first.joinable())
            closing.first.join();
        if (closing.second >= 0)
            ::close(closing.second);
    }

    // ---- connections (mu not held) ----

    // Holds until the cap, a release, the stop or the connection being cut;
    // false unless the answer should go on.
    bool Stall(Connection* conn) {
        std::unique_lock lock(mu);
        const uint64_t seen = releases;
        // Reaching the cap counts like a release: the result is true and the answer goes on.
        cv.wait_for(lock, std::chrono::milliseconds(options.stallCapMs),
                    [&] { return stopping || releases != seen || conn->dropped; });
        return !stopping && !conn->dropped;
    }

    // The answer's delay; false when the server stopped or the connection was cut meanwhile.
    bool Delay(Connection* conn) {
        // Unlike a stall, the delay is not cut short by Release.
        if (options.responseDelayMs == 0)
            return true;
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::milliseconds(options.responseDelayMs),
                    [&] { return stopping || conn->dropped; });
        return !stopping && !conn->dropped;
    }

    // Closes under mu, so that a shutdown from another thread cannot hit a descriptor number that
    // was closed and reused. The -1 makes a second call do nothing.
    void CloseOwn(Connection* conn) {
        std::lock_guard lock(mu);
        if (conn->fd >= 0) {
            ::close(conn->fd);
            conn->fd = -1;
        }
    }

    void Serve(Connection* conn) {
        // Outlives the single request: bytes received past one head are the start of the next, so
        // pipelined requests are answered in turn.
        std::string buffer;
        for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
            size_t headEnd;
            bool ok = true;
            while (ok && (headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (buffer.size() > kMaxHead) {
                    ok = false;
                    break;
                }
                pollfd p{conn->fd, POLLIN, 0};
                // The cap applies to each wait for data, not to the whole head. A timeout ends the
                // connection just as an error does.
                if (::poll(&p, 1, static_cast<int>(options.idleCapMs)) <= 0) {
                    ok = false;
                    break;
                }
                char chunk[16384];
                const ssize_t n = ::recv(conn->fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    ok = false;
                else
                    buffer.append(chunk, static_cast<size_t>(n));
            }
            if (!ok)
                break;
            // The 4 takes in the blank line, on which ParseHead relies to find the end of the
            // request line.
            const std::string head = buffer.substr(0, headEnd + 4);
            buffer.erase(0, headEnd + 4);
            if (!Answer(conn, head))
                break;
        }
        CloseOwn(conn);
        std::lock_guard lock(mu);
        conn->done = true;
    }

    // The fault that fires for this request, counting it for every fault it matches.
    bool PickFault(int listener, const std::string& path, Fault& picked) {
        std::lock_guard lock(mu);
        bool found = false;
        for (ArmedFault& a : faults) {
            const Fault& f = a.fault;
            // A negative listener in the fault stands for all of them, and an empty path below for
            // each path.
            if (f.listener >= 0 && f.listener != listener)
                continue;
            const bool matches = f.path.empty() || (f.prefix ? path.rfind(f.path, 0) == 0 : path == f.path);
            if (!matches)
                continue;
            // Counted even when an earlier fault was already picked, so the counts of the armed
            // faults do not depend on one another.
            ++a.matched;
            // With nth 2 a fault fires on its second match only; with repeat also on the third,
            // fourth and so on. Of several that are due, the one armed first wins.
            if (!found && (a.matched == f.nth || (f.repeat && a.matched > f.nth))) {
                picked = f;
                found = true;
            }
        }
        return found;
    }

    // Logs the request before it is answered, so AwaitRequests can see one that a fault still
    // holds. The index returned is what Finish needs.
    size_t Begin(const RequestRecord& record) {
        std::lock_guard lock(mu);
        log.push_back(record);
        cv.notify_all();
        return log.size() - 1;
    }

    // Completes the log entry and writes it to the record file. A repeated call for the same
    // request changes the log but writes no second line.
    void Finish(size_t at, int status, uint64_t sent, const char* fault) {
        RequestRecord done;
        {
            std::lock_guard lock(mu);
            RequestRecord& r = log[at];
            const bool again = r.endUs != 0;  // a correction after a failed last send
            r.status = status;
            r.bytesSent = sent;
            r.endUs = NowUs();
            r.fault = fault;
            if (again)
                return;
            // Copied so that the file can be written after mu is released.
            done = r;
        }
        std::lock_guard lock(recordMu);
        if (record) {
            std::fprintf(record, "%s\n", RecordToJson(done).c_str());
            // Flushed line by line, so a reader of the file sees each request as soon as it is
            // finished.
            std::fflush(record);
        }
    }

    bool SendSimple(Connection* conn, int status, const std::string& extraHeaders, const std::string& body,
                    bool keepAlive) {
        const std::string head =
            "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
            "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
            extraHeaders + (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
        // Tells only whether the bytes were handed to the socket; callers combine it with
        // keepAlive to decide whether the connection goes on.
        return SendAll(conn->fd, head.data(), head.size()) && SendAll(conn->fd, body.data(), body.size());
    }

    // Answers one request; false when the connection must end.
    bool Answer(Connection* conn, const std::string& headText) {
        LoggedRequest request;
        bool http10 = false;
        const bool parsed = ParseHead(headText, request, http10);
        const std::string connection = request.Header("Connection");
        // HTTP/1.1 stays connected unless told "close"; HTTP/1.0 does so only when asked with
        // "keep-alive".
        const bool keepAlive = parsed && strcasecmp(connection.c_str(), "close") != 0 &&
                               (!http10 || strcasecmp(connection.c_str(), "keep-alive") == 0);

        RequestRecord record;
        {
            std::lock_guard lock(mu);
            record.port = listeners[static_cast<size_t>(conn->listener)].port;
        }
        record.connection = conn->serial;
        record.path = request.path;
        record.range = request.Header("Range");
        record.startUs = NowUs();
        const size_t at = Begin(record);

        // The server takes no request bodies: the connection ends.
        if (const std::string length = request.Header("Content-Length"); !length.empty() && length != "0") {
            // No reply is sent here, so the record has zero bytes beside its status.
            Finish(at, 400, 0, "");
            return false;
        }

        if (!parsed || request.method != "GET") {
            // 12 is the length of "bad request\n"; the 404 and 416 answers likewise record 10 and
            // 22. Change text and number together.
            Finish(at, 400, 12, "");
            SendSimple(conn, 400, "", "bad request\n", false);
            return false;
        }

        // Comes before PickFault, so a request cut off during the delay counts towards no fault.
        // Status 0 records that no answer was sent.
        if (!Delay(conn)) {
            Finish(at, 0, 0, "");
            return false;
        }

        Fault fault;
        // Faults are compared with the path without its query, while the log keeps the full
        // target.
        const bool faulty = PickFault(conn->listener, request.path.substr(0, request.path.find('?')), fault);
        // Without a fault kStatus is a mere filler, which is why the tests below check faulty as
        // well.
        const FaultKind kind = faulty ? fault.kind : FaultKind::kStatus;
        const char* faultName = faulty ? FaultName(kind) : "";
        if (faulty) {
            std::lock_guard lock(mu);
            log[at].fault = faultName;  // shown already while the fault holds the request
        }

        if (faulty && kind == FaultKind::kRefuse) {
            Finish(at, 0, 0, faultName);
            std::pair<std::thread, int> closing;
            {
                // The port refuses before the client hears of the reset.
                std::lock_guard lock(mu);
                Listener& l = listeners[static_cast<size_t>(conn->listener)];
                // Only shut down here; CloseListenerLocked still has to find the listener open to
                // hand back its acceptor and socket.
                if (l.open)
                    ::shutdown(l.fd, SHUT_RDWR);
                ResetOnClose(conn->fd);
                ::close(conn->fd);
                // Makes CloseListenerLocked pass over this connection, and the CloseOwn at the end
                // of Serve do nothing.
                conn->fd = -1;
                closing = CloseListenerLocked(conn->listener);
            }
            // Done after mu is released: the acceptor needs the mutex to notice the close and
            // return.
            if (closing.first.joinable())
                closing.first.join();
            if (closing.second >= 0)
                ::close(closing.second);
            return false;
        }
        // A stall that was released, or reached its cap, falls through to the normal answer, which
        // is still logged under the fault's name.
        if (faulty && kind == FaultKind::kStallHeaders && !Stall(conn)) {
            Finish(at, 0, 0, faultName);
            return false;
        }
        if (faulty && kind == FaultKind::kStatus) {
            const std::string body = "status " + std::to_string(fault.status) + "\n";
            // The size is that of the text body: for status 503 it is "status 503\n", 11 bytes.
            Finish(at, fault.status, body.size(), faultName);
            return SendSimple(conn, fault.status, "", body, keepAlive) && keepAlive;
        }

        const std::string file = FileFor(root, request.path);
        const int fd = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat sb {};
        // A directory can be opened for reading too, so the file type is checked and anything but
        // a regular file answers 404.
        if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            Finish(at, 404, 10, faultName);
            return SendSimple(conn, 404, "", "not found\n", keepAlive) && keepAlive;
        }
        const uint64_t size = static_cast<uint64_t>(sb.st_size);
        // This method keeps ownership of fd; SendObject only reads from it, and it is closed
        // whatever the result.
        const bool ok =
            SendObject(conn, fd, size, request, faulty ? &fault : nullptr, keepAlive, at, faultName);
        ::close(fd);
        return ok;
    }

    bool SendObject(Connection* conn, int fd, uint64_t size, const LoggedRequest& request, const Fault* fault,
                    bool keepAlive, size_t at, const char* faultName) {
        const FaultKind kind = fault ? fault->kind : FaultKind::kStatus;
        int status = 200;
        uint64_t first = 0, length = size;
        std::string extra;
        ByteRange range;
        // A Range that ParseByteRange does not accept is ignored, as under kIgnoreRange: the whole
        // object goes out with status 200.
        if (request.HasHeader("Range") && kind != FaultKind::kIgnoreRange &&
            ParseByteRange(request.Header("Range"), size, range)) {
            if (!range.satisfiable) {
                Finish(at, 416, 22, faultName);
                return SendSimple(conn, 416, "Content-Range: bytes */" + std::to_string(size) + "\r\n",
                                  "range not satisfiable\n", keepAlive) &&
                       keepAlive;
            }
            status = 206;
            first = range.first;
            // Both ends are inclusive: bytes 100-199 are 100 bytes.
            length = range.last - range.first + 1;
            extra = "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                    "/" + std::to_string(size) + "\r\n";
        }

        // The announced length and the number of bytes sent differ only for a short body.
        // UINT64_MAX for pauseAt means that there is no pause.
        uint64_t announced = length, toSend = length, pauseAt = UINT64_MAX;
        if (fault) {
            switch (kind) {
                case FaultKind::kLongBody:
                    // For an object of 1000 bytes and a count of 10, a long body announces and
                    // sends 1010.
                    announced = toSend = length + fault->count;
                    break;
                case FaultKind::kShortBody:
                    // The same object and count announce 1000 and send 990. The min keeps the
                    // unsigned subtraction from wrapping when the count exceeds the length.
                    toSend = length - std::min(fault->count, length);
                    break;
                case FaultKind::kStallBody:
                case FaultKind::kCloseBody:
                    pauseAt = std::min(fault->count, length);
                    break;
                default:
                    break;
            }
        }
        // One byte of the object changed: where and into what.
        uint64_t changeAt = UINT64_MAX;
        // The position counts from the start of the object, not of the body, so a range that does
        // not cover it is sent unchanged. For a wrong trailer it is the first character after the
        // unit: unit 2 with a unitSize of 1000 gives 2 * 1032 + 1000 = 3064, units counting from
        // 0.
        if (kind == FaultKind::kFlipByte)
            changeAt = fault->offset;
        else if (kind == FaultKind::kWrongTrailer)
            changeAt = fault->unit * (fault->unitSize + kTrailerDigits) + fault->unitSize;

        const std::string head =
            "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
            "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(announced) +
            "\r\n" + extra + (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
        // The record is complete before the client can see the end of the answer.
        if (toSend == 0)
            Finish(at, status, 0, faultName);
        if (!SendAll(conn->fd, head.data(), head.size())) {
            Finish(at, status, 0, faultName);
            return false;
        }
        uint64_t sent = 0;
        std::string chunk;
        while (sent < toSend) {
            // Exact equality is enough, since the limit below ends a chunk right at pauseAt. A
            // count of 0 pauses after the headers, before the first byte of the body.
            if (sent == pauseAt) {
                if (kind == FaultKind::kCloseBody) {
                    Finish(at, status, sent, faultName);
                    {
                        std::lock_guard lock(mu);
                        ResetOnClose(conn->fd);
                    }
                    // Closing now, with the linger option set, sends the reset; Serve then finds
                    // nothing left to close.
                    CloseOwn(conn);
                    return false;
                }
                if (!Stall(conn)) {
                    Finish(at, status, sent, faultName);
                    return false;
                }
                // Cleared, or the loop would stall again at the same position.
                pauseAt = UINT64_MAX;
            }
            // With a pause at 70000 the chunks are 65536 and 4464 bytes; after it they return to
            // full size.
            const uint64_t limit = std::min<uint64_t>(pauseAt, toSend);
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - sent));
            chunk.assign(n, '\0');  // past the object's end a long body goes on with zeros
            const uint64_t offset = first + sent;
            // pread takes its position as an argument, so a range needs no seek. Bytes it does not
            // deliver keep the zeros from above.
            const ssize_t got = ::pread(fd, chunk.data(), n, static_cast<off_t>(offset));
            if (got < 0) {
                Finish(at, status, sent, faultName);
                return false;
            }
            // True only for the chunk that contains the byte, so the change is made once.
            if (changeAt >= offset && changeAt < offset + n) {
                char& c = chunk[static_cast<size_t>(changeAt - offset)];
                // Inverting all the bits is sure to give a different byte.
                if (kind == FaultKind::kFlipByte)
                    c = static_cast<char>(~c);
                else
                    c = c == '0' ? '1' : '0';  // another hex digit in either case
            }
            if (sent + n == toSend)
                Finish(at, status, toSend, faultName);
            if (!SendAll(conn->fd, chunk.data(), n)) {
                // Corrects the record made just before the last send; the count takes in only
                // chunks that were handed over whole.
                Finish(at, status, sent, faultName);
                return false;
            }
            sent += n;
        }
        if (kind == FaultKind::kShortBody && fault) {
            ::shutdown(conn->fd, SHUT_WR);  // an orderly end, short of what was announced
            return false;
        }
        return keepAlive;
    }
};

ContentServer::ContentServer(std::string root, ContentServerOptions options)
    : state_(std::make_shared<State>()) {
    State* st = state_.get();
    st->root = std::move(root);
    st->options = std::move(options);
    if (!st->options.recordFile.empty()) {
        // Appends, so the lines of earlier runs stay; the "e" closes the file in programs started
        // with exec.
        st->record = std::fopen(st->options.recordFile.c_str(), "ae");
        if (!st->record)
            throw std::runtime_error("content-server: cannot open the record file");
    }
    const int count = std::max(1, st->options.listeners);
    // Sized once, before a thread exists: the acceptors refer to listeners by index and the vector
    // must not change its length later.
    st->listeners.resize(static_cast<size_t>(count));
    for (State::Listener& l : st->listeners) {
        // Port 0 lets the system choose a free port, which is written back into the listener.
        l.fd = ListenOnLoopback(0, &l.port);
        if (l.fd < 0) {
            // The destructor does not run when the constructor throws, so the sockets opened so
            // far and the record file are closed by hand.
            for (State::Listener& other : st->listeners) {
                if (other.fd >= 0)
                    ::close(other.fd);
            }
            if (st->record)
                std::fclose(st->record);
            throw std::runtime_error("content-server: cannot listen on 127.0.0.1");
        }
        l.open = true;
    }
    // StartAcceptor expects mu held; a connection that arrives early waits until all the acceptors
    // are started.
    std::lock_guard lock(st->mu);
    for (int i = 0; i < count; ++i)
        st->StartAcceptor(i);
}

ContentServer::~ContentServer() {
    Stop();
}

// Lists closed listeners as well, so positions always match the listener numbers.
std::vector<int> ContentServer::ports() const {
    std::lock_guard lock(state_->mu);
    std::vector<int> out;
    for (const State::Listener& l : state_->listeners)
        out.push_back(l.port);
    return out;
}

std::string ContentServer::Url(int listener, const std::string& path) const {
    // A listener number out of range makes at() throw. The path is appended as it is and should
    // begin with '/'.
    return "http://127.0.0.1:" + std::to_string(ports().at(static_cast<size_t>(listener))) + path;
}

// A number out of range is ignored. On return the acceptor has ended, though threads of cut
// connections may still be finishing.
void ContentServer::CloseListener(int listener) {
    if (listener >= 0 && listener < static_cast<int>(ports().size()))
        state_->CloseListener(listener);
}

bool ContentServer::ReopenListener(int listener) {
    State* st = state_.get();
    std::lock_guard lock(st->mu);
    if (st->stopping || listener < 0 || listener >= static_cast<int>(st->listeners.size()))
        return false;
    State::Listener& l = st->listeners[static_cast<size_t>(listener)];
    // Reopening an open listener succeeds and changes nothing.
    if (l.open)
        return true;
    if (l.acceptor.joinable())
        return false;  // still being closed
    int bound = 0;
    // Asks for the old port again, so that URLs handed out before keep working.
    const int fd = ListenOnLoopback(l.port, &bound);
    if (fd < 0)
        return false;
    l.fd = fd;
    l.open = true;
    st->StartAcceptor(listener);
    return true;
}

void ContentServer::AddFault(const Fault& fault) {
    std::lock_guard lock(state_->mu);
    // The count starts at 0, so nth refers to requests that come after this call.
    state_->faults.push_back({fault, 0});
}

// Does not free a request already held: PickFault gave it a copy of the fault, and only Release,
// the cap or a cut ends its stall.
void ContentServer::ClearFaults() {
    std::lock_guard lock(state_->mu);
    state_->faults.clear();
}

void ContentServer::Release() {
    std::lock_guard lock(state_->mu);
    state_->releases++;
    state_->cv.notify_all();
}

void ContentServer::Stop() {
    State* st = state_.get();
    std::vector<std::pair<std::thread, int>> closing;
    {
        std::lock_guard lock(st->mu);
        // A later call, such as the destructor's after an explicit Stop, returns at once.
        if (st->stopping)
            return;
        st->stopping = true;
        st->cv.notify_all();
        for (size_t i = 0; i < st->listeners.size(); ++i)
            closing.push_back(st->CloseListenerLocked(static_cast<int>(i)));
        for (auto& c : st->connections) {
            // Wakes threads blocked on their sockets; each still closes its own descriptor.
            if (c->fd >= 0)
                ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    for (auto& [thread, fd] : closing) {
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            ::close(fd);
    }
    // No acceptor runs now, so the list no longer grows. A connection that
    // refused closes its listener itself: its acceptor is already handed over.
    std::list<std::unique_ptr<State::Connection>> connections;
    {
        std::lock_guard lock(st->mu);
        // Taken out of the state so that the threads can be joined without mu, which each needs to
        // mark itself done.
        connections.swap(st->connections);
    }
    for (auto& c : connections)
        c->thread.join();
    std::lock_guard lock(st->recordMu);
    // All the connection threads are joined by now, so no Finish can still write to the file.
    if (st->record) {
        std::fclose(st->record);
        st->record = nullptr;
    }
}

// Returns a copy, in which requests still under way appear without their final values.
std::vector<RequestRecord> ContentServer::Log() const {
    std::lock_guard lock(state_->mu);
    return state_->log;
}

// Counts all requests logged since the server started, so it returns true at once when enough have
// already come; false means that the time ran out.
bool ContentServer::AwaitRequests(size_t count, unsigned timeoutMs) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return state_->log.size() >= count; });
}

}  // namespace zn::test
