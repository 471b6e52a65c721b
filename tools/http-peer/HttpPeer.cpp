/*
 * Runs an HTTP server on the loopback address and answers each request from its path, so a test
 * chooses the behaviour by the URL it asks for. The constructor installs one handler for every
 * method, binds the port and starts a listener thread. The handler logs the request, serves any
 * leading delays, then picks a route or falls back to a file. Bodies are produced by callbacks
 * that the library calls after the handler has returned. Handlers, Release(), Stop() and the
 * counters meet in one State, guarded by its mutex and condition variable.
 */
#include "tools/http-peer/HttpPeer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#if defined(ZN_SANITIZER_THREAD)
// cpp-httplib is a prebuilt, uninstrumented library: ThreadSanitizer sees the
// memory functions it calls but not its synchronisation. Only reports raised in
// such calls made directly from that library are silenced; our handlers, which
// it calls, stay checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace zn::test {

// Everything the worker threads and the owner share. The server's callbacks hold a plain pointer
// to it, so it must outlive the listener thread and the workers.
struct HttpPeer::State {
    httplib::Server server;
    std::thread listener;
    std::string root;

    // Guards releases, stopping, log and counts. root needs no lock because it is set before the
    // listener starts and is not changed afterwards.
    mutable std::mutex mu;
    std::condition_variable cv;
    // A counter rather than a flag, so nobody has to reset it and a release does not carry over to
    // requests that stall later.
    uint64_t releases = 0;
    bool stopping = false;
    std::vector<LoggedRequest> log;
    std::map<std::string, int> counts;

    // Waits until Release() or Stop(); answers false when the peer is stopping.
    bool WaitForRelease() {
        std::unique_lock lock(mu);
        // Remembers the count on entry: if it is 3 now, the wait ends when Release() makes it 4.
        // Earlier releases have no effect on this request.
        const uint64_t seen = releases;
        cv.wait(lock, [&] { return stopping || releases != seen; });
        return !stopping;
    }
    // Waits `ms` milliseconds or until the peer stops.
    void Delay(long ms) {
        std::unique_lock lock(mu);
        // The predicate ignores releases, so Release() does not shorten a delay; stopping the peer
        // does.
        cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
    }
};

namespace {

constexpr const char* kLastModified = "Wed, 21 Oct 2015 07:28:00 GMT";

bool IsConnectionHeader(const std::string& name) {
    // cpp-httplib adds the socket addresses to the request's headers.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Splits a path at its slashes and drops empty pieces, so "/gen//5/" gives "gen" and "5", and "/"
// gives an empty list.
std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> out;
    size_t pos = 0;
    // The last piece sets pos to size + 1, which ends the loop; an empty path passes once and adds
    // nothing.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        if (next > pos)
            out.push_back(path.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

// The fallback applies when the segment is missing. A segment that does not start with a number
// gives 0 instead, because strtoull converts nothing.
uint64_t Number(const std::vector<std::string>& segs, size_t i, uint64_t fallback = 0) {
    if (i >= segs.size())
        return fallback;
    return std::strtoull(segs[i].c_str(), nullptr, 10);
}

// Bytes [offset, offset + length) of a body.
using BodyReader = std::function<bool(uint64_t offset, size_t length, std::string& out)>;

// Answers a body of `size` bytes, or the requested range of it.
void AnswerBody(const httplib::Request& req, httplib::Response& res, uint64_t size, BodyReader read,
                const std::string& type = "application/octet-stream") {
    ByteRange slice;
    uint64_t base = 0, length = size;
    res.status = 200;
    // A Range header that ParseByteRange() turns down is ignored, and the whole body goes out with
    // 200.
    if (req.has_header("Range") && ParseByteRange(req.get_header_value("Range"), size, slice)) {
        if (!slice.satisfiable) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(slice.first) + "-" +
                                            std::to_string(slice.last) + "/" + std::to_string(size));
        // Both ends are inclusive, hence the + 1: "bytes=5-9" of 1000 bytes gives base 5 and
        // length 5.
        base = slice.first;
        length = slice.last - slice.first + 1;
    }
    // The library calls this after AnswerBody() has returned, so base and read are captured by
    // value. Its offset counts from the start of the slice; adding base turns it into an offset in
    // the full body.
    res.set_content_provider(length, type, [base, read](size_t offset, size_t len, httplib::DataSink& sink) {
        std::string chunk;
        // Caps a chunk at 64 KiB to bound the memory in use, whatever the body size. The library
        // calls again with the next offset until length bytes are sent.
        const size_t n = std::min<size_t>(len, 1 << 16);
        if (!read(base + offset, n, chunk))
            return false;
        return sink.write(chunk.data(), chunk.size());
    });
}

// A BodyReader that needs no stored data: each byte depends on its absolute offset alone, so a
// range holds the same bytes as that part of the full body.
bool Generate(uint64_t offset, size_t length, std::string& out) {
    out.resize(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(GeneratedByte(offset + i));
    return true;
}

}  // namespace

HttpPeer::HttpPeer(std::string root, int port) : state_(std::make_shared<State>()) {
    state_->root = std::move(root);
    // The handlers are stored inside State's own server, so a shared_ptr captured there would keep
    // State alive forever. The plain pointer is enough because the destructor joins the listener
    // before state_ goes.
    State* st = state_.get();
    auto& svr = st->server;
    // Enough workers for every request a test keeps in flight, stalled ones included.
    svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // One request per connection, announced with "Connection: close": idle
    // keep-alive connections would hold a worker (and Stop()) for seconds, and a
    // client reusing one that the peer is just closing would see it fail.
    svr.set_keep_alive_max_count(1);

    auto handler = [st](const httplib::Request& req, httplib::Response& res) {
        // The peer answers ranges itself: cpp-httplib's own range handling would cut
        // the answer a second time.
        const_cast<httplib::Request&>(req).ranges.clear();
        {
            // The entry is made before any delay or stall, so a test can poll Count() to learn
            // that a request has arrived while its answer is still pending.
            LoggedRequest entry{req.method, req.path, {}, req.body};
            for (const auto& [n, v] : req.headers) {
                if (!IsConnectionHeader(n))
                    entry.headers.emplace_back(n, v);
            }
            std::lock_guard lock(st->mu);
            st->log.push_back(std::move(entry));
            st->counts[req.path]++;
        }
        const std::vector<std::string> segs = Segments(req.path);
        size_t i = 0;
        // Delays can be chained, each taking two segments: "/delay/60/status/200" waits 60 ms and
        // moves i from 0 to 2, where "status" is the route. A "delay" with no segment after it is
        // not treated as one.
        while (i + 1 < segs.size() && segs[i] == "delay") {
            st->Delay(static_cast<long>(Number(segs, i + 1)));
            i += 2;
        }
        const std::string route = i < segs.size() ? segs[i] : "";
        if (route == "status") {
            const int code = static_cast<int>(Number(segs, i + 1, 200));
            res.status = code;
            if (code >= 200 && code < 300)
                res.set_header("Last-Modified", kLastModified);
            // HTTP allows no body with 204 and 304, so a client would not expect one there.
            if (code != 304 && code != 204)
                res.set_content("status " + std::to_string(code) + "\n", "text/plain");
        } else if (route == "empty") {
            res.status = 200;
            res.set_content("", "text/plain");
        } else if (route == "gen") {
            res.set_header("Last-Modified", kLastModified);
            AnswerBody(req, res, Number(segs, i + 1), Generate);
        } else if (route == "stall-headers" || route == "stall-body" || route == "close") {
            // These three routes share one provider and differ in their numbers.
            // "/stall-headers/100" gives after 0 and size 100; "/stall-body/10/30" gives after 10
            // and size 30.
            const bool headersOnly = route == "stall-headers";
            const uint64_t after = headersOnly ? 0 : Number(segs, i + 1);
            const uint64_t size = headersOnly ? Number(segs, i + 1) : Number(segs, i + 2);
            const bool close = route == "close";
            res.status = 200;
            res.set_content_provider(
                size, "application/octet-stream",
                [st, after, size, close](size_t offset, size_t len, httplib::DataSink& sink) {
                    // Sends the part before the stopping point, cut so that it ends exactly at
                    // after. If after is not below size, the body ends here and the request
                    // neither stalls nor breaks off.
                    if (offset < after) {
                        std::string chunk;
                        Generate(offset, std::min<uint64_t>(len, after - offset), chunk);
                        return sink.write(chunk.data(), chunk.size());
                    }
                    // The full size is already announced in the headers, so returning false here
                    // leaves the client with a body that is too short.
                    if (close || !st->WaitForRelease())
                        return false;  // cpp-httplib drops the connection
                    // After a release the rest is generated from the current offset, so the client
                    // receives the same bytes as without the stall.
                    std::string chunk;
                    Generate(offset, std::min<uint64_t>(len, size - offset), chunk);
                    return sink.write(chunk.data(), chunk.size());
                });
        } else if (route == "echo") {
            // Headers are listed in the order of the library's container, which need not be the
            // order in which the client sent them.
            std::string text = req.method + " " + req.path + "\n";
            for (const auto& [n, v] : req.headers) {
                if (!IsConnectionHeader(n))
                    text += n + ": " + v + "\n";
            }
            text += "\n" + req.body;
            res.status = 200;
            res.set_content(text, "text/plain");
        } else if (route == "redirect") {
            std::string to;
            // Rebuilds the target from the remaining segments: "/redirect/gen/10" gives "/gen/10".
            // A trailing slash is lost, and without segments the target is "/".
            for (size_t k = i + 1; k < segs.size(); ++k)
                to += "/" + segs[k];
            res.set_redirect(to.empty() ? "/" : to);
        } else if (route == "setcookie" && i + 2 < segs.size()) {
            res.status = 200;
            // Reached only with both a name and a value present; a shorter path is looked up as a
            // file instead.
            res.set_header("Set-Cookie", segs[i + 1] + "=" + segs[i + 2] + "; Path=/");
            res.set_content("cookie set\n", "text/plain");
        } else {
            bool found = false;
            // Without a root there is no file lookup. A path with ".." anywhere, even inside a
            // name such as "a..b", gets the 404 below.
            if (!st->root.empty() && req.path.find("..") == std::string::npos) {
                const std::string file = st->root + req.path;
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat sb {};
                // Checks the opened descriptor rather than the path, so type and size belong to
                // the file that is read. Directories open too, but fail S_ISREG and end in 404.
                if (fd >= 0 && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
                    found = true;
                    // The reader is copied into a std::function and runs after this handler, so
                    // the descriptor is shared by the copies and closed with the last one.
                    auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
                        ::close(*p);
                        delete p;
                    });
                    AnswerBody(req, res, static_cast<uint64_t>(sb.st_size),
                               [owned](uint64_t offset, size_t length, std::string& out) {
                                   out.resize(length);
                                   // pread takes the offset explicitly and leaves no file position
                                   // to keep in step between calls.
                                   const ssize_t n =
                                       pread(*owned, out.data(), length, static_cast<off_t>(offset));
                                   // Covers a read error and a file that became shorter since
                                   // fstat; the answer then breaks off, as its length is already
                                   // announced.
                                   if (n <= 0)
                                       return false;
                                   // A short read is passed on as it is; the library asks for the
                                   // remainder at the next offset.
                                   out.resize(static_cast<size_t>(n));
                                   return true;
                               });
                } else if (fd >= 0) {
                    ::close(fd);
                }
            }
            if (!found) {
                res.status = 404;
                res.set_content("not found\n", "text/plain");
            }
        }
    };
    svr.Get(".*", handler);
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Delete(".*", handler);
    svr.Patch(".*", handler);
    svr.Options(".*", handler);

    // Binding happens here rather than in the listener thread, so the port is known when the
    // constructor returns and a failure can be thrown to the caller.
    if (port == 0) {
        port_ = svr.bind_to_any_port("127.0.0.1");
    } else if (svr.bind_to_port("127.0.0.1", port)) {
        port_ = port;
    } else {
        port_ = -1;
    }
    // Thrown before the thread exists. A joinable std::thread destroyed during unwinding would
    // terminate the program.
    if (port_ <= 0)
        throw std::runtime_error("http-peer: cannot listen on 127.0.0.1");
    st->listener = std::thread([st] { st->server.listen_after_bind(); });
    // Requests may arrive before the listener thread runs: the socket is already listening.
}

HttpPeer::~HttpPeer() {
    Stop();
}

std::string HttpPeer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpPeer::Release() {
    std::lock_guard lock(state_->mu);
    // Changed under the lock, so a waiter cannot miss the notification between testing its
    // condition and going to sleep.
    state_->releases++;
    state_->cv.notify_all();
}

void HttpPeer::Stop() {
    {
        // Waiting requests must be woken first: the listener ends only when its workers have
        // finished, so join() would otherwise wait for a stalled one. The lock is dropped before
        // joining because those workers need it to wake up.
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
        state_->cv.notify_all();
    }
    // False after an earlier Stop(), which makes a repeated call, such as the destructor's, do
    // nothing more.
    if (state_->listener.joinable()) {
        // stop() before the listener entered its loop would be lost; wait until it runs.
        while (!state_->server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state_->server.stop();
        state_->listener.join();
    }
}

std::vector<LoggedRequest> HttpPeer::Log() const {
    std::lock_guard lock(state_->mu);
    // Returns a copy taken under the lock, so later requests do not change what the caller holds.
    return state_->log;
}

int HttpPeer::Count(const std::string& path) const {
    std::lock_guard lock(state_->mu);
    // The key is the whole path with its parameters, so "/gen/10" and "/gen/20" count separately.
    // find() adds no entry for an unknown path.
    auto it = state_->counts.find(path);
    return it == state_->counts.end() ? 0 : it->second;
}

int HttpPeer::TotalCount() const {
    std::lock_guard lock(state_->mu);
    int total = 0;
    for (const auto& c : state_->counts)
        total += c.second;
    return total;
}

}  // namespace zn::test
