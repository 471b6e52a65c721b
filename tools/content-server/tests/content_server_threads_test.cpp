// The content server against real clients: curl and the core's DownloadURL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/DownloadCallback.h"
#include "core/net/DownloadURL.h"
#include "tools/content-server/ContentServer.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::test {
// Faults are written with designated initializers: the fields left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The expected Content-Range texts below spell this size out as 1000, so the two change together.
constexpr size_t kSize = 1000;

// One answer as curl saw it.
struct CurlAnswer {
    int exit = -1;  // curl's exit status: 0, 7 refused, 18 partial, 28 time-out, 52/56 dropped
    int status = 0;
    std::string contentRange;
    std::string body;
};

// Runs curl once and takes its output apart. -i puts the response headers in front of the body,
// and --noproxy "*" keeps a proxy set in the environment away from loopback requests. The time
// limit is a text because curl takes fractions such as "0.5".
CurlAnswer Curl(const std::string& url, const std::string& range = "", const char* maxTime = "20") {
    std::vector<std::string> argv = {"curl", "-s", "-i", "--noproxy", "*", "--max-time", maxTime};
    if (!range.empty()) {
        argv.push_back("-H");
        argv.push_back("Range: " + range);
    }
    argv.push_back(url);
    std::string out;
    const ChildStatus s = RunCommand(argv, false, &out);
    CurlAnswer a;
    a.exit = s.exited ? s.code : -1;
    const size_t headEnd = out.find("\r\n\r\n");
    // Without a complete header block the answer keeps status 0 and an empty body, which is how
    // the tests recognize a request that was never answered.
    if (headEnd == std::string::npos)
        return a;
    // The + 2 keeps the line break of the last header, so the search for the end of Content-Range
    // also succeeds when that header comes last.
    const std::string head = out.substr(0, headEnd + 2);
    a.body = out.substr(headEnd + 4);
    // 9 is the length of "HTTP/1.1 "; atoi stops at the space after the code.
    if (head.rfind("HTTP/1.1 ", 0) == 0)
        a.status = std::atoi(head.c_str() + 9);
    const size_t cr = head.find("Content-Range: ");
    // 15 is the length of "Content-Range: ", taken off both the start and the length so that only
    // the value up to its line break is left.
    if (cr != std::string::npos)
        a.contentRange = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    return a;
}

// An asynchronous DownloadURL request and what came back.
class Download : public Corvanth::URL::DownloadCallback {
  public:
    // The request is given a plain pointer to this object, so the object has to live until
    // OnComplete has run; the tests make sure of it by calling Wait. An object serves one request,
    // because result_ is not reset and a second Wait would answer the first result at once.
    explicit Download(Corvanth::URL::DownloadRange range = {}, unsigned timeoutMs = 20000)
        : range_(range), timeoutMs_(timeoutMs) {}

    // Answers -1 when the request could not be started. No completion is waited for in that case,
    // since Wait would block for good if none came.
    int Run(const std::string& url) {
        if (!Corvanth::URL::DownloadURL(url.c_str(), this))
            return -1;
        return Wait();
    }
    // -1 in result_ means "not finished yet", so the wait ends with the first other result. It has
    // no limit of its own and relies on the request to finish or time out.
    int Wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return result_ != -1; });
        return result_;
    }
    // The callbacks fill status and body without taking mu_, so a test reads them only after Wait
    // has returned.
    int status = 0;
    std::string body;

    bool WantsBody() override { return true; }
    void OnStatusCode(int code) override { status = code; }
    unsigned TimeoutMs() override { return timeoutMs_; }
    Corvanth::URL::DownloadRange Range() override { return range_; }
    // The request runs in the background, so WaitForCompletion below does nothing and a test
    // blocks in Wait instead.
    bool IsSynchronous() override { return false; }
    void WaitForCompletion() override {}
    // The body may come in several pieces, so each is appended.
    bool OnData(const char* data, int length) override {
        body.append(data, static_cast<size_t>(length));
        return true;
    }
    // Notifies while still holding the lock: Wait cannot return before it is released, so the
    // waiting test cannot destroy cv_ while notify_all is using it.
    void OnComplete(int result) override {
        std::lock_guard lock(mu_);
        result_ = result;
        cv_.notify_all();
    }

  private:
    Corvanth::URL::DownloadRange range_;
    unsigned timeoutMs_;
    std::mutex mu_;
    std::condition_variable cv_;
    int result_ = -1;
};

// Gives each test a fresh folder with two objects: random bytes for range arithmetic and a split
// part for trailers. The folder belongs to the fixture and a test's server is local to the test
// body, so the server is gone before its root is.
class Served : public ::testing::Test {
  protected:
    void SetUp() override {
        object = RandomBytes(kSize, 26);
        ASSERT_TRUE(WriteFile(dir / "object.bin", object));
        ASSERT_TRUE(WriteFile(dir / "letters.0", kPart));
    }
    // Two listeners by default, so that a test can aim something at one and check that the other
    // is not affected.
    std::unique_ptr<ContentServer> Start(int listeners = 2) {
        ContentServerOptions options;
        options.listeners = listeners;
        options.stallCapMs = 20000;  // the server's stop ends a stall sooner
        return std::make_unique<ContentServer>(dir.path(), options);
    }

    // The first part of a split file of units of 4 bytes.
    const std::string kPart = "ABCDCB08CA4A7BB5F9683C19133A84872CA7EFGH17DD6919F5930EA8BD58FECBAFD7EB7B";
    TempDir dir;
    std::string object;
};

// Asks for the same object through curl, the core's client and a raw exchange, then checks the log
// by position. The requests run one after another, so the log's order is the order written here,
// and moving a request or a table row shifts the indexes used at the end.
TEST_F(Served, RangesAnswerExactlyTheBytesAskedForToCurlAndToDownloadURL) {
    auto server = Start();
    struct Case {
        std::string range;  // "" sends none
        int status;
        std::string contentRange;
        size_t first, length;
    } cases[] = {
        {"", 200, "", 0, kSize},
        {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
        {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-50", 206, "bytes 950-999/1000", 950, 50},
        {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"bytes=1000-1001", 416, "bytes */1000", 0, 0},
    };
    for (const Case& c : cases) {
        const CurlAnswer a = Curl(server->Url(0, "/object.bin"), c.range);
        EXPECT_EQ(a.exit, 0) << c.range;
        EXPECT_EQ(a.status, c.status) << c.range;
        EXPECT_EQ(a.contentRange, c.contentRange) << c.range;
        // The body of a 416 is left open; only its status and Content-Range are fixed.
        if (c.status != 416) {
            EXPECT_EQ(a.body, object.substr(c.first, c.length)) << c.range;
        }
    }
    EXPECT_EQ(Curl(server->Url(1, "/missing.bin")).status, 404);

    // The core's client asks with "bytes=first-last".
    Download ranged({100, 199});
    EXPECT_EQ(ranged.Run(server->Url(1, "/object.bin")), Corvanth::URL::DOWNLOAD_OK);
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, object.substr(100, 100));
    Download whole;
    EXPECT_EQ(whole.Run(server->Url(0, "/object.bin")), Corvanth::URL::DOWNLOAD_OK);
    EXPECT_EQ(whole.body, object);
    Download missing;
    EXPECT_EQ(missing.Run(server->Url(0, "/missing.bin")), Corvanth::URL::DOWNLOAD_NOT_FOUND);
    // No way out of the root.
    EXPECT_EQ(
        ExchangeOnLoopback(server->ports()[0], "GET /../object.bin HTTP/1.1\r\nConnection: close\r\n\r\n")
            .rfind("HTTP/1.1 404", 0),
        0u);

    const std::vector<RequestRecord> log = server->Log();
    // The five further requests are curl's missing object, the three downloads and the raw
    // exchange.
    ASSERT_EQ(log.size(), std::size(cases) + 5);
    EXPECT_EQ(log[1].range, "bytes=100-199");
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].bytesSent, 100u);
    EXPECT_EQ(log[1].port, server->ports()[0]);
    // The table fills indexes 0 to 6 and curl's missing object takes 7, so size + 1 = 8 is the
    // ranged download, which went to listener 1.
    EXPECT_EQ(log[std::size(cases) + 1].range, "bytes=100-199");
    EXPECT_EQ(log[std::size(cases) + 1].port, server->ports()[1]);
    // endUs is 0 while an answer runs, so this also catches a record that was never completed.
    for (const RequestRecord& r : log)
        EXPECT_GE(r.endUs, r.startUs);
}

// Sends three requests per fault with the fault set for the second: the first shows that it does
// not fire early, the third that it fires only once.
TEST_F(Served, EachFaultFiresOnTheNthMatchingRequestAndTheClientSeesIt) {
    const std::string asked = object.substr(100, 100);
    std::string flipped = asked;
    // Object offset 150 is index 50 of a body that starts at 100. The complement is computed as an
    // int, hence the cast back to char.
    flipped[50] = static_cast<char>(~flipped[50]);
    std::string wrongDigit = kPart;  // unit 1's trailer begins at 36 + 4
    // Index 40 of kPart is '1', so the expected digit is '0'. The other choice covers a part whose
    // digit is already '0'.
    wrongDigit[40] = wrongDigit[40] == '0' ? '1' : '0';
    struct Case {
        Fault fault;
        std::string path, range, clean;
        const char* maxTime;     // the faulted request's limit
        std::vector<int> exits;  // curl's exit for the faulted request (any of them)
        int status;              // the status it saw, 0 for none
        std::string body;        // what it received
    };
    // A short body announces 100 bytes and sends 90, so curl reports a partial transfer. A long
    // one announces all of its 110, so curl is content and only the body shows the fault. An error
    // status still exits with 0, because curl is not asked to fail on it. The two stalls get half
    // a second, so that curl gives up long before the server's cap of 20 seconds.
    const Case cases[] = {
        {{.kind = FaultKind::kStallHeaders}, "/object.bin", "bytes=100-199", asked, "0.5", {28}, 0, ""},
        {{.kind = FaultKind::kStallBody, .count = 30},
         "/object.bin",
         "bytes=100-199",
         asked,
         "0.5",
         {28},
         206,
         asked.substr(0, 30)},
        {{.kind = FaultKind::kShortBody, .count = 10},
         "/object.bin",
         "bytes=100-199",
         asked,
         "20",
         {18},
         206,
         asked.substr(0, 90)},
        {{.kind = FaultKind::kLongBody, .count = 10},
         "/object.bin",
         "bytes=100-199",
         asked,
         "20",
         {0},
         206,
         object.substr(100, 110)},
        {{.kind = FaultKind::kFlipByte, .offset = 150},
         "/object.bin",
         "bytes=100-199",
         asked,
         "20",
         {0},
         206,
         flipped},
        {{.kind = FaultKind::kWrongTrailer, .unitSize = 4, .unit = 1},
         "/letters.0",
         "",
         kPart,
         "20",
         {0},
         200,
         wrongDigit},
        {{.kind = FaultKind::kStatus, .status = 403},
         "/object.bin",
         "bytes=100-199",
         asked,
         "20",
         {0},
         403,
         "status 403\n"},
        {{.kind = FaultKind::kIgnoreRange}, "/object.bin", "bytes=100-199", asked, "20", {0}, 200, object},
    };
    for (const Case& c : cases) {
        const std::string name = FaultName(c.fault.kind);
        SCOPED_TRACE(name);
        // A new server for each case starts the log at index 0 and leaves no fault over from the
        // case before.
        auto server = Start();
        Fault fault = c.fault;
        // The table leaves out path and nth, since they are the same for every case in meaning:
        // the object asked for, and the second request.
        fault.path = c.path;
        fault.nth = 2;
        server->AddFault(fault);
        const std::string url = server->Url(0, c.path);
        EXPECT_EQ(Curl(url, c.range).body, c.clean) << "the first request is clean";
        const CurlAnswer faulted = Curl(url, c.range, c.maxTime);
        EXPECT_NE(std::find(c.exits.begin(), c.exits.end(), faulted.exit), c.exits.end()) << faulted.exit;
        EXPECT_EQ(faulted.status, c.status);
        EXPECT_EQ(faulted.body, c.body);
        // Curl may have given up while the server still holds the stalled answer; this ends the
        // hold instead of leaving it to the cap.
        server->Release();
        EXPECT_EQ(Curl(url, c.range).body, c.clean) << "once: the third request is clean";

        const std::vector<RequestRecord> log = server->Log();
        // The clean requests must carry no fault name, so the fault is tied to the second request
        // in the log as well as on the client's side.
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0].fault, "");
        EXPECT_EQ(log[1].fault, name);
        EXPECT_EQ(log[2].fault, "");
    }
}

TEST_F(Served, ACloseMidBodyCutsTheAnswerShort) {
    auto server = Start();
    server->AddFault({.kind = FaultKind::kCloseBody, .path = "/object.bin", .count = 300});
    // A reset may throw away bytes that curl has not read yet, so it can hold fewer than the 300
    // sent. The checks therefore accept either exit status and ask only that what arrived is an
    // unbroken start of the object; the exact 300 is checked on the server's side.
    const CurlAnswer a = Curl(server->Url(0, "/object.bin"));
    EXPECT_TRUE(a.exit == 18 || a.exit == 56) << a.exit;  // partial, or reset
    EXPECT_LT(a.body.size(), kSize);
    EXPECT_EQ(a.body, object.substr(0, a.body.size()));
    const std::vector<RequestRecord> log = server->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].fault, "close-body");
    EXPECT_EQ(log[0].bytesSent, 300u);
}

// Checks that the core's client turns each status into its own result, with 500 ending as the
// general failure, and still reports the code itself.
TEST_F(Served, StatusFaultsReachDownloadURLAsTheirResults) {
    auto server = Start();
    struct Case {
        int status, result;
    } cases[] = {
        {400, Corvanth::URL::DOWNLOAD_BAD_REQUEST},
        {403, Corvanth::URL::DOWNLOAD_FORBIDDEN},
        {404, Corvanth::URL::DOWNLOAD_NOT_FOUND},
        {500, Corvanth::URL::DOWNLOAD_FAILED},
    };
    for (const Case& c : cases) {
        // Each round starts from no faults, so the one added next is the only one that can answer.
        server->ClearFaults();
        server->AddFault({.kind = FaultKind::kStatus, .path = "/object.bin", .status = c.status});
        Download d;
        EXPECT_EQ(d.Run(server->Url(0, "/object.bin")), c.result) << c.status;
        EXPECT_EQ(d.status, c.status);
    }
    // A stall past the request's inactivity limit is a time-out.
    server->ClearFaults();
    server->AddFault({.kind = FaultKind::kStallHeaders, .path = "/object.bin"});
    // The limit of 300 ms is far below the stall cap of 20000 ms, so it is the client that ends
    // the wait.
    Download stalled({}, 300);
    EXPECT_EQ(stalled.Run(server->Url(0, "/object.bin")), Corvanth::URL::DOWNLOAD_TIMEOUT);
}

// The order of requests is the test: if either of the first two were counted, the third would
// already be the second match and answer 500.
TEST_F(Served, FaultsKeepToTheirListenerAndPathAndRepeatWhenAsked) {
    auto server = Start();
    server->AddFault({.kind = FaultKind::kStatus,
                      .path = "/let",
                      .prefix = true,
                      .listener = 1,
                      .nth = 2,
                      .repeat = true,
                      .status = 500});
    EXPECT_EQ(Curl(server->Url(0, "/letters.0")).status, 200) << "another listener: not counted";
    EXPECT_EQ(Curl(server->Url(1, "/object.bin")).status, 200) << "another path: not counted";
    EXPECT_EQ(Curl(server->Url(1, "/letters.0")).status, 200) << "the first match";
    EXPECT_EQ(Curl(server->Url(1, "/letters.0")).status, 500) << "the second match";
    EXPECT_EQ(Curl(server->Url(1, "/letters.0")).status, 500) << "and every one after it";
    // Even a repeating fault that is firing on listener 1 leaves listener 0 alone.
    EXPECT_EQ(Curl(server->Url(0, "/letters.0")).status, 200);
}

// With no path set the fault counts every request on listener 0: the first is served, the second
// is dropped and closes the listener, and later connections fail before a request can be sent.
TEST_F(Served, ARefusalClosesTheListenerUntilItIsReopened) {
    auto server = Start();
    server->AddFault({.kind = FaultKind::kRefuse, .listener = 0, .nth = 2});
    EXPECT_EQ(Curl(server->Url(0, "/object.bin")).exit, 0);
    const CurlAnswer dropped = Curl(server->Url(0, "/object.bin"));
    // How a dropped connection shows in curl can vary, so only failure and the missing status are
    // required.
    EXPECT_NE(dropped.exit, 0);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(Curl(server->Url(0, "/object.bin")).exit, 7) << "connection refused";
    Download refused;
    EXPECT_EQ(refused.Run(server->Url(0, "/object.bin")), Corvanth::URL::DOWNLOAD_FAILED)
        << "the core's refusal";
    EXPECT_EQ(Curl(server->Url(1, "/object.bin")).body, object) << "the other listener serves on";

    // The same Url works afterwards because the listener returns on its old port. The fault does
    // not repeat, so it does not close the listener again.
    ASSERT_TRUE(server->ReopenListener(0));
    EXPECT_EQ(Curl(server->Url(0, "/object.bin")).body, object);
    server->CloseListener(1);
    EXPECT_EQ(Curl(server->Url(1, "/object.bin")).exit, 7);

    const std::vector<RequestRecord> log = server->Log();
    // Refused connections carry no request and leave no record. The four are the served one, the
    // dropped one, the one on listener 1 and the one after reopening.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].fault, "refuse");
    EXPECT_EQ(log[1].status, 0);
}

// Sends two requests in one piece of text. The first leaves the connection open, as HTTP/1.1 does
// by default, and the second asks for the close that ends the exchange.
TEST_F(Served, OneConnectionCarriesSeveralRequests) {
    auto server = Start(1);
    const std::string request = "GET /letters.0 HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\n\r\n";
    const std::string answer = ExchangeOnLoopback(
        server->ports()[0], request + "GET /letters.0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The first answer is a 206, so the first "200 OK" found marks the start of the second and
    // splits the text in two.
    const size_t second = answer.find("HTTP/1.1 200 OK");
    ASSERT_NE(second, std::string::npos) << answer;
    EXPECT_EQ(answer.rfind("HTTP/1.1 206 Partial Content", 0), 0u) << answer;
    // Bytes 0-3 of the part are "ABCD", and they must stand right after the blank line of the
    // first answer.
    EXPECT_NE(answer.substr(0, second).find("\r\n\r\nABCD"), std::string::npos);
    EXPECT_EQ(answer.substr(answer.size() - kPart.size()), kPart);
    ASSERT_EQ(server->Log().size(), 2u);
    // The log tells the connections apart: one for both, another for the next.
    EXPECT_EQ(server->Log()[0].connection, server->Log()[1].connection);
    ExchangeOnLoopback(server->ports()[0], "GET /letters.0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(server->Log().size(), 3u);
    EXPECT_NE(server->Log()[2].connection, server->Log()[0].connection);
    EXPECT_NE(
        RecordToJson(server->Log()[2]).find("\"connection\":" + std::to_string(server->Log()[2].connection)),
        std::string::npos);
}

// One fault holds all three requests: it applies to every listener and repeats, so it fires on the
// first match and on those after it.
TEST_F(Served, StoppingEndsEveryStall) {
    auto server = Start(3);
    server->AddFault({.kind = FaultKind::kStallHeaders, .repeat = true});
    // Requests that the server holds while it stops.
    std::vector<std::unique_ptr<Download>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Download>());
        ASSERT_TRUE(Corvanth::URL::DownloadURL(server->Url(i, "/object.bin").c_str(), held.back().get()));
    }
    // Stopping before the requests have arrived would test refused or cut connections and not
    // stalls, so the test waits for all three first.
    ASSERT_TRUE(server->AwaitRequests(3, 20000));
    server->Stop();
    // How the client names the cut connection is left open; it must only not be a success. Waiting
    // for each one also keeps the Download objects alive until their last callback.
    for (auto& d : held)
        EXPECT_NE(d->Wait(), Corvanth::URL::DOWNLOAD_OK);
    // The stalls come before the headers, so no status was ever sent. The log can still be read
    // after Stop.
    for (const RequestRecord& r : server->Log())
        EXPECT_EQ(r.status, 0);
}

// Covers both sides of the delay: a short one must be felt by every answer, errors included, and a
// long one must not hold up Stop.
TEST_F(Served, ADelayHoldsEveryAnswerAndStoppingEndsIt) {
    ContentServerOptions options;
    options.responseDelayMs = 20;
    ContentServer slow(dir.path(), options);
    Download ranged({.first = 10, .last = 14});
    ASSERT_EQ(ranged.Run(slow.Url(0, "/object.bin")), Corvanth::URL::DOWNLOAD_OK);
    EXPECT_EQ(ranged.body, object.substr(10, 5));
    EXPECT_EQ(Curl(slow.Url(0, "/missing")).status, 404);
    // The log counts microseconds, so the 20 ms delay is 20000 here. Only the lower bound is
    // checked, because a busy machine may take longer.
    for (const RequestRecord& r : slow.Log())
        EXPECT_GE(r.endUs - r.startUs, 20000) << r.path;

    // A delay far beyond the test's life ends with the server.
    options.responseDelayMs = 600000;
    ContentServer held(dir.path(), options);
    Download waiting;
    ASSERT_TRUE(Corvanth::URL::DownloadURL(held.Url(0, "/object.bin").c_str(), &waiting));
    ASSERT_TRUE(held.AwaitRequests(1, 20000));
    held.Stop();
    EXPECT_NE(waiting.Wait(), Corvanth::URL::DOWNLOAD_OK);
    // The stop came before the headers, so the record shows no status.
    EXPECT_EQ(held.Log()[0].status, 0);
}

// The program: one port per listener on its standard output, and a record file.
TEST_F(Served, TheProgramPrintsItsPortsAndRecordsItsRequests) {
    const std::string record = dir / "record.jsonl";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Once descriptor 1 refers to the pipe, both original ends are closed, so the program
        // holds the pipe only as its standard output.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // The fault is set for one request on any listener, so the first request for the object
        // gets the 404 and the next one is served.
        execl(ZN_CONTENT_SERVER, "content-server", "--root", dir.path().c_str(), "--listeners", "3",
              "--record", record.c_str(), "--fault", "status:path=/object.bin,status=404", nullptr);
        // Reached only when the program could not be started. _exit leaves at once, without
        // running the exit handlers or flushing the buffers copied from the test process.
        _exit(127);
    }
    // While the parent held a write end, fgets would wait for ever on a child that died early;
    // with it closed, the read ends and the count of ports fails.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    std::vector<int> ports;
    char line[64];
    // This is also the wait for the program to be ready, since it prints its ports after the
    // server has started listening.
    while (ports.size() < 3 && std::fgets(line, sizeof line, lines))
        ports.push_back(std::atoi(line));
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_NE(ports[0], ports[1]);
    EXPECT_NE(ports[1], ports[2]);
    EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(ports[2]) + "/object.bin").status, 404);
    EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(ports[1]) + "/object.bin", "bytes=0-9").body,
              object.substr(0, 10));
    kill(pid, SIGTERM);
    int status = 0;
    // Waits for the exit before reading the record file, so that nothing is still being written to
    // it. The read end of the pipe stays open until then, so the program cannot hit a broken pipe
    // on its output.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DecodeWaitStatus(status).Describe();
    std::fclose(lines);

    const std::string text = ReadFile(record);
    // The requests ran one after another, so the first line belongs to the one answered with 404
    // on the third listener.
    const size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    const std::string first = text.substr(0, newline);
    EXPECT_NE(first.find("\"port\":" + std::to_string(ports[2])), std::string::npos) << first;
    EXPECT_NE(first.find("\"path\":\"/object.bin\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"status\":404"), std::string::npos) << first;
    EXPECT_NE(first.find("\"fault\":\"status\""), std::string::npos) << first;
    // The searched text spans three neighbouring fields, so it also fixes their order and that
    // they belong to the same record.
    EXPECT_NE(text.find("\"range\":\"bytes=0-9\",\"status\":206,\"bytes\":10"), std::string::npos) << text;
}

}  // namespace
}  // namespace zn::test
