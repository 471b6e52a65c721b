/*
 * Wraps IPv4 TCP sockets, name lookup and readiness waits behind calls that answer true or false.
 * Most failures store a code of this layer in one process-wide last error, while errno keeps the
 * system's reason. Connect looks the host up, creates the socket, sets its blocking mode and then
 * connects; Listen creates, sets options, binds and listens. The select-style calls share Poll and
 * differ only in how sockets go in and results come out. Socket variables hold -1 when closed, and
 * Close relies on that.
 */
#include "core/net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/base/Time.h"
#include "core/net/internal/SocketResolve.h"

namespace Corvanth::Socket {
namespace {

constexpr size_t kHostNameSize = 256;
// Sizes the stack array in ResolveHostFirst; further addresses of a host are ignored there.
constexpr uint32_t kFirstAddressLookups = 64;
constexpr int kDiscardedDraws = 5;
constexpr uint64_t kMicrosecondsPerSecond = 1000000;

// What select would call readable and writable, from poll's answer.
constexpr short kReadableEvents = POLLIN | POLLHUP | POLLERR;
// Poll reports POLLHUP and POLLERR unasked, so requests need only name POLLIN and POLLOUT. A bare
// hang-up counts as readable but not as writable.
constexpr short kWritableEvents = POLLOUT | POLLERR;

// Shared by all threads, unlike errno: a failure on another thread can replace the code before it
// is read. Relaxed order is enough because no other data is published through it.
std::atomic<int32_t> gLastError{0};

// Answers false so that callers can write `return ok || Fail(code)`.
bool Fail(int32_t code) {
    SetLastError(code);
    return false;
}

// Sets or clears O_NONBLOCK; touches neither the last error nor, on success, errno.
bool SwitchNonBlocking(int socket, bool nonBlocking) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0)
        return false;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(socket, F_SETFL, wanted) == 0;
}

// A buffer size as CreateTcp takes it: -1 keeps the default, 0 is the layer's
// default. The kernel reports twice what it was given, so a size given before
// reads back as different and is simply set again.
void ApplyBufferSize(int socket, int option, int size) {
    if (size == kSystemBufferSize)
        return;
    if (size == 0)
        size = kDefaultBufferSize;
    int current = 0;
    socklen_t length = sizeof(current);
    if (getsockopt(socket, SOL_SOCKET, option, &current, &length) == 0 && current == size)
        return;
    // A refused size is not reported; the socket then keeps the buffer it had.
    setsockopt(socket, SOL_SOCKET, option, &size, sizeof(size));
}

// Naming the socket type makes getaddrinfo list an address once instead of once per type.
addrinfo StreamHints() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    return hints;
}

// ppoll with select's contract: -1 on failure, and a descriptor select would
// refuse (not open) fails the whole call with EBADF. The timeout keeps its
// microseconds.
int Poll(pollfd* fds, size_t n, uint64_t timeoutMicroseconds) {
    timespec timeout{};
    // 1500000 microseconds become 1 second and 500000000 nanoseconds; tv_nsec must stay below one
    // second.
    timeout.tv_sec = static_cast<time_t>(timeoutMicroseconds / kMicrosecondsPerSecond);
    timeout.tv_nsec = static_cast<long>((timeoutMicroseconds % kMicrosecondsPerSecond) * 1000);
    const int ready = ppoll(fds, n, &timeout, nullptr);
    if (ready <= 0)
        return ready;
    for (size_t i = 0; i < n; ++i) {
        // Poll itself succeeds on a descriptor that is not open and counts it among the ready
        // ones, so it has to be picked out here.
        if (fds[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    }
    return ready;
}

// Reads a list ended by -1 into `fds` with `events`; answers its length.
size_t AppendList(const int* list, short events, std::vector<pollfd>* fds) {
    size_t n = 0;
    for (; list && list[n] != -1; ++n)
        fds->push_back(pollfd{list[n], events, 0});
    return n;
}

// Keeps, in order, the entries of `list` whose poll answer has `events`.
bool KeepReady(int* list, const pollfd* fds, size_t n, short events) {
    if (!list)
        return false;
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (fds[i].revents & events)
            list[kept++] = fds[i].fd;
    }
    // At most `n` entries are kept, so the terminator lands at or before the place of the list's
    // original -1.
    list[kept] = -1;
    return kept > 0;
}

}  // namespace

namespace internal {

// `*count` is the capacity of `entries` on the way in and the number written on the way out.
bool TakeAddresses(const addrinfo* answer, sockaddr_in* entries, uint32_t* count) {
    const uint32_t capacity = *count;
    uint32_t copied = 0;
    bool found = false;
    for (const addrinfo* a = answer; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr)
            continue;
        // Set before the capacity test, so a capacity of 0 still answers true for a host that has
        // an address.
        found = true;
        if (copied == capacity)
            break;
        // Only the address is filled in. Family and port stay 0, which is why Connect sets both
        // before using the entry.
        std::memset(&entries[copied], 0, sizeof(entries[copied]));
        entries[copied].sin_addr = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        ++copied;
    }
    *count = copied;
    if (!found)
        return false;
    // Compared in host byte order, so the order is numeric and the shuffle starts from the same
    // sequence whatever order the resolver gave.
    std::sort(entries, entries + copied, [](const sockaddr_in& a, const sockaddr_in& b) {
        return ntohl(a.sin_addr.s_addr) < ntohl(b.sin_addr.s_addr);
    });
    // Spreads the callers of one host over its addresses.
    srand(Time::MillisecondsSinceBoot());
    for (int i = 0; i < kDiscardedDraws; ++i)
        rand();
    // Swaps each place with itself or a later one. With 3 entries the steps are drawn from 0 to 2,
    // then 0 to 1, then 0; `copied - i` is at least 1, so the remainder is defined.
    for (uint32_t i = 0; i < copied; ++i) {
        const uint32_t step = static_cast<uint32_t>(rand()) % (copied - i);
        if (step != 0)
            std::swap(entries[i], entries[i + step]);
    }
    return true;
}

}  // namespace internal

// Success does not reset the code, so it means something only right after a call that reported
// failure.
int32_t GetLastError() {
    return gLastError.load(std::memory_order_relaxed);
}

void SetLastError(int32_t code) {
    gLastError.store(code, std::memory_order_relaxed);
}

int GetErrno() {
    return errno;
}

void SetErrno(int value) {
    errno = value;
}

// Reads errno, so call it before anything else can change that value.
int32_t TranslateError(int32_t operation) {
    return TranslateErrorValue(errno, operation);
}

// The two special codes depend on the operation: EINPROGRESS is translated only for a connect,
// EAGAIN only for a send or receive. Other values come back as plain errno numbers.
int32_t TranslateErrorValue(int32_t value, int32_t operation) {
    if (value == EINPROGRESS && operation == kOperationConnect)
        return kErrorInProgress;
    if (value == EAGAIN && (operation == kOperationSend || operation == kOperationReceive))
        return kErrorWouldBlock;
    return value;
}

// `high` is left out unless both bounds are equal: 5 and 8 give 5, 6 or 7. The equality test also
// prevents a remainder by zero.
int RandomInRange(int low, int high) {
    if (high == low)
        return low;
    return low + rand() % (high - low);
}

bool ResolveHost(const char* host, sockaddr_in* entries, uint32_t* count) {
    if (!count)
        return Fail(kErrorLookup);
    char name[kHostNameSize] = {};
    if (!host) {
        // A null host stands for this machine. The buffer is zeroed and one byte held back, so the
        // name stays terminated even if it is cut short.
        if (gethostname(name, sizeof(name) - 1) != 0) {
            *count = 0;
            return Fail(kErrorLookup);
        }
        host = name;
    }
    const addrinfo hints = StreamHints();
    addrinfo* answer = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answer) != 0) {
        *count = 0;
        return Fail(kErrorLookup);
    }
    const bool found = internal::TakeAddresses(answer, entries, count);
    freeaddrinfo(answer);
    return found || Fail(kErrorLookup);
}

// Takes the first entry after the shuffle, so repeated calls for a host with several addresses can
// give different ones.
bool ResolveHostFirst(const char* host, sockaddr_in* address) {
    sockaddr_in entries[kFirstAddressLookups];
    uint32_t count = kFirstAddressLookups;
    if (!ResolveHost(host, entries, &count) || count == 0)
        return false;
    *address = entries[0];
    return true;
}

// Appends to `texts` without clearing it, in the resolver's order and unshuffled. Unlike in
// ResolveHost, a null host fails, because getaddrinfo needs a host or a service name.
bool ResolveHostText(const char* host, std::vector<std::string>& texts) {
    const addrinfo hints = StreamHints();
    addrinfo* answer = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answer) != 0)
        return Fail(kErrorLookup);
    for (const addrinfo* a = answer; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text,
                      sizeof(text)))
            texts.emplace_back(text);
    }
    freeaddrinfo(answer);
    return true;
}

bool CreateTcp(int* socket, int receiveSize, int sendSize) {
    *socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (*socket < 0) {
        *socket = -1;
        return Fail(kErrorCreate);
    }
    // Set before any connect or listen, since TCP settles its window scaling while the connection
    // is being set up.
    ApplyBufferSize(*socket, SO_RCVBUF, receiveSize);
    ApplyBufferSize(*socket, SO_SNDBUF, sendSize);
    // No socket option keeps SIGPIPE away here; senders use MSG_NOSIGNAL.
    return true;
}

bool SetBlocking(int socket) {
    return SwitchNonBlocking(socket, false) || Fail(kErrorSetBlocking);
}

bool SetNonBlocking(int socket) {
    return SwitchNonBlocking(socket, true) || Fail(kErrorSetNonBlocking);
}

// `*socket` must be -1 or a socket to give up on entry: a failed lookup closes whatever it holds,
// while a successful one overwrites it.
bool Connect(const char* host, uint16_t port, int* socket, int receiveSize, int sendSize, bool blocking) {
    sockaddr_in address{};
    if (!ResolveHostFirst(host, &address)) {
        Close(socket);
        return Fail(kErrorLookup);
    }
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (!CreateTcp(socket, receiveSize, sendSize))
        return false;
    if (!(blocking ? SetBlocking(*socket) : SetNonBlocking(*socket))) {
        Close(socket);
        return false;
    }
    if (connect(*socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return true;
    // The answer is false here as well, but the socket stays open and the last error is untouched.
    // A caller tells this from a real failure by `*socket` not being -1, then waits for it to
    // become writable and asks CheckConnected.
    if (TranslateError(kOperationConnect) == kErrorInProgress)
        return false;  // under way; the caller waits for it
    SetLastError(kErrorConnect);
    Close(socket);
    return false;
}

bool Listen(uint16_t port, int* socket, bool reuseAddress, int backlog, int receiveSize, int sendSize,
            bool loopbackOnly, bool nonBlocking) {
    if (!CreateTcp(socket, receiveSize, sendSize))
        return false;
    // Every failure after the socket exists goes through here, so the caller is left with -1 and
    // nothing to close.
    const auto fail = [socket](int32_t code) {
        SetLastError(code);
        Close(socket);
        return false;
    };
    const int one = 1;
    // Has to precede bind, which is where the address conflict is checked.
    if (reuseAddress && setsockopt(*socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        return fail(kErrorReuseAddress);
    if (nonBlocking && !SwitchNonBlocking(*socket, true))
        return fail(kErrorSetNonBlocking);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(*socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return fail(kErrorBind);
    if (listen(*socket, backlog) != 0)
        return fail(kErrorListen);
    return true;
}

// With a non-blocking listener, having no client waiting also ends as kErrorAccept; errno tells
// the cases apart. On Linux the new socket starts out blocking whatever the listener's mode.
// `*peer` is written only on success.
bool Accept(int listening, int* socket, sockaddr_in* peer) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    *socket = accept(listening, reinterpret_cast<sockaddr*>(&address), &length);
    if (*socket < 0) {
        *socket = -1;
        return Fail(kErrorAccept);
    }
    // No no-SIGPIPE option to set on the new socket (see CreateTcp).
    if (peer)
        *peer = address;
    return true;
}

bool Close(int* socket) {
    if (!socket || *socket == -1)
        return true;
    // Kept so that a caller closing after a failure, as Connect does, still finds the errno of
    // that failure. Null or an already closed socket is accepted, so closing twice through the
    // same variable is harmless.
    const int saved = errno;
    SwitchNonBlocking(*socket, false);
    close(*socket);
    *socket = -1;
    errno = saved;
    return true;
}

// Takes the state bits of a finished wait: 0 when neither bit is set, 1 when no error is pending,
// -1 otherwise. Reading SO_ERROR clears it, so errno holds the only copy and a second call would
// answer 1.
int CheckConnected(int socket, uint32_t mode) {
    if (!(mode & (kReadable | kWritable)))
        return 0;
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        return -1;
    if (pending == 0)
        return 1;
    errno = pending;
    return -1;
}

// `states` stays indexed like `sockets`, while `*count` turns into the number of ready ones. Of
// three sockets with only the last readable, `*count` is 1 and `states` is 0, 0, kReadable, so
// keep the original length for walking it. A failed poll looks like a time-out.
bool SelectList(const int* sockets, uint32_t* states, uint32_t* count, uint64_t timeoutMicroseconds) {
    if (!count)
        return false;
    const uint32_t n = *count;
    *count = 0;
    if (n == 0)
        return false;
    std::vector<pollfd> fds(n);
    for (uint32_t i = 0; i < n; ++i)
        fds[i] = pollfd{sockets[i], POLLIN | POLLOUT, 0};
    const bool failed = Poll(fds.data(), n, timeoutMicroseconds) < 0;
    uint32_t ready = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t state = 0;
        if (!failed && (fds[i].revents & kReadableEvents))
            state |= kReadable;
        if (!failed && (fds[i].revents & kWritableEvents))
            state |= kWritable;
        states[i] = state;
        ready += state != 0;
    }
    *count = ready;
    return ready > 0;
}

bool SelectLists(int* readList, int* writeList, uint64_t timeoutMicroseconds) {
    std::vector<pollfd> fds;
    const size_t reads = AppendList(readList, POLLIN, &fds);
    const size_t writes = AppendList(writeList, POLLOUT, &fds);
    if (fds.empty())
        return false;
    if (Poll(fds.data(), fds.size(), timeoutMicroseconds) < 0) {
        for (pollfd& fd : fds)
            fd.revents = 0;  // nothing counts as ready
    }
    // The read entries come first in `fds`, the write entries from index `reads` on. Both calls
    // run before the results are combined; a short-circuit would leave the write list untrimmed.
    const bool readReady = KeepReady(readList, fds.data(), reads, kReadableEvents);
    const bool writeReady = KeepReady(writeList, fds.data() + reads, writes, kWritableEvents);
    return readReady || writeReady;
}

bool SocketSet::Contains(int socket) const {
    return std::find(sockets_.begin(), sockets_.end(), socket) != sockets_.end();
}

bool SelectAny(SocketSet* readSet, SocketSet* writeSet, uint64_t timeoutMicroseconds, int count, ...) {
    // Cleared ahead of every return, so a time-out or failure leaves empty sets rather than old
    // members.
    if (readSet)
        readSet->Clear();
    if (writeSet)
        writeSet->Clear();
    std::vector<pollfd> fds;
    const short events = static_cast<short>((readSet ? POLLIN : 0) | (writeSet ? POLLOUT : 0));
    va_list sockets;
    va_start(sockets, count);
    for (int i = 0; i < count; ++i) {
        // Exactly `count` int arguments must follow. Closed sockets, given as -1, are read past
        // but not polled.
        const int socket = va_arg(sockets, int);
        if (socket != -1)
            fds.push_back(pollfd{socket, events, 0});
    }
    va_end(sockets);
    if (fds.empty() || events == 0)
        return false;
    if (Poll(fds.data(), fds.size(), timeoutMicroseconds) < 0)
        return false;
    bool any = false;
    for (const pollfd& fd : fds) {
        if (readSet && (fd.revents & kReadableEvents)) {
            readSet->Add(fd.fd);
            any = true;
        }
        if (writeSet && (fd.revents & kWritableEvents)) {
            writeSet->Add(fd.fd);
            any = true;
        }
    }
    return any;
}

// No setup is needed before the other calls here, so this cannot fail.
bool Initialize() {
    return true;
}

}  // namespace Corvanth::Socket
