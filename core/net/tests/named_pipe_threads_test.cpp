// Named pipes on the core's threads: one server thread answering many client
// threads at once, and the detached start-up forms.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/net/NamedPipe.h"
#include "core/thread/Thread.h"
#include "core/util/MD5.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using Corvanth::NamedPipe::Dispatcher;
using Corvanth::Util::MD5;
using Corvanth::Util::MD5Digest;
using zn::test::Exists;

// Waits (in 1 ms steps, up to 10 s) until `done` holds.
template <typename F>
bool WaitUntil(F done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Random sizes from 1 byte to 1 MiB, spread evenly over the powers of two so
// that small and large messages both occur often.
size_t RandomSize(std::mt19937& rng) {
    unsigned bits = rng() % 21;
    return 1 + rng() % (size_t{1} << bits);
}

// The reply the server sends to a message made of one repeated byte, `tag`.
struct Replies {
    Replies() {
        std::mt19937 rng(12345);
        for (int tag = 0; tag < 256; ++tag) {
            std::string& r = text[tag];
            r.resize(RandomSize(rng));
            for (char& c : r) {
                c = static_cast<char>(rng());
            }
            digest[tag] = MD5::Digest(r.data(), r.size());
        }
    }
    std::array<std::string, 256> text;
    std::array<MD5Digest, 256> digest;
};

const Replies& TheReplies() {
    static const Replies replies;
    return replies;
}

void Record(std::mutex& m, std::vector<std::string>& into, const char* format, const char* name, int error) {
    char text[512];
    std::snprintf(text, sizeof text, format, name, error);
    std::lock_guard<std::mutex> hold(m);
    into.push_back(text);
}

// Every message is one byte value repeated; each piece the server hears must
// therefore be uniform, whichever connection it came from, and the piece that
// completes a message tells which reply it wants.
class TagServer : public Dispatcher {
  public:
    explicit TagServer(std::string name) : name_(std::move(name)) {}

    void OnData(const char* bytes, uint32_t length, bool isLast) override {
        // Uniform exactly when the piece equals itself shifted by one byte.
        if (length > 1 && std::memcmp(bytes, bytes + 1, length - 1) != 0) {
            ++mixedPieces;
        }
        bytesHeard += length;
        if (isLast) {
            tag_ = static_cast<unsigned char>(bytes[length - 1]);
            ++messages;
        }
    }
    void NextMessage(std::string& reply) override { reply = TheReplies().text[tag_]; }
    bool KeepRunning() override {
        threadName = Corvanth::Thread::GetName();
        if (stop) {
            stopped.store(true);  // what the server heard is final from here on
            return false;
        }
        return true;
    }
    const char* PipeName() override { return name_.c_str(); }
    void ReportError(const char* format, const char* pipeName, int error) override {
        Record(mutex, reports, format, pipeName, error);
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};
    // Read by the test only once `stopped` is set or the server thread ended.
    uint64_t bytesHeard = 0;
    uint64_t messages = 0;
    uint64_t mixedPieces = 0;
    std::string threadName;
    std::mutex mutex;
    std::vector<std::string> reports;

  private:
    std::string name_;
    unsigned tag_ = 0;
};

class TagClient : public Dispatcher {
  public:
    TagClient(std::string name, unsigned seed, int messages)
        : name_(std::move(name)), rng_(seed), left_(messages) {}

    void OnData(const char* bytes, uint32_t length, bool isLast) override {
        reply_.append(bytes, length);
        if (isLast) {
            if (MD5::Digest(reply_.data(), reply_.size()) != TheReplies().digest[tag_]) {
                ++wrongReplies;
            }
            ++replies;
            reply_.clear();
        }
    }
    void NextMessage(std::string& message) override {
        tag_ = rng_() % 256;
        message.assign(RandomSize(rng_), static_cast<char>(tag_));
        bytesSent += message.size();
        --left_;
    }
    bool KeepRunning() override { return left_ > 0; }
    const char* PipeName() override { return name_.c_str(); }
    void ReportError(const char* format, const char* pipeName, int error) override {
        Record(mutex_, reports, format, pipeName, error);
    }

    uint64_t bytesSent = 0;
    int replies = 0;
    int wrongReplies = 0;
    std::vector<std::string> reports;

  private:
    std::string name_;
    std::mt19937 rng_;
    int left_;
    unsigned tag_ = 0;
    std::string reply_;
    std::mutex mutex_;
};

int32_t RunClientEntry(void* client) {
    return Corvanth::NamedPipe::RunClient(static_cast<TagClient*>(client));
}

TEST(NamedPipeThreads, SixteenClientsExchangeTenThousandMessagesWithOneServer) {
    constexpr int kClients = 16;
    constexpr int kMessagesEach = 625;
    TheReplies();
    zn::test::TempDir dir;
    const std::string path = dir / "pipe";
    TagServer server(path);
    Corvanth::Thread::ThreadRecord* serverThread = nullptr;
    ASSERT_TRUE(Corvanth::NamedPipe::StartServerThread(&server, &serverThread));
    ASSERT_TRUE(WaitUntil([&] { return Exists(path); }));

    std::vector<std::unique_ptr<TagClient>> clients;
    std::vector<Corvanth::Thread::ThreadRecord*> threads(kClients, nullptr);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TagClient>(path, 1000 + i, kMessagesEach));
        ASSERT_TRUE(
            Corvanth::Thread::Create(RunClientEntry, clients.back().get(), &threads[i], "client", false, 0));
    }
    uint64_t sent = 0;
    for (int i = 0; i < kClients; ++i) {
        Corvanth::Thread::Join(threads[i]);
        EXPECT_EQ(threads[i]->exitCode, 0) << "client " << i;
        Corvanth::Thread::Release(threads[i]);
        const TagClient& c = *clients[i];
        EXPECT_EQ(c.replies, kMessagesEach) << "client " << i;
        EXPECT_EQ(c.wrongReplies, 0) << "client " << i;
        EXPECT_TRUE(c.reports.empty()) << c.reports.front();
        sent += c.bytesSent;
    }

    server.stop = true;
    Corvanth::Thread::Join(serverThread);
    EXPECT_EQ(serverThread->exitCode, 0);
    Corvanth::Thread::Release(serverThread);
    EXPECT_EQ(server.messages, uint64_t{kClients} * kMessagesEach);
    EXPECT_EQ(server.bytesHeard, sent);
    EXPECT_EQ(server.mixedPieces, 0u);
    EXPECT_TRUE(server.reports.empty()) << server.reports.front();
    EXPECT_EQ(server.threadName, "NamedPipe Server Thread");
    EXPECT_FALSE(Exists(path)) << "the stopped server left its path behind";
}

// A client that sends a few messages and says when its thread is done with it.
class CountingClient : public Dispatcher {
  public:
    explicit CountingClient(std::string name) : name_(std::move(name)) {}
    void OnData(const char*, uint32_t, bool isLast) override { replies_ += isLast ? 1 : 0; }
    void NextMessage(std::string& message) override { message = "ping"; }
    bool KeepRunning() override {
        threadName = Corvanth::Thread::GetName();
        bool more = replies_ < 3;
        if (!more) {
            finished.store(true);  // the last touch of this object by the client thread
        }
        return more;
    }
    const char* PipeName() override { return name_.c_str(); }
    void ReportError(const char*, const char*, int) override { ++errors; }

    std::atomic<bool> finished{false};
    std::string threadName;
    int errors = 0;

  private:
    std::string name_;
    int replies_ = 0;
};

TEST(NamedPipeThreads, DetachedClientAndServerThreadsRunUntilTold) {
    zn::test::TempDir dir;
    const std::string path = dir / "pipe";
    TagServer server(path);
    ASSERT_TRUE(Corvanth::NamedPipe::StartServer(&server));
    ASSERT_TRUE(WaitUntil([&] { return Exists(path); }));
    {
        CountingClient client(path);
        ASSERT_TRUE(Corvanth::NamedPipe::StartClientThread(&client));
        ASSERT_TRUE(WaitUntil([&] { return client.finished.load(); }));
        EXPECT_EQ(client.errors, 0);
        EXPECT_EQ(client.threadName, "NamedPipe Client Thread");
    }
    server.stop = true;
    ASSERT_TRUE(WaitUntil([&] { return server.stopped.load(); }));
    ASSERT_TRUE(WaitUntil([&] { return !Exists(path); }));
    EXPECT_EQ(server.messages, 3u);
}

// --- clients that do not read their replies ---------------------------------------

// Answers "big" with 8 MiB and anything else with 1 KiB of the message's first
// byte, so that replies a client leaves unread soon fill its socket.
class ReplyServer : public Dispatcher {
  public:
    static constexpr size_t kBigReply = 8 << 20;
    static constexpr size_t kReply = 1024;

    explicit ReplyServer(std::string name) : name_(std::move(name)) {}

    void OnData(const char* bytes, uint32_t length, bool isLast) override { message_.append(bytes, length); }
    void NextMessage(std::string& reply) override {
        if (message_ == "big") {
            reply.assign(kBigReply, 'b');
            bigAsked.store(true);
        } else {
            reply.assign(kReply, message_.empty() ? '?' : message_[0]);
            if (message_ == "f") {
                ++floodHeard;
            }
        }
        message_.clear();
    }
    bool KeepRunning() override {
        if (stop.load()) {
            stopped.store(true);
            return false;
        }
        return true;
    }
    const char* PipeName() override { return name_.c_str(); }
    void ReportError(const char* format, const char* pipeName, int error) override {
        Record(mutex, reports, format, pipeName, error);
    }
    std::vector<std::string> Reports() {
        std::lock_guard<std::mutex> hold(mutex);
        return reports;
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> bigAsked{false};
    std::atomic<int> floodHeard{0};
    std::mutex mutex;
    std::vector<std::string> reports;

  private:
    std::string name_;
    std::string message_;
};

std::string Format(const char* format, const char* name, int error) {
    char text[512];
    std::snprintf(text, sizeof text, format, name, error);
    return text;
}

int RawConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string Frame(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

bool SendAll(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}

// Sends one frame and reads its reply frame, waiting for it at most `ms` in all.
bool ExchangeWithin(int fd, const std::string& body, int ms, std::string* reply) {
    if (!SendAll(fd, Frame(body))) {
        return false;
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string got;
    for (;;) {
        if (got.size() >= 4) {
            uint32_t n;
            std::memcpy(&n, got.data(), 4);
            if (got.size() == 4 + size_t{n}) {
                *reply = got.substr(4);
                return true;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[16384];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
        }
    }
}

// One client asks for 8 MiB and never reads it; another sends bursts of small
// requests without reading a reply. Neither may keep the server from answering
// a third client or from hearing that it should stop; the flooding one is
// closed once its unread replies pass the server's bound.
TEST(NamedPipeThreads, ClientsThatDoNotReadTheirRepliesHoldUpNoOne) {
    zn::test::TempDir dir;
    const std::string path = dir / "pipe";
    ReplyServer server(path);
    Corvanth::Thread::ThreadRecord* serverThread = nullptr;
    ASSERT_TRUE(Corvanth::NamedPipe::StartServerThread(&server, &serverThread));
    ASSERT_TRUE(WaitUntil([&] { return Exists(path); }));

    const int big = RawConnect(path);
    ASSERT_GE(big, 0);
    ASSERT_TRUE(SendAll(big, Frame("big")));
    EXPECT_TRUE(WaitUntil([&] { return server.bigAsked.load(); }));

    const int flood = RawConnect(path);
    ASSERT_GE(flood, 0);
    std::thread flooder([flood] {
        std::string burst;
        for (int i = 0; i < 100; ++i) {
            burst += Frame("f");
        }
        while (SendAll(flood, burst)) {
        }  // until the server closes the connection, or the test does
    });
    EXPECT_TRUE(WaitUntil([&] { return server.floodHeard.load() >= 100; }));

    const int good = RawConnect(path);
    ASSERT_GE(good, 0);
    for (const char* body : {"a", "b", "c"}) {
        std::string reply;
        EXPECT_TRUE(ExchangeWithin(good, body, 1000, &reply)) << body;
        EXPECT_EQ(reply, std::string(ReplyServer::kReply, body[0]));
    }

    const std::string overBound = Format("Error writing to pipe (%s). Errno: %d\n", path.c_str(), ENOBUFS);
    EXPECT_TRUE(WaitUntil([&] {
        auto reports = server.Reports();
        return std::find(reports.begin(), reports.end(), overBound) != reports.end();
    })) << "the flooding client was not closed";

    const auto asked = std::chrono::steady_clock::now();
    server.stop = true;
    const bool stopped = WaitUntil([&] { return server.stopped.load(); });
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(stopped);
    EXPECT_LE(took, std::chrono::milliseconds(200));

    // Closing the stalled clients frees a server that is stuck writing to them.
    shutdown(flood, SHUT_RDWR);
    shutdown(big, SHUT_RDWR);
    flooder.join();
    Corvanth::Thread::Join(serverThread);
    EXPECT_EQ(serverThread->exitCode, 0);
    Corvanth::Thread::Release(serverThread);
    EXPECT_EQ(server.Reports(), std::vector<std::string>{overBound});
    EXPECT_FALSE(Exists(path));
    close(good);
    close(flood);
    close(big);
}

}  // namespace
