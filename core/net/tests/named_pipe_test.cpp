// Named pipes against raw-socket peers in child processes: each side of the
// exchange is checked against a peer that writes in deliberately small pieces,
// misbehaves or goes away.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/NamedPipe.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using Corvanth::NamedPipe::Dispatcher;
using zn::test::TempDir;

// Fills in a report's format, which must take the pipe name as %s and then the error as %d.
// Recorded and expected reports both pass through here, so they compare as plain text; output
// beyond 511 characters is cut.
std::string Format(const char* format, const char* name, int error) {
    char text[512];
    std::snprintf(text, sizeof text, format, name, error);
    return text;
}

// --- raw socket helpers -------------------------------------------------------

sockaddr_un Address(const std::string& path) {
    // The structure starts zeroed and one byte less than the field is copied, so the path stays
    // terminated even when it is too long. The cut made here is not the pipe code's own cut at 103
    // characters; tests with long names shorten them first.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    return a;
}

// Binds and listens, or gives -1 with the socket closed again. Closing the returned descriptor
// leaves the socket file in place, which the stale file test depends on.
int RawListen(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = Address(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A fault that misframes the stream would leave both sides waiting for bytes
// that never come; the peers give up after 10 s instead, and the test fails.
int WithTimeouts(int fd) {
    // After the limit a blocked recv or send returns an error, which ReadAll and SendAll turn into
    // false. The descriptor is handed back so that calls can be chained; a -1 passes through, as
    // setsockopt merely fails on it.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

int Accept(int listener) {
    return WithTimeouts(accept(listener, nullptr, nullptr));
}

// Connects, retrying while a server that is starting has not bound yet.
int RawConnect(const std::string& path) {
    // Up to 2000 attempts with 1 ms between them give a starting server about two seconds or more.
    // Each attempt takes a fresh socket, because the state of one whose connect failed is not
    // specified.
    for (int i = 0; i < 2000; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = Address(path);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            return WithTimeouts(fd);
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

bool SendAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // send may take just part of the data, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a vanished reader into an error return; without it SIGPIPE would end
        // the test process.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Sends `data` in writes of `chunk` bytes with a pause between them, so that
// the reader sees each write on its own.
bool SendInPieces(int fd, const std::string& data, size_t chunk, int gapMs) {
    // 40000 bytes with a chunk of 1000 make 40 writes and 39 pauses: there is none before the
    // first write. The last write is shortened to what is left.
    for (size_t at = 0; at < data.size(); at += chunk) {
        if (at > 0 && gapMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
        if (!SendAll(fd, data.data() + at, std::min(chunk, data.size() - at))) {
            return false;
        }
    }
    return true;
}

// The wire format of both directions: a 4-byte length in the machine's own byte order, then the
// body. The length does not count itself, so Frame("stop") is 8 bytes long and starts with the
// number 4.
std::string Frame(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

bool ReadAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        // Zero is the end of the stream and a negative value an error or the timeout; for a frame
        // that is still incomplete both mean failure.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads one frame; false when the stream ends first.
bool ReadFrame(int fd, std::string* body) {
    uint32_t n;
    if (!ReadAll(fd, &n, 4)) {
        return false;
    }
    // With a length of 0 the body becomes empty and ReadAll returns true without touching the
    // socket, so an empty frame is read as a success.
    body->resize(n);
    return ReadAll(fd, body->data(), n);
}

// True when nothing (not even an end of stream) arrives within `ms`.
bool Quiet(int fd, int ms) {
    // poll also wakes for a closed or failed connection, so a peer that hangs up does not count as
    // quiet.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

// --- child processes ------------------------------------------------------------

pid_t Spawn(const std::function<int()>& body) {
    // Output still buffered at the fork would exist in both processes and be printed twice, so it
    // is flushed first.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int code = body();
        std::fflush(nullptr);
        // _exit ends the child without running the exit handlers or the destructors of the test's
        // own objects, which belong to the parent. The child reports by its exit code, since a
        // failed expectation inside it would not reach the parent.
        _exit(code);
    }
    return pid;
}

zn::test::ChildStatus Wait(pid_t pid) {
    int status = 0;
    // A signal can interrupt waitpid before the child has ended; the call is then simply repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return zn::test::DecodeWaitStatus(status);
}

// A stream of SIGALRM every 200 us, without SA_RESTART, so that blocking socket
// calls keep being interrupted (EINTR) or cut short (partial transfers).
class SignalStorm {
  public:
    SignalStorm() {
        struct sigaction action {};
        action.sa_handler = [](int) { count = count + 1; };
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &old_);
        // The first pair is the interval and the second the delay to the first signal, both in
        // seconds and microseconds.
        itimerval every{{0, 200}, {0, 200}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~SignalStorm() {
        itimerval off{};
        // The timer must stop before the old handler returns. In the reverse order a late SIGALRM
        // could meet the default action, which ends the process.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    // Shared by all storms of a process and not reset between them. A forked child counts in its
    // own copy, so the parent sees nothing of signals that arrived there.
    static inline volatile sig_atomic_t count = 0;

  private:
    struct sigaction old_;
};

// --- the client ---------------------------------------------------------------------

// Sends its messages in order and records every reply piece and report.
class ScriptedClient : public Dispatcher {
  public:
    ScriptedClient(std::string name, std::deque<std::string> messages)
        : name_(std::move(name)), messages_(std::move(messages)) {}

    // Pieces are collected until one is flagged last, and only then does a reply count as
    // complete. A reply broken off in the middle thus shows up in pieces but not in replies.
    void OnData(const char* bytes, uint32_t length, bool isLast) override {
        pieces.push_back({length, isLast});
        current_.append(bytes, length);
        if (isLast) {
            replies.push_back(std::move(current_));
            current_.clear();
        }
    }
    // Taking the front of an empty queue is undefined, so this relies on KeepRunning being asked
    // before every message, the first one included. The hook runs ahead of that, at the point
    // where the frame has not been written yet.
    void NextMessage(std::string& message) override {
        if (beforeSend) {
            beforeSend();
        }
        message = messages_.front();
        messages_.pop_front();
    }
    bool KeepRunning() override { return !messages_.empty(); }
    const char* PipeName() override { return name_.c_str(); }
    void ReportError(const char* format, const char* pipeName, int error) override {
        reports.push_back(Format(format, pipeName, error));
    }

    struct Piece {
        uint32_t length;
        bool last;
    };
    std::vector<Piece> pieces;
    std::vector<std::string> replies;
    std::vector<std::string> reports;
    std::function<void()> beforeSend;

  private:
    std::string name_;
    std::deque<std::string> messages_;
    std::string current_;
};

TEST(NamedPipeClient, ReplyArrivesInBoundedPiecesOnlyTheLastFlagged) {
    struct Case {
        const char* what;
        size_t lengthChunk;
        size_t bodyChunk;
        int gapMs;
    } cases[] = {
        {"whole reply in one write", 4, 40004, 0},
        {"length bytes one by one, body in one write", 1, 40000, 2},
        {"body in small writes", 1, 1000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "pipe";
        const std::string request = "request";
        const std::string reply = zn::test::RandomBytes(40000, 7);
        // Listening starts before the fork, so the client finds the socket ready however late the
        // child gets to run, and needs no retry.
        int listener = RawListen(path);
        ASSERT_GE(listener, 0);
        pid_t peer = Spawn([&] {
            int fd = Accept(listener);
            std::string got;
            if (!ReadFrame(fd, &got) || got != request) {
                return 1;
            }
            std::string frame = Frame(reply);
            if (!SendInPieces(fd, frame.substr(0, 4), c.lengthChunk, c.gapMs) ||
                !SendInPieces(fd, frame.substr(4), c.bodyChunk, c.gapMs)) {
                return 2;
            }
            // The client ends its exchange after the reply and closes.
            char b;
            return recv(fd, &b, 1, 0) == 0 ? 0 : 3;
        });
        // The child keeps its inherited copy and accepts on that. With the parent's copy closed,
        // the listening socket goes away together with the child instead of lingering in the test
        // process.
        close(listener);

        ScriptedClient client(path, {request});
        EXPECT_EQ(Corvanth::NamedPipe::RunClient(&client), 0);
        EXPECT_TRUE(Wait(peer).ExitedWith(0));
        EXPECT_TRUE(client.reports.empty());
        ASSERT_EQ(client.replies.size(), 1u);
        EXPECT_EQ(client.replies[0], reply);
        size_t total = 0;
        for (size_t i = 0; i < client.pieces.size(); ++i) {
            // No piece may exceed 16384 bytes, so 40000 bytes need at least three, for example
            // 16384, 16384 and 7232. The number is left open because it depends on how the bytes
            // arrive.
            EXPECT_LE(client.pieces[i].length, 16384u);
            EXPECT_EQ(client.pieces[i].last, i + 1 == client.pieces.size());
            total += client.pieces[i].length;
        }
        EXPECT_EQ(total, 40000u);
    }
}

// Frames of 8 MiB, 8388608 bytes each way, are far more than a socket takes in one call, so the
// signals hit transfers that are already under way.
TEST(NamedPipeClient, SignalsDuringLargeFramesDoNotBreakThem) {
    TempDir dir;
    const std::string path = dir / "pipe";
    const std::string request = zn::test::RandomBytes(8 << 20, 1);
    const std::string reply = zn::test::RandomBytes(8 << 20, 2);
    int listener = RawListen(path);
    ASSERT_GE(listener, 0);
    pid_t peer = Spawn([&] {
        int fd = Accept(listener);
        std::string got;
        if (!ReadFrame(fd, &got) || got != request) {
            return 1;
        }
        std::string frame = Frame(reply);
        return SendAll(fd, frame.data(), frame.size()) ? 0 : 2;
    });
    close(listener);
    ScriptedClient client(path, {request});
    int result;
    {
        // The storm lives just for this block. The peer was forked before it and timers are not
        // inherited across a fork, so the plain helpers, which treat an interrupted call as a
        // failure, are not disturbed.
        SignalStorm storm;
        result = Corvanth::NamedPipe::RunClient(&client);
    }
    EXPECT_EQ(result, 0);
    EXPECT_GT(SignalStorm::count, 0);
    EXPECT_TRUE(Wait(peer).ExitedWith(0));
    EXPECT_TRUE(client.reports.empty()) << client.reports.front();
    ASSERT_EQ(client.replies.size(), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 8 MiB.
    EXPECT_TRUE(client.replies[0] == reply);
}

TEST(NamedPipeClient, ZeroLengthReplyMovesOnToTheNextMessage) {
    TempDir dir;
    const std::string path = dir / "pipe";
    int listener = RawListen(path);
    ASSERT_GE(listener, 0);
    pid_t peer = Spawn([&] {
        int fd = Accept(listener);
        std::string got;
        // The size is passed explicitly because the text consists of zero bytes. It is a complete
        // frame that announces an empty body.
        if (!ReadFrame(fd, &got) || got != "first" || !SendAll(fd, "\0\0\0\0", 4)) {
            return 1;
        }
        if (!ReadFrame(fd, &got) || got != "second" || !SendAll(fd, Frame("answer").data(), 10)) {
            return 2;
        }
        char b;
        return recv(fd, &b, 1, 0) == 0 ? 0 : 3;
    });
    close(listener);
    ScriptedClient client(path, {"first", "second"});
    EXPECT_EQ(Corvanth::NamedPipe::RunClient(&client), 0);
    EXPECT_TRUE(Wait(peer).ExitedWith(0));
    // The empty reply leaves no entry at all, not even an empty string, so no piece flagged as
    // last was delivered for it. The client still went on to send "second".
    EXPECT_EQ(client.replies, std::vector<std::string>{"answer"});
}

// With no messages KeepRunning is false from the start. The client connects, sends nothing and
// closes, so the peer sees the end of the stream as its first event, and the run counts as a
// success.
TEST(NamedPipeClient, StoppedBeforeTheFirstMessageSendsNothing) {
    TempDir dir;
    const std::string path = dir / "pipe";
    int listener = RawListen(path);
    ASSERT_GE(listener, 0);
    pid_t peer = Spawn([&] {
        int fd = Accept(listener);
        char b;
        return recv(fd, &b, 1, 0) == 0 ? 0 : 1;
    });
    close(listener);
    ScriptedClient client(path, {});
    EXPECT_EQ(Corvanth::NamedPipe::RunClient(&client), 0);
    EXPECT_TRUE(Wait(peer).ExitedWith(0));
    EXPECT_TRUE(client.reports.empty());
}

// How a server peer misbehaves after reading the client's first frame.
enum class Misbehaviour { CloseAtOnce, CloseInsideLength, CloseInsideBody };

TEST(NamedPipeClient, ServerThatGoesAwayIsReportedAsDisconnected) {
    struct Case {
        const char* what;
        Misbehaviour how;
    } cases[] = {
        {"closes instead of replying", Misbehaviour::CloseAtOnce},
        {"closes after two length bytes", Misbehaviour::CloseInsideLength},
        {"closes inside the body", Misbehaviour::CloseInsideBody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "pipe";
        int listener = RawListen(path);
        ASSERT_GE(listener, 0);
        pid_t peer = Spawn([&] {
            int fd = Accept(listener);
            std::string got;
            if (!ReadFrame(fd, &got)) {
                return 1;
            }
            std::string frame = Frame(std::string(100, 'r'));
            if (c.how == Misbehaviour::CloseInsideLength) {
                // Two of the four length bytes.
                SendAll(fd, frame.data(), 2);
            } else if (c.how == Misbehaviour::CloseInsideBody) {
                // The whole length and 10 of the 100 body bytes it promises.
                SendAll(fd, frame.data(), 14);
            }
            close(fd);
            return 0;
        });
        close(listener);
        // The second message is there to show that the client gives up after the first failure and
        // does not carry on with its queue.
        ScriptedClient client(path, {"hello", "never sent"});
        EXPECT_EQ(Corvanth::NamedPipe::RunClient(&client), -1);
        EXPECT_TRUE(Wait(peer).ExitedWith(0));
        // The server closed in an orderly way, so there is no system error to pass on and the
        // report carries 0. In the timeout test the same text carries ETIMEDOUT.
        EXPECT_EQ(client.reports,
                  std::vector<std::string>{Format("Pipe (%s) disconnected. Errno: %d\n", path.c_str(), 0)});
        EXPECT_TRUE(client.replies.empty());
    }
}

// A client that gives up after `ms` without progress.
class TimedClient : public ScriptedClient {
  public:
    TimedClient(std::string name, std::deque<std::string> messages, uint32_t ms)
        : ScriptedClient(std::move(name), std::move(messages)), ms_(ms) {}
    uint32_t IdleTimeoutMs() override { return ms_; }

  private:
    uint32_t ms_;
};

// Each stall of a bounded client ends in a reported timeout: the connect to a
// server whose queue is full, the send to one that never reads, the wait for a
// reply that never comes.
TEST(NamedPipeClient, IdleTimeoutEndsEveryKindOfStall) {
    // Each row gets one step further. With a backlog of 0 the filler takes the one place in the
    // queue, so connect stalls; 16 MiB overrun the socket buffers, so send stalls; 5 bytes fit
    // into them, so the client stalls waiting for the reply.
    struct Case {
        const char* what;
        int backlog;
        bool fillQueue;
        size_t messageSize;
        const char* report;
    } cases[] = {
        {"connect", 0, true, 5, "Error connecting pipe (%s). Errno: %d\n"},
        {"send", 5, false, size_t{16} << 20, "Error writing to pipe (%s). Errno: %d\n"},
        {"reply", 5, false, 5, "Pipe (%s) disconnected. Errno: %d\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "pipe";
        // Built by hand because RawListen has a fixed backlog, and the connect row depends on a
        // queue that one connection fills.
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = Address(path);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, c.backlog), 0);
        int filler = -1;
        if (c.fillQueue) {
            filler = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        }
        // Nobody accepts: the connection waits in the queue, and nothing reads it.
        TimedClient client(path, {std::string(c.messageSize, 'x')}, 200);
        EXPECT_EQ(Corvanth::NamedPipe::RunClient(&client), -1);
        EXPECT_EQ(client.reports, std::vector<std::string>{Format(c.report, path.c_str(), ETIMEDOUT)});
        EXPECT_TRUE(client.replies.empty());
        if (filler >= 0)
            close(filler);
        close(listener);
    }
}

// Nothing exists at this path, so the connect fails with ENOENT, and that error must reach the
// report unchanged.
TEST(NamedPipeClient, MissingServerIsAConnectError) {
    TempDir dir;
    const std::string path = dir / "nobody-listens";
    ScriptedClient client(path, {"hello"});
    EXPECT_EQ(Corvanth::NamedPipe::RunClient(&client), -1);
    EXPECT_EQ(client.reports, std::vector<std::string>{
                                  Format("Error connecting pipe (%s). Errno: %d\n", path.c_str(), ENOENT)});
}

TEST(NamedPipeClient, WritingToAVanishedServerIsAReportedErrorNotASignal) {
    TempDir dir;
    const std::string path = dir / "pipe";
    int listener = RawListen(path);
    ASSERT_GE(listener, 0);
    pid_t peer = Spawn([&] {
        close(Accept(listener));
        return 0;
    });
    close(listener);
    // The client runs in the test process itself, so an unhandled SIGPIPE would end the whole
    // program and not merely fail this test.
    ScriptedClient client(path, {std::string(1 << 20, 'x')});
    // The frame goes out only once the peer has closed its end.
    client.beforeSend = [&] { EXPECT_TRUE(Wait(peer).ExitedWith(0)); };
    EXPECT_EQ(Corvanth::NamedPipe::RunClient(&client), -1);
    ASSERT_EQ(client.reports.size(), 1u);
    // Which of the two errors a write meets depends on how the closed end is noticed, so either is
    // accepted.
    const std::string epipe = Format("Error writing to pipe (%s). Errno: %d\n", path.c_str(), EPIPE);
    const std::string reset = Format("Error writing to pipe (%s). Errno: %d\n", path.c_str(), ECONNRESET);
    EXPECT_TRUE(client.reports[0] == epipe || client.reports[0] == reset) << client.reports[0];
}

// --- the server ---------------------------------------------------------------------

// The server under test, run in a child process. It answers "stop" and then
// stops, "big" with 1 MiB, messages of up to 64 bytes with "echo:" and the
// message, and longer ones with a summary of the pieces they came in. Reports
// are appended to a file the parent reads.
class ServerUnderTest : public Dispatcher {
  public:
    ServerUnderTest(std::string name, std::string reportFile)
        : name_(std::move(name)), reportFile_(std::move(reportFile)) {}

    // Keeps the message together with its statistics: how many pieces, the largest one and how
    // many were flagged last. They stay in place until NextMessage turns them into a reply.
    void OnData(const char* bytes, uint32_t length, bool isLast) override {
        message_.append(bytes, length);
        ++pieces_;
        maxPiece_ = std::max(maxPiece_, length);
        flagged_ += isLast ? 1 : 0;
    }
    void NextMessage(std::string& reply) override {
        if (message_ == "stop") {
            stop_ = true;
            reply = "stopping";
        } else if (message_ == "big") {
            reply.assign(1 << 20, 'b');
        } else if (message_.size() <= 64) {
            reply = "echo:" + message_;
        } else {
            // The intact field compares with RandomBytes of the same length and seed 3, so tests
            // that send long messages must generate them with that seed.
            reply = "bytes=" + std::to_string(message_.size()) + " pieces=" + std::to_string(pieces_) +
                    " max=" + std::to_string(maxPiece_) + " flagged=" + std::to_string(flagged_) +
                    " intact=" + std::to_string(message_ == zn::test::RandomBytes(message_.size(), 3));
        }
        // All counters start over with every reply; otherwise the next summary would include the
        // pieces of this message.
        message_.clear();
        pieces_ = 0;
        maxPiece_ = 0;
        flagged_ = 0;
    }
    bool KeepRunning() override { return !stop_; }
    const char* PipeName() override { return name_.c_str(); }
    void ReportError(const char* format, const char* pipeName, int error) override {
        // The server runs in a child, so its memory is out of the parent's reach. Opening and
        // closing the file for every report puts each one on disk at once, even if the child is
        // killed later.
        FILE* f = std::fopen(reportFile_.c_str(), "a");
        std::fputs(Format(format, pipeName, error).c_str(), f);
        std::fclose(f);
    }

  private:
    std::string name_;
    std::string reportFile_;
    std::string message_;
    uint32_t pieces_ = 0;
    uint32_t maxPiece_ = 0;
    uint32_t flagged_ = 0;
    bool stop_ = false;
};

// A server child on `name` inside a temporary folder, stopped by the test.
class ServerChild {
  public:
    explicit ServerChild(std::string name, bool underSignals = false)
        : name_(std::move(name)), reports_(dir_ / "reports") {
        pid_ = Spawn([this, underSignals] {
            ServerUnderTest server(name_, reports_);
            // Started inside the child, so the signals hit the server alone and the test's side of
            // the connection stays undisturbed.
            std::optional<SignalStorm> storm;
            if (underSignals) {
                storm.emplace();
            }
            // The offset keeps the server's result apart from other exits: a return of 0 becomes
            // 10 and -1 becomes 9, while a plain exit status of 0 would not pass for success.
            return Corvanth::NamedPipe::RunServer(&server) + 10;
        });
    }
    ~ServerChild() {
        // Reached with a live child when a test left early on a failed assertion. The check
        // matters: after Stop the value is -1, and kill with -1 would signal every process it is
        // allowed to reach.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait(pid_);
        }
    }
    // Sends "stop" and answers the server's exit status (10 = returned 0).
    zn::test::ChildStatus Stop() {
        std::string reply;
        int fd = RawConnect(name_.substr(0, 103));  // the server binds no more of the name
        if (fd < 0) {
            ADD_FAILURE() << "cannot reach the server to stop it";
            return {};
        }
        EXPECT_TRUE(SendAll(fd, Frame("stop").data(), 8));
        EXPECT_TRUE(ReadFrame(fd, &reply));
        EXPECT_EQ(reply, "stopping");
        close(fd);
        auto status = Wait(pid_);
        pid_ = -1;
        return status;
    }
    std::string Reports() const { return zn::test::ReadFile(reports_); }

  private:
    // Members are initialised in the order declared here, and reports_ is built from dir_, so the
    // folder has to stay above it.
    TempDir dir_;
    std::string name_;
    std::string reports_;
    pid_t pid_ = -1;
};

// One request and its reply on an open connection. A failure is recorded as an expectation and the
// test goes on with whatever was read, so callers also compare the result.
std::string Exchange(int fd, const std::string& body) {
    std::string reply;
    EXPECT_TRUE(SendAll(fd, Frame(body).data(), body.size() + 4));
    EXPECT_TRUE(ReadFrame(fd, &reply));
    return reply;
}

TEST(NamedPipeServer, FrameWrittenOneByteAtATimeGetsItsReply) {
    TempDir dir;
    ServerChild server(dir / "pipe");
    int fd = RawConnect(dir / "pipe");
    ASSERT_GE(fd, 0);
    // 20 characters and the length make 24 writes of one byte, so the server sees even the length
    // number in four parts.
    ASSERT_TRUE(SendInPieces(fd, Frame("slowly, byte by byte"), 1, 1));
    std::string reply;
    ASSERT_TRUE(ReadFrame(fd, &reply));
    EXPECT_EQ(reply, "echo:slowly, byte by byte");
    // The connection goes on framing correctly after the slow frame.
    EXPECT_EQ(Exchange(fd, "next"), "echo:next");
    close(fd);
    EXPECT_TRUE(server.Stop().ExitedWith(10));
    EXPECT_EQ(server.Reports(), "");
}

TEST(NamedPipeServer, LargeMessageArrivesInBoundedPiecesOnlyTheLastFlagged) {
    TempDir dir;
    ServerChild server(dir / "pipe");
    int fd = RawConnect(dir / "pipe");
    ASSERT_GE(fd, 0);
    std::string reply = Exchange(fd, zn::test::RandomBytes(40000, 3));
    EXPECT_EQ(reply.rfind("bytes=40000 pieces=", 0), 0u) << reply;
    // One flagged piece and a largest piece of exactly 16384 are fixed, the number of pieces is
    // not: it depends on how the socket hands out the 40000 bytes.
    EXPECT_NE(reply.find(" max=16384 flagged=1 intact=1"), std::string::npos) << reply;
    close(fd);
    EXPECT_TRUE(server.Stop().ExitedWith(10));
}

TEST(NamedPipeServer, SignalsDuringLargeFramesDoNotBreakThem) {
    TempDir dir;
    ServerChild server(dir / "pipe", /*underSignals=*/true);
    int fd = RawConnect(dir / "pipe");
    ASSERT_GE(fd, 0);
    std::string reply = Exchange(fd, zn::test::RandomBytes(8 << 20, 3));
    EXPECT_EQ(reply.rfind("bytes=8388608 pieces=", 0), 0u) << reply;
    EXPECT_NE(reply.find(" max=16384 flagged=1 intact=1"), std::string::npos) << reply;
    // The request above tests reading under signals; these four replies of 1 MiB test writing.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Exchange(fd, "big"), std::string(1 << 20, 'b'));
    }
    close(fd);
    EXPECT_TRUE(server.Stop().ExitedWith(10));
    EXPECT_EQ(server.Reports(), "");
}

TEST(NamedPipeServer, ZeroLengthFrameIsIgnored) {
    TempDir dir;
    ServerChild server(dir / "pipe");
    int fd = RawConnect(dir / "pipe");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "\0\0\0\0", 4));
    EXPECT_TRUE(Quiet(fd, 50));  // no reply to the empty frame
    EXPECT_EQ(Exchange(fd, "after"), "echo:after");
    // A late answer to the empty frame would arrive here, after the reply to the real one.
    EXPECT_TRUE(Quiet(fd, 20));
    close(fd);
    EXPECT_TRUE(server.Stop().ExitedWith(10));
}

bool EndsWith(const std::string& s, const std::string& tail) {
    // The size is checked first because the subtraction would wrap around for a text shorter than
    // the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(NamedPipeServer, HalfSentFrameDoesNotHoldUpOtherClients) {
    TempDir dir;
    ServerChild server(dir / "pipe");
    int slow = RawConnect(dir / "pipe");
    ASSERT_GE(slow, 0);
    std::string frame = Frame("part one and part two");
    ASSERT_TRUE(SendAll(slow, frame.data(), 2));  // inside the length
    int other = RawConnect(dir / "pipe");
    ASSERT_GE(other, 0);
    EXPECT_EQ(Exchange(other, "quick"), "echo:quick");
    // The frame has 25 bytes. These 10 are the other half of the length and the 8 characters "part
    // one", which the server may already pass to its dispatcher. The next echo to the other client
    // could then read "echo:part oneagain".
    ASSERT_TRUE(SendAll(slow, frame.data() + 2, 10));  // inside the body
    // One dispatcher hears every connection, so the test server's echo may
    // hold the slow client's first piece too; the framing of each stays intact.
    EXPECT_TRUE(EndsWith(Exchange(other, "again"), "again"));
    // The remaining 13 bytes are " and part two". Whichever reply took the first piece, this part
    // must come back on the slow connection.
    ASSERT_TRUE(SendAll(slow, frame.data() + 12, frame.size() - 12));
    std::string reply;
    ASSERT_TRUE(ReadFrame(slow, &reply));
    EXPECT_TRUE(EndsWith(reply, "and part two")) << reply;
    EXPECT_EQ(Exchange(slow, "in step"), "echo:in step");
    EXPECT_EQ(Exchange(other, "in step too"), "echo:in step too");
    close(slow);
    close(other);
    EXPECT_TRUE(server.Stop().ExitedWith(10));
}

TEST(NamedPipeServer, StaleFileAtThePathIsReplaced) {
    struct Case {
        const char* what;
        bool socket;
    } cases[] = {{"socket file left by a dead server", true}, {"plain file", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "pipe";
        if (c.socket) {
            // Closing a listening socket does not remove its file, so this leaves what a server
            // that died would leave.
            close(RawListen(path));
        } else {
            ASSERT_TRUE(zn::test::WriteFile(path, "stale"));
        }
        struct stat st;
        // Makes sure that the stale file is really there before the server starts; without it the
        // test would prove nothing.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        ServerChild server(path);
        int fd = RawConnect(path);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Exchange(fd, "hi"), "echo:hi");
        close(fd);
        EXPECT_TRUE(server.Stop().ExitedWith(10));
        // After a regular stop the server must have removed its path, so looking it up has to
        // fail.
        EXPECT_NE(lstat(path.c_str(), &st), 0) << "the path outlived the server";
    }
}

TEST(NamedPipeServer, LongNameIsCutTo103CharactersOnBothSides) {
    TempDir dir;
    std::string name = dir.path() + "/";
    // Pads the name to 120 characters inside the folder. The folder's own path has to be well
    // below 103 characters, so that the cut falls into the padding and not into the folder name.
    name.append(120 - name.size(), 'n');
    ASSERT_EQ(name.size(), 120u);
    const std::string cut = name.substr(0, 103);
    ServerChild server(name);
    ASSERT_GE(RawConnect(cut), 0);
    struct stat st;
    ASSERT_EQ(lstat(cut.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // The client gets the uncut name. It can reach the server only by shortening it to the same
    // 103 characters.
    ScriptedClient client(name, {"through the long name"});
    EXPECT_EQ(Corvanth::NamedPipe::RunClient(&client), 0);
    EXPECT_EQ(client.replies, std::vector<std::string>{"echo:through the long name"});
    EXPECT_TRUE(server.Stop().ExitedWith(10));
    EXPECT_NE(lstat(cut.c_str(), &st), 0);
}

TEST(NamedPipeServer, FailedReplyWriteIsReportedAndTheServerGoesOn) {
    TempDir dir;
    const std::string path = dir / "pipe";
    ServerChild server(path);
    int gone = RawConnect(path);
    ASSERT_GE(gone, 0);
    // Frame("big") is 7 bytes, 4 for the length and 3 for the text.
    ASSERT_TRUE(SendAll(gone, Frame("big").data(), 7));
    close(gone);  // the 1 MiB reply has nowhere to go
    int fd = RawConnect(path);
    ASSERT_GE(fd, 0);
    // A second client is served after the failed write, so one lost connection must not end the
    // server's loop.
    EXPECT_EQ(Exchange(fd, "still there"), "echo:still there");
    close(fd);
    EXPECT_TRUE(server.Stop().ExitedWith(10));
    const std::string reports = server.Reports();
    EXPECT_TRUE(reports == Format("Error writing to pipe (%s). Errno: %d\n", path.c_str(), EPIPE) ||
                reports == Format("Error writing to pipe (%s). Errno: %d\n", path.c_str(), ECONNRESET))
        << reports;
}

TEST(NamedPipeServer, PathThatCannotBeBoundIsReported) {
    TempDir dir;
    const std::string path = dir / "missing-folder/pipe";
    // No child is needed here: the folder is missing, so bind fails with ENOENT and RunServer
    // comes back at once instead of serving.
    ServerUnderTest server(path, dir / "reports");
    EXPECT_EQ(Corvanth::NamedPipe::RunServer(&server), -1);
    EXPECT_EQ(zn::test::ReadFile(dir / "reports"),
              Format("Error creating pipe (%s). Errno: %d\n", path.c_str(), ENOENT));
}

}  // namespace
