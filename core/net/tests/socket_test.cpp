/*
 * Runs the socket layer against real loopback connections and compares its answers with what the
 * kernel reports. Listener and ConnectedPair supply the two ends of a connection, and both ends
 * are driven from one thread, since the kernel completes a connect before the listener accepts it.
 * Errors travel by two routes, the layer's own last error and errno, so tests preset one or both
 * to see which a call writes. The readiness checks run twice, on low and on high descriptor
 * numbers. Address handling is tested on hand-built lookup answers first and on real lookups
 * afterwards.
 */
#include "core/net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/net/internal/SocketResolve.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Socket {
namespace {

// Generous bound for waits that end as soon as the socket is ready.
constexpr uint64_t kReadyWithin = 10 * 1000000ull;
// Stored as the last error before a call, so that a call which leaves it alone can be told from
// one that writes it.
constexpr int32_t kSentinel = 4242;

// Listening on port 0 lets the kernel pick a free port, and getsockname is how the test learns
// which. A failure gives 0, which the callers read as no listener.
uint16_t BoundPort(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// F_GETFD changes nothing and fails on a number that is not open. The answer speaks for the old
// socket only while no new descriptor has taken over its number.
bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A listener on an ephemeral port of 127.0.0.1, closed at the end of the scope.
struct Listener {
    // If Listen fails, the port stays 0, which is what tests check before they connect.
    int socket = -1;
    uint16_t port = 0;
    Listener() {
        // The arguments after the socket are address reuse, the backlog, the two buffer sizes,
        // loopback only and non-blocking.
        if (Listen(0, &socket, true, 16, kSystemBufferSize, kSystemBufferSize, true, false))
            port = BoundPort(socket);
    }
    ~Listener() { Close(&socket); }
};

// A port of 127.0.0.1 that was bound and is free again: nothing accepts there.
uint16_t RefusingPort() {
    Listener gone;
    // The port is copied into the return value before the destructor closes the listener, so the
    // caller gets a number that has just been freed.
    return gone.port;
}

// Each scenario is a lambda, so a failed ASSERT leaves only that scenario and the loop goes on
// with the next one.
TEST(Socket, LoopbackScenariosBehaveAsTheirCallersExpect) {
    struct Scenario {
        const char* name;
        std::function<void()> run;
    } scenarios[] = {
        {"a blocking connect reaches a loopback-only listener and is accepted from 127.0.0.1",
         [] {
             Listener listener;
             ASSERT_NE(listener.port, 0);
             int client = -1;
             ASSERT_TRUE(
                 Connect("127.0.0.1", listener.port, &client, kSystemBufferSize, kSystemBufferSize, true));
             int accepted = -1;
             sockaddr_in peer{};
             ASSERT_TRUE(Accept(listener.socket, &accepted, &peer));
             EXPECT_EQ(peer.sin_family, AF_INET);
             EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
             char byte = 'x';
             // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
             // SIGPIPE that would end the test program.
             EXPECT_EQ(send(client, &byte, 1, MSG_NOSIGNAL), 1);
             char got = 0;
             EXPECT_EQ(recv(accepted, &got, 1, 0), 1);
             EXPECT_EQ(got, 'x');
             Close(&client);
             Close(&accepted);
             EXPECT_EQ(client, -1);
             EXPECT_EQ(accepted, -1);
         }},
        {"a connect by the name localhost reaches the same listener",
         [] {
             Listener listener;
             int client = -1;
             ASSERT_TRUE(Connect("localhost", listener.port, &client, 0, 0, true));
             int accepted = -1;
             EXPECT_TRUE(Accept(listener.socket, &accepted, nullptr));
             Close(&client);
             Close(&accepted);
         }},
        {"a non-blocking connect is left under way with the last error untouched",
         [] {
             Listener listener;
             SetLastError(kSentinel);
             int client = -1;
             // False here does not mean failure: the connect is still under way, and the socket
             // variable tells the two apart by holding a descriptor instead of -1.
             EXPECT_FALSE(
                 Connect("127.0.0.1", listener.port, &client, kSystemBufferSize, kSystemBufferSize, false));
             ASSERT_NE(client, -1);
             EXPECT_EQ(GetLastError(), kSentinel);
             EXPECT_TRUE(fcntl(client, F_GETFL) & O_NONBLOCK);
             SocketSet writable;
             // A connect that has finished, well or badly, makes the socket writable;
             // CheckConnected then tells which of the two it was.
             ASSERT_TRUE(SelectAny(nullptr, &writable, kReadyWithin, 1, client));
             EXPECT_TRUE(writable.Contains(client));
             EXPECT_EQ(CheckConnected(client, kWritable), 1);
             Close(&client);
         }},
        {"a refused blocking connect closes the socket and stores the connect error",
         [] {
             const uint16_t port = RefusingPort();
             SetLastError(0);
             int client = -1;
             EXPECT_FALSE(Connect("127.0.0.1", port, &client, kSystemBufferSize, kSystemBufferSize, true));
             EXPECT_EQ(client, -1);
             EXPECT_EQ(GetLastError(), kErrorConnect);
             // The refusal is still in errno although the socket has been closed since, so closing
             // must not overwrite it.
             EXPECT_EQ(GetErrno(), ECONNREFUSED);
         }},
        {"a refused non-blocking connect reports the refusal through CheckConnected",
         [] {
             const uint16_t port = RefusingPort();
             int client = -1;
             EXPECT_FALSE(Connect("127.0.0.1", port, &client, kSystemBufferSize, kSystemBufferSize, false));
             ASSERT_NE(client, -1);
             EXPECT_EQ(GetErrno(), EINPROGRESS);
             SocketSet writable;
             ASSERT_TRUE(SelectAny(nullptr, &writable, kReadyWithin, 1, client));
             // Cleared so that the ECONNREFUSED below can only come from CheckConnected, not from
             // an earlier call.
             SetErrno(0);
             EXPECT_EQ(CheckConnected(client, kWritable), -1);
             EXPECT_EQ(GetErrno(), ECONNREFUSED);
             // Without a readiness flag the connect counts as undecided: 0, next to 1 for
             // connected and -1 for failed.
             EXPECT_EQ(CheckConnected(client, 0), 0);
             Close(&client);
         }},
        {"a host without address fails the connect and closes the socket variable",
         [] {
             int client = -1;
             ASSERT_TRUE(CreateTcp(&client, kSystemBufferSize, kSystemBufferSize));
             // Connect sets the variable to -1, so the number is kept here to check that the
             // descriptor itself was closed too.
             const int before = client;
             EXPECT_FALSE(Connect("", 80, &client, kSystemBufferSize, kSystemBufferSize, true));
             EXPECT_EQ(client, -1);
             EXPECT_FALSE(IsOpen(before));
             EXPECT_EQ(GetLastError(), kErrorLookup);
         }},
        {"a second listener on a port in use without address reuse fails to bind",
         [] {
             Listener first;
             // A value other than -1 shows that a failing Listen resets the variable itself.
             int second = 12345;
             EXPECT_FALSE(
                 Listen(first.port, &second, false, 4, kSystemBufferSize, kSystemBufferSize, true, false));
             EXPECT_EQ(second, -1);
             EXPECT_EQ(GetLastError(), kErrorBind);
         }},
        {"a non-blocking listener has no connection to accept yet",
         [] {
             int listener = -1;
             ASSERT_TRUE(Listen(0, &listener, true, 4, kSystemBufferSize, kSystemBufferSize, true, true));
             EXPECT_TRUE(fcntl(listener, F_GETFL) & O_NONBLOCK);
             int accepted = 12345;
             EXPECT_FALSE(Accept(listener, &accepted, nullptr));
             EXPECT_EQ(accepted, -1);
             EXPECT_EQ(GetLastError(), kErrorAccept);
             // TranslateError reads the errno that the failed accept left behind, so Accept has to
             // keep it intact while it stores its own last error.
             EXPECT_EQ(TranslateError(kOperationReceive), kErrorWouldBlock);
             Close(&listener);
         }},
        {"close keeps the errno a caller is about to report",
         [] {
             int s = -1;
             ASSERT_TRUE(CreateTcp(&s, kSystemBufferSize, kSystemBufferSize));
             const int fd = s;
             // Close does not report EXDEV on a socket, so finding it afterwards shows that the
             // earlier value was kept.
             SetErrno(EXDEV);
             EXPECT_TRUE(Close(&s));
             EXPECT_EQ(GetErrno(), EXDEV);
             EXPECT_TRUE(Close(&s));  // -1 again: nothing to do
             EXPECT_EQ(GetErrno(), EXDEV);
             EXPECT_EQ(s, -1);
             EXPECT_FALSE(IsOpen(fd));
         }},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        s.run();
    }
}

// EINPROGRESS has a meaning of its own only for a connect, and EAGAIN only for send and receive.
// In the other pairings the errno value comes back unchanged, as do ECONNREFUSED and EPIPE.
TEST(Socket, ErrnoIsTranslatedByOperation) {
    struct Case {
        int32_t value, operation, expected;
    } cases[] = {
        {0, kOperationConnect, 0},
        {0, kOperationSend, 0},
        {EINPROGRESS, kOperationConnect, kErrorInProgress},
        {EAGAIN, kOperationSend, kErrorWouldBlock},
        {EAGAIN, kOperationReceive, kErrorWouldBlock},
        {EAGAIN, kOperationConnect, EAGAIN},
        {EINPROGRESS, kOperationSend, EINPROGRESS},
        {ECONNREFUSED, kOperationConnect, ECONNREFUSED},
        {EPIPE, kOperationSend, EPIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " for " << c.operation);
        EXPECT_EQ(TranslateErrorValue(c.value, c.operation), c.expected);
        // Set directly before the call that reads it, because the check above may change errno.
        SetErrno(c.value);
        EXPECT_EQ(TranslateError(c.operation), c.expected);
    }
}

// What the kernel reports for a fresh socket given `size` (or nothing, for -1).
// A size the fresh socket reports already is not given again, as CreateTcp
// does: the kernel reports twice a size it was given, so that matters.
int ReferenceBuffer(int option, int size) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int value = 0;
    socklen_t length = sizeof(value);
    getsockopt(s, SOL_SOCKET, option, &value, &length);
    // Linux doubles a size it is given, so 50000 is reported as 100000 as long as the system limit
    // allows it. Passing -1 skips the request and returns the kernel's own choice.
    if (size != -1 && size != value) {
        setsockopt(s, SOL_SOCKET, option, &size, sizeof(size));
        getsockopt(s, SOL_SOCKET, option, &value, &length);
    }
    close(s);
    return value;
}

int BufferOf(int socket, int option) {
    int value = 0;
    socklen_t length = sizeof(value);
    getsockopt(socket, SOL_SOCKET, option, &value, &length);
    return value;
}

// The kernel doubles and caps sizes, so expected values come from a second socket treated the same
// way, not from fixed numbers. A request of 0 stands for kDefaultBufferSize, while
// kSystemBufferSize leaves the kernel's choice alone.
TEST(Socket, BufferSizesMatchWhatTheKernelGivesForTheSameRequest) {
    struct Case {
        int requested;  // given to CreateTcp
        int reference;  // given to the reference socket (-1: nothing)
    } cases[] = {
        {kSystemBufferSize, -1},
        {0, kDefaultBufferSize},
        {50000, 50000},
        {8192, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        int s = -1;
        ASSERT_TRUE(CreateTcp(&s, c.requested, c.requested));
        EXPECT_EQ(BufferOf(s, SO_RCVBUF), ReferenceBuffer(SO_RCVBUF, c.reference));
        EXPECT_EQ(BufferOf(s, SO_SNDBUF), ReferenceBuffer(SO_SNDBUF, c.reference));
        Close(&s);
    }
    // The two directions are set apart.
    int s = -1;
    // The first size is for receiving and the second for sending; had they been swapped, both
    // checks below would see the wrong buffer.
    ASSERT_TRUE(CreateTcp(&s, 50000, kSystemBufferSize));
    EXPECT_EQ(BufferOf(s, SO_RCVBUF), ReferenceBuffer(SO_RCVBUF, 50000));
    EXPECT_EQ(BufferOf(s, SO_SNDBUF), ReferenceBuffer(SO_SNDBUF, -1));
    Close(&s);
}

// Readiness through all three calls, on a connected pair and on a descriptor
// number that is not open; one code a check, so that a failing child says which.
int CheckReadiness(int client, int server, int notOpen) {
    const int sockets[] = {client};
    // 99 is no valid state, so a call that leaves the entry unwritten is noticed.
    uint32_t states[1] = {99};
    uint32_t count = 1;
    // A timeout of 0 only looks. A connected socket with nothing received is writable but not
    // readable.
    if (!SelectList(sockets, states, &count, 0) || count != 1 || states[0] != kWritable)
        return 10;
    char byte = 'r';
    // This byte is never read, so the client stays readable for the checks that follow.
    if (send(server, &byte, 1, MSG_NOSIGNAL) != 1)
        return 11;
    SocketSet arrived;
    if (!SelectAny(&arrived, nullptr, kReadyWithin, 1, client) || !arrived.Contains(client))
        return 12;
    // The count is the number of sockets on the way in and the number of ready ones on the way
    // out, so it is set again before each call.
    count = 1;
    if (!SelectList(sockets, states, &count, kReadyWithin) || count != 1 ||
        states[0] != (kReadable | kWritable))
        return 13;
    int reads[] = {server, client, -1};  // nothing came to the server: only the client stays
    int writes[] = {client, -1};
    // Each list ends with -1. The ready descriptors move to the front and a new -1 follows them,
    // so {server, client, -1} becomes {client, -1}.
    if (!SelectLists(reads, writes, kReadyWithin) || reads[0] != client || reads[1] != -1 ||
        writes[0] != client || writes[1] != -1)
        return 14;
    SocketSet readable, writable;
    // The 3 counts the descriptors that follow it, and those that are -1 are skipped.
    if (!SelectAny(&readable, &writable, kReadyWithin, 3, -1, client, -1) || !readable.Contains(client) ||
        !writable.Contains(client))
        return 15;
    // A descriptor that is not open fails each call as a whole, with EBADF.
    const int withClosed[] = {client, notOpen};
    uint32_t twoStates[2];
    count = 2;
    SetErrno(0);
    if (SelectList(withClosed, twoStates, &count, kReadyWithin) || count != 0 || GetErrno() != EBADF)
        return 16;
    int badReads[] = {client, notOpen, -1};
    SetErrno(0);
    if (SelectLists(badReads, nullptr, kReadyWithin) || badReads[0] != -1 || GetErrno() != EBADF)
        return 17;
    SetErrno(0);
    // The set still holds the client from the call before, so this also shows that a failing call
    // empties it.
    if (SelectAny(&readable, nullptr, kReadyWithin, 2, client, notOpen) || !readable.Empty() ||
        GetErrno() != EBADF)
        return 18;
    // Nothing to wait for answers at once.
    if (SelectAny(&readable, &writable, kReadyWithin, 2, -1, -1))
        return 19;
    return 0;
}

// A connected loopback pair; false when the layer could not make one.
bool ConnectedPair(int* client, int* server) {
    // The listener closes when this function returns, but the accepted connection has a descriptor
    // of its own and stays open.
    Listener listener;
    return listener.port != 0 &&
           Connect("127.0.0.1", listener.port, client, kSystemBufferSize, kSystemBufferSize, true) &&
           Accept(listener.socket, server, nullptr);
}

TEST(Socket, ReadinessIsReportedForLowDescriptors) {
    int client = -1, server = -1;
    ASSERT_TRUE(ConnectedPair(&client, &server));
    int closed = -1;
    ASSERT_TRUE(CreateTcp(&closed, kSystemBufferSize, kSystemBufferSize));
    // Creating and closing a socket gives a number that is known to be free. Opening another
    // descriptor before the check could reuse it and spoil the EBADF cases.
    const int notOpen = closed;
    Close(&closed);
    EXPECT_EQ(CheckReadiness(client, server, notOpen), 0);
    Close(&client);
    Close(&server);
}

// A descriptor set of select holds numbers below 1024; these numbers are far past it.
TEST(Socket, ReadinessIsReportedForDescriptorsAbove1024) {
    // The child raises its own descriptor limit, so the other tests keep theirs. Exit codes 1 to 4
    // mean that the setup failed, and 10 to 19 come from CheckReadiness.
    const zn::test::ChildStatus status = zn::test::RunInChild([] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 1;
        if (limit.rlim_cur < 4096) {
            // The soft limit cannot be raised above the hard one, so a hard limit below 4096 ends
            // in code 2.
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 4096)
                return 2;
        }
        int client = -1, server = -1;
        if (!ConnectedPair(&client, &server))
            return 3;
        // F_DUPFD returns the lowest free number from 3000 up. The duplicate refers to the same
        // connection, which therefore survives closing the low descriptor.
        int high = fcntl(client, F_DUPFD, 3000);
        if (high < 3000)
            return 4;
        Close(&client);
        // 3500 lies under the limit of 4096 but was not opened here, so it serves as the closed
        // descriptor.
        const int result = CheckReadiness(high, server, 3500);
        Close(&high);
        Close(&server);
        return result;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

TEST(Socket, TimeoutKeepsItsMicrosecondsWithinAValidWait) {
    // A ready socket answers at once; a timeout whose remainder were taken
    // whole as nanoseconds would be refused by the wait instead.
    int client = -1, server = -1;
    ASSERT_TRUE(ConnectedPair(&client, &server));
    const int sockets[] = {client};
    uint32_t states[1];
    // Split into seconds and nanoseconds, 1999999 gives 1 s and 999999000 ns. Taken whole it would
    // be 1999999000 ns, and a timespec allows only values below 1000000000.
    for (uint64_t timeout : {uint64_t{0}, uint64_t{999999}, uint64_t{1999999}, uint64_t{3000000}}) {
        SCOPED_TRACE(timeout);
        uint32_t count = 1;
        EXPECT_TRUE(SelectList(sockets, states, &count, timeout));
        EXPECT_EQ(count, 1u);
    }
    Close(&client);
    Close(&server);
}

// A lookup answer of the given IPv4 addresses (host byte order), in that order.
struct Answer {
    // The nodes point into both vectors, so neither may be resized once the constructor has linked
    // them.
    std::vector<sockaddr_in> addresses;
    std::vector<addrinfo> nodes;
    explicit Answer(const std::vector<uint32_t>& list) : addresses(list.size()), nodes(list.size()) {
        for (size_t i = 0; i < list.size(); ++i) {
            addresses[i].sin_family = AF_INET;
            addresses[i].sin_port = htons(99);  // not copied: only the address is
            addresses[i].sin_addr.s_addr = htonl(list[i]);
            nodes[i].ai_family = AF_INET;
            nodes[i].ai_socktype = SOCK_STREAM;
            nodes[i].ai_addrlen = sizeof(sockaddr_in);
            nodes[i].ai_addr = reinterpret_cast<sockaddr*>(&addresses[i]);
            nodes[i].ai_next = i + 1 < list.size() ? &nodes[i + 1] : nullptr;
        }
    }
    // An empty list gives a null pointer, the same as a lookup that found nothing.
    const addrinfo* get() const { return nodes.empty() ? nullptr : nodes.data(); }
};

// A multiset ignores the order, which the shuffle makes unpredictable, but still counts an address
// that appears twice.
std::multiset<uint32_t> AddressesOf(const sockaddr_in* entries, uint32_t count) {
    std::multiset<uint32_t> out;
    for (uint32_t i = 0; i < count; ++i)
        out.insert(ntohl(entries[i].sin_addr.s_addr));
    return out;
}

TEST(Socket, ResolvedAddressesAreCopiedSortedAndShuffled) {
    const uint32_t a = 0x0A000003, b = 0x0A000001, c = 0x0A000002;  // 10.0.0.3, .1, .2
    const Answer answer({a, b, c});
    const sockaddr_in zero{};
    for (int round = 0; round < 20; ++round) {
        sockaddr_in entries[4];
        // The filler bytes would remain visible in a field that TakeAddresses failed to clear.
        std::memset(entries, 0xAB, sizeof(entries));
        uint32_t count = 4;
        ASSERT_TRUE(internal::TakeAddresses(answer.get(), entries, &count));
        ASSERT_EQ(count, 3u);
        EXPECT_EQ(AddressesOf(entries, count), (std::multiset<uint32_t>{a, b, c}));
        for (uint32_t i = 0; i < count; ++i) {
            // Zeroed entries with only the address filled.
            sockaddr_in expected = zero;
            // Family and port are expected to be zero as well, although the answer holds AF_INET
            // and port 99, so a caller has to fill them in before connecting.
            expected.sin_addr = entries[i].sin_addr;
            EXPECT_EQ(std::memcmp(&entries[i], &expected, sizeof(expected)), 0);
        }
        // At most two: the first two of the answer, then sorted and shuffled.
        count = 2;
        ASSERT_TRUE(internal::TakeAddresses(answer.get(), entries, &count));
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(AddressesOf(entries, count), (std::multiset<uint32_t>{a, b}));
    }
}

TEST(Socket, AnswerWithoutIPv4AddressesGivesNone) {
    sockaddr_in entries[2];
    uint32_t count = 2;
    EXPECT_FALSE(internal::TakeAddresses(nullptr, entries, &count));
    EXPECT_EQ(count, 0u);
    // An answer of another family only.
    Answer other({0x7F000001});
    // The node is still in the answer, so it is the family check that has to skip it.
    other.nodes[0].ai_family = AF_INET6;
    count = 2;
    EXPECT_FALSE(internal::TakeAddresses(other.get(), entries, &count));
    EXPECT_EQ(count, 0u);
}

TEST(Socket, RealLookupsOfLoopbackNames) {
    for (const char* host : {"localhost", "127.0.0.1", "127.0.0.7"}) {
        SCOPED_TRACE(host);
        sockaddr_in entries[8];
        uint32_t count = 8;
        ASSERT_TRUE(ResolveHost(host, entries, &count));
        ASSERT_GE(count, 1u);
        const uint32_t expected = std::string(host) == "127.0.0.7" ? 0x7F000007 : INADDR_LOOPBACK;
        // A lookup may return the same address more than once, so the test asks that all entries
        // equal the expected one and does not fix their number.
        EXPECT_EQ(AddressesOf(entries, count).count(expected), count);
        sockaddr_in first{};
        ASSERT_TRUE(ResolveHostFirst(host, &first));
        EXPECT_EQ(ntohl(first.sin_addr.s_addr), expected);
        // The text already in the vector shows that results are appended and earlier contents are
        // kept.
        std::vector<std::string> texts = {"kept"};
        ASSERT_TRUE(ResolveHostText(host, texts));
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[0], "kept");
        for (size_t i = 1; i < texts.size(); ++i)
            EXPECT_EQ(ntohl(inet_addr(texts[i].c_str())), expected);
    }
    // This machine's own name, when its name resolves at all, gives the same as asking by that name.
    char name[256] = {};
    // A name that is cut off may come without a terminator, so the last byte of the zeroed buffer
    // is left out of the size.
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    sockaddr_in mine[8], byName[8];
    uint32_t mineCount = 8, byNameCount = 8;
    const bool resolves = ResolveHost(name, byName, &byNameCount);
    // A null host asks for this machine's own name. If that name does not resolve, both calls must
    // fail alike, and the comparison below is between two empty results.
    EXPECT_EQ(ResolveHost(nullptr, mine, &mineCount), resolves);
    EXPECT_EQ(AddressesOf(mine, mineCount), AddressesOf(byName, byNameCount));
    // A name that cannot be looked up.
    SetLastError(0);
    std::vector<std::string> texts;
    uint32_t count = 8;
    // Unlike null, an empty name is a failed lookup: the count drops to 0 and the lookup error is
    // stored.
    EXPECT_FALSE(ResolveHost("", mine, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetLastError(), kErrorLookup);
    EXPECT_FALSE(ResolveHostText("", texts));
    EXPECT_TRUE(texts.empty());
}

// The low end is included and the high end is not, so 3 and 7 give 3, 4, 5 or 6.
TEST(Socket, RandomInRangeStaysInItsRangeAndAnEmptyRangeGivesItsLowEnd) {
    EXPECT_EQ(RandomInRange(5, 5), 5);
    for (int i = 0; i < 100; ++i) {
        const int r = RandomInRange(3, 7);
        EXPECT_GE(r, 3);
        EXPECT_LT(r, 7);
    }
}

// The tests above use sockets without calling Initialize themselves, so only its return value is
// checked here.
TEST(Socket, EntryPointAnswersTrue) {
    EXPECT_TRUE(Initialize());
}

}  // namespace
}  // namespace Corvanth::Socket
