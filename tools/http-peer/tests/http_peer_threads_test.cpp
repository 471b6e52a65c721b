// The peers run their own threads, so every test here is a concurrency test.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tools/http-peer/HttpPeer.h"
#include "tools/http-peer/RawPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

using namespace std::chrono_literals;

// A response split into its parts. The defaults stay when the bytes received are no usable
// response, so status 0 means that no answer could be read.
struct Answer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
    bool complete = false;  // the connection closed after the whole announced body
};

Answer Parse(const std::string& raw) {
    Answer a;
    const size_t end = raw.find("\r\n\r\n");
    // Twelve characters is the length of "HTTP/1.1 200", so the status code at offset 9 is there
    // to read.
    if (raw.size() < 12 || end == std::string::npos)
        return a;
    a.status = std::atoi(raw.c_str() + 9);
    // Keeps the line break of the last header, so that every header line in head ends the same
    // way.
    a.head = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
    const size_t cl = a.head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". Without that header the answer counts as incomplete,
    // even if the connection closed normally.
    a.complete = cl != std::string::npos && std::stoull(a.head.substr(cl + 16)) == a.body.size();
    return a;
}

// Sends one request and parses whatever comes back. extra must consist of whole header lines, each
// with its own line break, because it is pasted in before the blank line.
Answer Get(int port, const std::string& path, const std::string& extra = "",
           const std::string& method = "GET", const std::string& body = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
    if (!body.empty())
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return Parse(ExchangeOnLoopback(port, req + "\r\n" + body));
}

// The expected bytes of a generated body from offset first on, computed with the same function as
// the peer uses.
std::string Generated(uint64_t first, uint64_t count) {
    std::string s;
    for (uint64_t i = 0; i < count; ++i)
        s.push_back(static_cast<char>(GeneratedByte(first + i)));
    return s;
}

TEST(HttpPeer, AnswersEveryFixedStatus) {
    HttpPeer peer;
    for (int code : {200, 206, 304, 400, 403, 404, 500}) {
        // The extra segments check that a route ignores what follows its parameters, as when a
        // client appends a file path to a base URL.
        const Answer a = Get(peer.port(), "/status/" + std::to_string(code) + "/any/file.bin");
        EXPECT_EQ(a.status, code);
        // Holds for 200 and 206, the two codes in the list whose hundreds digit is 2.
        EXPECT_EQ(a.head.find("Last-Modified") != std::string::npos, code / 100 == 2) << code;
        EXPECT_EQ(a.body.empty(), code == 304) << code;
    }
    // The count is kept under the full path, including the segments the route ignored.
    EXPECT_EQ(peer.Count("/status/404/any/file.bin"), 1);
    EXPECT_EQ(peer.TotalCount(), 7);
}

TEST(HttpPeer, ServesRangesOfGeneratedBodiesAndRefusesUnsatisfiableOnes) {
    HttpPeer peer;
    struct Case {
        const char* range;
        int status;
        uint64_t first, count;
        const char* contentRange;
    } cases[] = {
        {"", 200, 0, 1000, nullptr},
        {"bytes=5-9", 206, 5, 5, "bytes 5-9/1000"},
        {"bytes=999-999", 206, 999, 1, "bytes 999-999/1000"},
        {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=-3", 206, 997, 3, "bytes 997-999/1000"},
        {"bytes=900-5000", 206, 900, 100, "bytes 900-999/1000"},
        {"bytes=1000-1010", 416, 0, 0, "bytes */1000"},
    };
    for (const Case& c : cases) {
        // The first case has an empty range and sends no Range header, so it expects the whole
        // body with 200.
        const std::string extra = *c.range ? std::string("Range: ") + c.range + "\r\n" : "";
        const Answer a = Get(peer.port(), "/gen/1000", extra);
        EXPECT_EQ(a.status, c.status) << c.range;
        // A count of 0 makes the expected body empty, which is how the 416 case checks that no
        // bytes are sent.
        EXPECT_EQ(a.body, Generated(c.first, c.count)) << c.range;
        if (c.contentRange) {
            EXPECT_NE(a.head.find(std::string("Content-Range: ") + c.contentRange), std::string::npos)
                << a.head;
        }
    }
}

TEST(HttpPeer, EchoesMethodHeadersAndBody) {
    HttpPeer peer;
    const Answer a = Get(peer.port(), "/echo", "X-Test: one\r\n", "PUT", "payload\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.rfind("PUT /echo\n", 0), 0u) << a.body;
    EXPECT_NE(a.body.find("X-Test: one\n"), std::string::npos);
    // The body goes in and comes back with its own line break; 9 is the length of "payload" plus
    // those two characters.
    EXPECT_EQ(a.body.substr(a.body.size() - 9), "payload\r\n");
    // The library adds the socket addresses to the headers itself, so they must not appear as if
    // the client had sent them.
    EXPECT_EQ(a.body.find("REMOTE_ADDR"), std::string::npos);
    const auto log = peer.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "PUT");
    // The header was sent as "X-Test"; the lower-case lookup checks that case does not matter.
    EXPECT_EQ(log[0].Header("x-test"), "one");
    EXPECT_EQ(log[0].body, "payload\r\n");
}

TEST(HttpPeer, RedirectsSetsCookiesAndAnswersEmptyBodies) {
    HttpPeer peer;
    Answer a = Get(peer.port(), "/redirect/gen/10");
    EXPECT_EQ(a.status, 302);
    EXPECT_NE(a.head.find("Location: /gen/10"), std::string::npos) << a.head;
    a = Get(peer.port(), "/setcookie/k/v");
    EXPECT_NE(a.head.find("Set-Cookie: k=v"), std::string::npos) << a.head;
    a = Get(peer.port(), "/empty");
    EXPECT_EQ(a.status, 200);
    // An empty body still has to announce its length, as Parse() needs "Content-Length: 0" to call
    // it complete.
    EXPECT_TRUE(a.complete);
    EXPECT_TRUE(a.body.empty());
}

TEST(HttpPeer, DelaysBeforeTheHeaders) {
    HttpPeer peer;
    const auto start = std::chrono::steady_clock::now();
    const Answer a = Get(peer.port(), "/delay/60/status/200");
    // Checks a lower bound only, since a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    EXPECT_EQ(a.status, 200);
}

TEST(HttpPeer, ClosesTheConnectionMidBody) {
    HttpPeer peer;
    const Answer a = Get(peer.port(), "/close/10/100");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, Generated(0, 10));
    // 100 bytes were announced and 10 arrived, so the client can tell that the body was cut.
    EXPECT_FALSE(a.complete);
}

TEST(HttpPeer, StallsMidBodyUntilReleased) {
    HttpPeer peer;
    auto pending = std::async(std::launch::async, [&] { return Get(peer.port(), "/stall-body/10/30"); });
    // The request has reached the peer and stays stalled.
    while (peer.Count("/stall-body/10/30") == 0)
        std::this_thread::sleep_for(1ms);
    // The request is counted before it begins to wait, and Release() frees only requests already
    // waiting. These 50 ms show that the answer is held back and also give the request time to
    // reach its wait.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    peer.Release();
    const Answer a = pending.get();
    // The ten bytes sent before the stall and the twenty after it must join without a gap or a
    // repeat.
    EXPECT_EQ(a.body, Generated(0, 30));
    EXPECT_TRUE(a.complete);
}

TEST(HttpPeer, StopReleasesStalledRequests) {
    HttpPeer peer;
    auto pending = std::async(std::launch::async, [&] { return Get(peer.port(), "/stall-headers/100"); });
    while (peer.Count("/stall-headers/100") == 0)
        std::this_thread::sleep_for(1ms);
    // No pause is needed before this call: the stopping flag stays set, so a request that reaches
    // its wait later returns at once.
    peer.Stop();
    const Answer a = pending.get();
    // The headers went out before the stall, so the status is there although no body byte follows.
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.empty());
    EXPECT_FALSE(a.complete);
}

TEST(HttpPeer, ServesFilesOfItsRootWithRanges) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "f.txt", "0123456789"));
    HttpPeer peer(dir.path());
    EXPECT_EQ(Get(peer.port(), "/f.txt").body, "0123456789");
    // The file has ten bytes, so 9-9 asks for the last one and tests the upper edge.
    const Answer a = Get(peer.port(), "/f.txt", "Range: bytes=9-9\r\n");
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.body, "9");
    EXPECT_EQ(Get(peer.port(), "/missing.txt").status, 404);
    EXPECT_EQ(Get(peer.port(), "/../etc/passwd").status, 404);
}

TEST(RawPeer, SendsItsAnswerVerbatimAndHoldsUntilReleased) {
    // The announced length is far above the three bytes sent; comparing the raw answer shows that
    // the peer does not correct it.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\nabc";
    RawPeer closing(answer);
    EXPECT_EQ(ExchangeOnLoopback(closing.port(), "GET / HTTP/1.1\r\n\r\n"), answer);
    EXPECT_EQ(closing.Connections(), 1);

    RawPeer holding(answer, RawPeer::After::kHold);
    auto pending = std::async(std::launch::async,
                              [&] { return ExchangeOnLoopback(holding.port(), "GET / HTTP/1.1\r\n\r\n"); });
    // The answer is already sent by now, but the exchange does not finish while the connection is
    // held open.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    holding.Release();
    EXPECT_EQ(pending.get(), answer);
}

TEST(RawPeer, EchoAnswersWithTheWholeRequestAsItCame) {
    RawPeer echo{RawPeer::Echo{}};
    // The headers are deliberately out of alphabetical order, so a peer that sorted them would
    // fail the comparison.
    const std::string request =
        "POST /x HTTP/1.1\r\nZ-Last: 1\r\nContent-Length: 5\r\nA-First: 2\r\n\r\nhello";
    EXPECT_EQ(ExchangeOnLoopback(echo.port(), request),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(request.size()) + "\r\nConnection: close\r\n\r\n" + request);
    EXPECT_EQ(echo.Requests(), std::vector<std::string>{request});
}

TEST(HttpPeerProgram, PrintsItsPortAndServesUntilTerminated) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.bin", "hello"));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Runs the real program in a child process, so its arguments, port output and signal handling
    // are tested together.
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output becomes the pipe, from which the parent reads the port.
        dup2(out[1], 1);
        const std::string exe = std::string(ZN_TEST_BINARY_DIR) + "/tools/http-peer/http-peer";
        execl(exe.c_str(), exe.c_str(), "--root", dir.path().c_str(), nullptr);
        // Reached only if execl failed. _exit leaves at once, without running the exit handlers
        // copied from the test process.
        _exit(127);
    }
    // The parent gives up its write end, so a child that dies before printing gives end of file
    // below instead of an endless wait.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    int port = 0;
    // Reading the port also waits for the peer to be listening, since it is printed after the
    // HttpPeer was constructed.
    ASSERT_EQ(fscanf(f, "%d", &port), 1);
    EXPECT_EQ(Get(port, "/a.bin").body, "hello");
    kill(pid, SIGTERM);
    int status = 0;
    // Collects the child, so no zombie is left and its exit status can be checked: SIGTERM must
    // lead to a normal exit with 0, not to death by the signal.
    waitpid(pid, &status, 0);
    fclose(f);
    EXPECT_TRUE(DecodeWaitStatus(status).ExitedWith(0)) << DecodeWaitStatus(status).Describe();
}

}  // namespace
}  // namespace zn::test
