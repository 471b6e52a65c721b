#include "core/net/NamedPipe.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <vector>

#include "core/thread/Thread.h"
#include "platform/EventQueue.h"

namespace Corvanth::NamedPipe {

namespace {

constexpr char kErrCreateSocket[] = "Error creating domain socket for pipe (%s). Errno: %d\n";
constexpr char kErrConnect[] = "Error connecting pipe (%s). Errno: %d\n";
constexpr char kErrWrite[] = "Error writing to pipe (%s). Errno: %d\n";
constexpr char kErrDisconnected[] = "Pipe (%s) disconnected. Errno: %d\n";
constexpr char kErrCreatePipe[] = "Error creating pipe (%s). Errno: %d\n";
constexpr char kErrEventListener[] = "Error with pipe (%s) event (1). Errno: %d\n";
constexpr char kErrEventWait[] = "Error with pipe (%s) event (2). Errno: %d\n";
constexpr char kErrEventConnection[] = "Error with pipe (%s) event (3). Errno: %d\n";

constexpr size_t kPieceSize = 16384;
constexpr size_t kMaxNameLength = 103;
constexpr int kBacklog = 5;
constexpr int kWaitMs = 100;
// Unsent reply bytes a connection may hold when another reply is due; a client
// that goes on asking without reading is closed instead of growing the queue.
constexpr size_t kMaxUnsent = size_t{1} << 20;
constexpr int kMaxWriteParts = 64;  // iovec entries per write of queued frames
constexpr char kClientThreadName[] = "NamedPipe Client Thread";
constexpr char kServerThreadName[] = "NamedPipe Server Thread";

// The pipe name (cut at 103 characters) as a Unix-domain address.
socklen_t FillAddress(const char* name, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    size_t length = name ? strnlen(name, kMaxNameLength) : 0;
    std::memcpy(address->sun_path, name ? name : "", length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
}

// Writes the whole frame (length then body), going on after short writes and
// interrupted calls. MSG_NOSIGNAL turns a vanished peer into EPIPE instead of
// a SIGPIPE that would end the process.
bool WriteFrame(int fd, const std::string& message) {
    if (message.size() > UINT32_MAX) {
        errno = EMSGSIZE;  // the length field cannot say it
        return false;
    }
    uint32_t length = static_cast<uint32_t>(message.size());
    iovec parts[2] = {{&length, sizeof(length)}, {const_cast<char*>(message.data()), message.size()}};
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = message.empty() ? 1 : 2;
    while (header.msg_iovlen > 0) {
        ssize_t n = sendmsg(fd, &header, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Step past what went out.
        size_t done = static_cast<size_t>(n);
        while (header.msg_iovlen > 0 && done >= header.msg_iov->iov_len) {
            done -= header.msg_iov->iov_len;
            ++header.msg_iov;
            --header.msg_iovlen;
        }
        if (header.msg_iovlen > 0) {
            header.msg_iov->iov_base = static_cast<char*>(header.msg_iov->iov_base) + done;
            header.msg_iov->iov_len -= done;
        }
    }
    return true;
}

// Reads until `size` bytes arrived. Returns size, 0 when the peer closed
// first, or -1 on a failure other than an interruption.
ssize_t ReadFull(int fd, void* buffer, size_t size) {
    size_t have = 0;
    while (have < size) {
        ssize_t n = recv(fd, static_cast<char*>(buffer) + have, size - have, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            return 0;
        }
        have += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

// Closes a descriptor without disturbing the errno a caller is about to report.
void CloseKeepingErrno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

int Fail(Dispatcher* dispatcher, const char* format, int error) {
    dispatcher->ReportError(format, dispatcher->PipeName(), error);
    return -1;
}

// With socket time limits set, a blocking call that made no progress in time
// fails with EAGAIN; it is reported as the timeout it is.
bool TimedOut(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

int FailAfter(Dispatcher* dispatcher, const char* format, int error, bool limited) {
    return Fail(dispatcher, format, limited && TimedOut(error) ? ETIMEDOUT : error);
}

// Bounds every blocking connect, send and receive on `fd` (a Unix-domain
// socket applies the send limit to its connect as well).
bool SetTimeLimits(int fd, uint32_t ms) {
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// A reply frame waiting to be written: the length, then the body.
struct OutFrame {
    uint32_t length = 0;
    std::string body;
};

struct Connection {
    int fd = -1;
    uint32_t expected = 0;    // body bytes still to come; 0 = a new frame begins
    uint32_t lengthHave = 0;  // length bytes of the next frame read so far
    unsigned char lengthBytes[4] = {};
    char buffer[kPieceSize];
    std::deque<OutFrame> unsent;  // replies not yet written in full, oldest first
    size_t frontWritten = 0;      // bytes of unsent.front() already written
    size_t unsentBytes = 0;       // all bytes of `unsent` still to write
    bool watchingWrites = false;  // registered for write readiness
};

class Server {
  public:
    explicit Server(Dispatcher* dispatcher) : dispatcher_(dispatcher) {}
    ~Server() {
        for (Connection& c : connections_) {
            close(c.fd);
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }

    int Run();

  private:
    void Accept();
    void ServeConnection(std::list<Connection>::iterator c);
    bool QueueReply(std::list<Connection>::iterator c, std::string reply);
    bool Flush(std::list<Connection>::iterator c);
    void DropAfterWriteError(std::list<Connection>::iterator c, int error);
    void Drop(std::list<Connection>::iterator c);

    Dispatcher* dispatcher_;
    std::optional<zn::platform::EventQueue> queue_;
    int listener_ = -1;
    bool failed_ = false;  // a failure that ends the run has been reported
    std::list<Connection> connections_;
};

int Server::Run() {
    const char* name = dispatcher_->PipeName();
    listener_ = CreateListener(name);
    if (listener_ < 0) {
        return Fail(dispatcher_, kErrCreatePipe, errno);
    }
    sockaddr_un address;
    FillAddress(name, &address);  // the path actually bound, for the removal at the end
    queue_.emplace();
    int error = queue_->CreationError();
    if (error == 0) {
        error = queue_->AddReadable(listener_);
    }
    if (error != 0) {
        return Fail(dispatcher_, kErrEventListener, error);
    }
    for (;;) {
        if (!dispatcher_->KeepRunning()) {
            queue_->Remove(listener_);
            close(listener_);
            listener_ = -1;
            unlink(address.sun_path);
            return 0;
        }
        zn::platform::EventQueue::Ready ready;
        if (int error = queue_->WaitOne(kWaitMs, &ready); error != 0) {
            return Fail(dispatcher_, kErrEventWait, error);
        }
        const int fd = ready.fd;
        if (fd < 0) {
            continue;
        }
        if (fd == listener_) {
            Accept();
            if (failed_) {
                return -1;
            }
            continue;
        }
        auto c = std::find_if(connections_.begin(), connections_.end(),
                              [fd](const Connection& k) { return k.fd == fd; });
        if (c == connections_.end()) {
            continue;
        }
        if (ready.writable && !c->unsent.empty() && !Flush(c)) {
            continue;  // the connection is gone
        }
        if (ready.readable) {
            ServeConnection(c);
        }
    }
}

void Server::Accept() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    if (int error = queue_->AddReadable(fd); error != 0) {
        Fail(dispatcher_, kErrEventConnection, error);
        failed_ = true;
    }
}

// One read step per event. Reads never block (MSG_DONTWAIT): a frame may
// arrive in any number of pieces, and one slow client must not hold up the
// others or the stop check. "Nothing there yet" is a failed read that simply
// waits for the next event. Writes never block either: see QueueReply.
void Server::ServeConnection(std::list<Connection>::iterator c) {
    if (c->expected == 0) {
        ssize_t n =
            recv(c->fd, c->lengthBytes + c->lengthHave, sizeof(c->lengthBytes) - c->lengthHave, MSG_DONTWAIT);
        if (n < 0) {
            return;
        }
        if (n == 0) {
            Drop(c);
            return;
        }
        c->lengthHave += static_cast<uint32_t>(n);
        if (c->lengthHave < sizeof(c->lengthBytes)) {
            return;  // the rest of the length comes with a later event
        }
        c->lengthHave = 0;
        uint32_t length;
        std::memcpy(&length, c->lengthBytes, sizeof(length));
        if (length == 0) {
            return;  // an empty frame asks for nothing
        }
        c->expected = length;
    }
    size_t want = std::min<size_t>(c->expected, kPieceSize);
    ssize_t n = recv(c->fd, c->buffer, want, MSG_DONTWAIT);
    if (n < 0) {
        return;
    }
    if (n == 0) {
        Drop(c);
        return;
    }
    c->expected -= static_cast<uint32_t>(n);
    bool complete = c->expected == 0;
    dispatcher_->OnData(c->buffer, static_cast<uint32_t>(n), complete);
    if (complete) {
        std::string reply;
        dispatcher_->NextMessage(reply);
        QueueReply(c, std::move(reply));
    }
}

// Replies go out in order through the connection's queue, written as far as
// the socket takes them now and the rest on write readiness, so that a client
// that does not read stalls only itself. False when the connection was closed.
bool Server::QueueReply(std::list<Connection>::iterator c, std::string reply) {
    if (reply.size() > UINT32_MAX) {
        // The length field cannot say it; the connection goes on.
        dispatcher_->ReportError(kErrWrite, dispatcher_->PipeName(), EMSGSIZE);
        return true;
    }
    if (c->unsentBytes > kMaxUnsent) {
        DropAfterWriteError(c, ENOBUFS);
        return false;
    }
    OutFrame& frame = c->unsent.emplace_back();
    frame.length = static_cast<uint32_t>(reply.size());
    frame.body = std::move(reply);
    c->unsentBytes += sizeof(frame.length) + frame.body.size();
    return Flush(c);
}

// One write call per step, so that a client that reads its replies as fast as
// they come cannot keep the server here either; write readiness is watched
// while anything is left. False when a failed write closed the connection.
bool Server::Flush(std::list<Connection>::iterator c) {
    iovec parts[kMaxWriteParts];
    int count = 0;
    size_t skip = c->frontWritten;
    auto add = [&](void* data, size_t size) {
        if (skip >= size) {
            skip -= size;
            return;
        }
        parts[count++] = {static_cast<char*>(data) + skip, size - skip};
        skip = 0;
    };
    for (OutFrame& frame : c->unsent) {
        if (count + 2 > kMaxWriteParts) {
            break;
        }
        add(&frame.length, sizeof(frame.length));
        add(frame.body.data(), frame.body.size());
    }
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
        // MSG_NOSIGNAL: a vanished peer is EPIPE, not a SIGPIPE that ends the process.
        n = sendmsg(c->fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        DropAfterWriteError(c, errno);
        return false;
    }
    size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    c->unsentBytes -= done;
    while (done > 0) {
        const size_t left = sizeof(uint32_t) + c->unsent.front().body.size() - c->frontWritten;
        if (done < left) {
            c->frontWritten += done;
            break;
        }
        done -= left;
        c->unsent.pop_front();
        c->frontWritten = 0;
    }
    const bool watch = !c->unsent.empty();
    if (watch != c->watchingWrites) {
        if (int error = queue_->WatchWritable(c->fd, watch); error != 0) {
            DropAfterWriteError(c, error);
            return false;
        }
        c->watchingWrites = watch;
    }
    return true;
}

// A reply that cannot be written leaves the stream cut inside a frame, or
// unbounded: the failure is reported and the connection closed, and the server
// goes on with the others.
void Server::DropAfterWriteError(std::list<Connection>::iterator c, int error) {
    dispatcher_->ReportError(kErrWrite, dispatcher_->PipeName(), error);
    Drop(c);
}

void Server::Drop(std::list<Connection>::iterator c) {
    queue_->Remove(c->fd);
    close(c->fd);
    connections_.erase(c);
}

}  // namespace

int CreateListener(const char* name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address;
    socklen_t length = FillAddress(name, &address);
    unlink(address.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, kBacklog) != 0) {
        CloseKeepingErrno(fd);
        return -1;
    }
    return fd;
}

int RunClient(Dispatcher* dispatcher) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Fail(dispatcher, kErrCreateSocket, errno);
    }
    const uint32_t idleMs = dispatcher->IdleTimeoutMs();
    const bool limited = idleMs != 0;
    if (limited && !SetTimeLimits(fd, idleMs)) {
        CloseKeepingErrno(fd);
        return Fail(dispatcher, kErrCreateSocket, errno);
    }
    sockaddr_un address;
    socklen_t addressLength = FillAddress(dispatcher->PipeName(), &address);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0) {
        CloseKeepingErrno(fd);
        return FailAfter(dispatcher, kErrConnect, errno, limited);
    }
    std::vector<char> buffer(kPieceSize);
    for (;;) {
        if (!dispatcher->KeepRunning()) {
            close(fd);
            return 0;
        }
        std::string message;
        dispatcher->NextMessage(message);
        if (!WriteFrame(fd, message)) {
            CloseKeepingErrno(fd);
            return FailAfter(dispatcher, kErrWrite, errno, limited);
        }
        uint32_t remaining;
        errno = 0;
        ssize_t got = ReadFull(fd, &remaining, sizeof(remaining));
        if (got < 0 && limited && TimedOut(errno)) {
            CloseKeepingErrno(fd);
            return FailAfter(dispatcher, kErrDisconnected, errno, limited);
        }
        if (got < 0 || (got > 0 && remaining == 0)) {
            continue;  // no reply to this message; send the next one
        }
        if (got == 0) {
            CloseKeepingErrno(fd);
            return Fail(dispatcher, kErrDisconnected, errno);
        }
        while (remaining > 0) {
            size_t want = std::min<size_t>(remaining, kPieceSize);
            errno = 0;
            ssize_t n;
            do {
                n = recv(fd, buffer.data(), want, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                CloseKeepingErrno(fd);
                return FailAfter(dispatcher, kErrDisconnected, errno, limited);
            }
            remaining -= static_cast<uint32_t>(n);
            dispatcher->OnData(buffer.data(), static_cast<uint32_t>(n), remaining == 0);
        }
    }
}

int RunServer(Dispatcher* dispatcher) {
    Server server(dispatcher);
    return server.Run();
}

namespace {

int32_t ClientEntry(void* dispatcher) {
    return RunClient(static_cast<Dispatcher*>(dispatcher));
}

int32_t ServerEntry(void* dispatcher) {
    return RunServer(static_cast<Dispatcher*>(dispatcher));
}

}  // namespace

bool StartClientThread(Dispatcher* dispatcher) {
    return Thread::CreateDetached(ClientEntry, dispatcher, kClientThreadName);
}

bool StartServer(Dispatcher* dispatcher) {
    return Thread::CreateDetached(ServerEntry, dispatcher, kServerThreadName);
}

bool StartServerThread(Dispatcher* dispatcher, Thread::ThreadRecord** thread) {
    return Thread::Create(ServerEntry, dispatcher, thread, kServerThreadName, false, 0);
}

}  // namespace Corvanth::NamedPipe
