/*
 * Exercises the peer over real loopback connections, first in process and finally as a spawned
 * program. Most tests send raw request text through ExchangeOnLoopback, then compare the exact
 * answer bytes and what Requests() returns. The record file is read back as JSON to check the
 * lines on disk as well. A request is recorded before its answer goes out, so a finished exchange
 * needs no further wait; only the never-answering case has to wait for the record explicitly.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json/Elements.h"
#include "json/Reader.h"
#include "platform/Spawn.h"
#include "tools/analytics-peer/AnalyticsPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

// Sends one request per case to a single peer and checks the outcome twice: in memory, then in the
// record file. The last case carries a valid type header on another path and expects neither
// result, which shows that the path alone triggers decoding.
TEST(AnalyticsPeer, BusinessIntelligenceBodiesAreDecodedByTheirTypeHeader) {
    TempDir dir;
    const std::string recordFile = dir / "record";
    struct Case {
        const char* what;
        std::string path;
        std::string type;  // "" for no type header
        std::string body;
        std::string decoded;
        std::string undecodable;
    } cases[] = {
        {"a session announcement", "/submit/ZNTV_APP", "ZNTV.BI.SessionGenerate",
         std::string("\x08\x05\x1a\x01U", 5), R"({"session_id":"5","uuid":"U"})", ""},
        {"an empty message", "/submit/ZNTV_APP", "ZNTV.BI.BootstrapperSession", "", "{}", ""},
        {"an unknown type", "/submit/ZNTV_APP", "ZNTV.BI.Nothing", "", "",
         "unknown message type \"ZNTV.BI.Nothing\""},
        {"no type", "/submit/ZNTV_APP", "", "", "", "unknown message type \"\""},
        {"a body that does not parse", "/submit/ZNTV_APP", "ZNTV.BI.BootstrapperError", "\xff\xff\xff", "",
         "the body does not parse as ZNTV.BI.BootstrapperError"},
        {"a hit stays text", "/collect", "ZNTV.BI.SessionGenerate", "v=1&t=event", "", ""},
    };
    {
        AnalyticsPeer peer(0, recordFile);
        for (const Case& c : cases) {
            std::string request = "POST " + c.path + " HTTP/1.1\r\nConnection: close\r\n";
            if (!c.type.empty())
                request += "irrh-x-proto-message-type: " + c.type + "\r\n";
            // The length comes from the string's size, so bodies with bytes that are not text are
            // framed correctly.
            request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
            // Each exchange finishes before the next starts, so the requests arrive in the order
            // of the cases and can be compared by index.
            ExchangeOnLoopback(peer.port(), request);  // recorded before it is answered
        }
        const std::vector<PeerRequest> got = peer.Requests();
        // Asserted, not just expected, because the loop below indexes `cases` by position in
        // `got`.
        ASSERT_EQ(got.size(), std::size(cases));
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            EXPECT_EQ(got[i].body, cases[i].body);
            EXPECT_EQ(got[i].decoded, cases[i].decoded);
            EXPECT_EQ(got[i].undecodable, cases[i].undecodable);
        }
    }
    // Read after the peer's scope has ended, when its destructor has closed the file.
    const std::string text = ReadFile(recordFile);
    std::vector<json::Object> lines;
    // Takes one JSON object per newline: `end` is set in the condition, and the next search starts
    // just past it. Text after the last newline would be ignored, and the line count below would
    // then fall short.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        json::Object line;
        json::Reader::Read(line, text.substr(start, end - start));
        lines.push_back(std::move(line));
    }
    ASSERT_EQ(lines.size(), std::size(cases));
    // Reaching "uuid" through an object shows that the message is nested as JSON and not stored as
    // quoted text.
    EXPECT_EQ(lines[0].Find("decoded")->Get<json::Object>().Find("uuid")->Get<json::String>().Value(), "U");
    EXPECT_EQ(lines[2].Find("undecodable")->Get<json::String>().Value(), cases[2].undecodable);
    // The /collect request has to lack both keys; a key with an empty value would fail here.
    EXPECT_EQ(lines[5].Find("decoded"), nullptr);
    EXPECT_EQ(lines[5].Find("undecodable"), nullptr);
}

// All four requests go out as one text, so the peer has to keep the bytes it read past the end of
// one request for the next. The chunked body joins 3 and 4 bytes into "abcdefg" and also carries a
// chunk extension and a trailer, neither of which may leak into the body.
TEST(AnalyticsPeer, RecordsEveryBodyFormInArrivalOrderOnOneConnection) {
    AnalyticsPeer peer;
    // Four requests on one connection: a sized body, a chunked one, one behind
    // "100 Continue", and one without a body that closes the connection.
    std::string answer =
        ExchangeOnLoopback(peer.port(),
                           "POST /sized HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
                           "POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "3;x=y\r\nabc\r\n4\r\ndefg\r\n0\r\nTrailer: t\r\n\r\n"
                           "POST /continue HTTP/1.1\r\nExpect: 100-continue\r\n"
                           "Content-Length: 2\r\n\r\nok"
                           "GET /none HTTP/1.1\r\nZ-Last: 1\r\nA-First: 2\r\nConnection: close\r\n\r\n");
    // Comparing the whole text also fixes the order: the interim 100 comes right before the 204 of
    // its own request, and only the last answer announces the close.
    EXPECT_EQ(answer,
              "HTTP/1.1 204 No Content\r\n\r\n"
              "HTTP/1.1 204 No Content\r\n\r\n"
              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"
              "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    std::vector<PeerRequest> got = peer.Requests();
    ASSERT_EQ(got.size(), 4u);
    struct Expected {
        const char* method;
        const char* path;
        const char* body;
    } expected[] = {{"POST", "/sized", "hello"},
                    {"POST", "/chunked", "abcdefg"},
                    {"POST", "/continue", "ok"},
                    {"GET", "/none", ""}};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].method, expected[i].method) << i;
        EXPECT_EQ(got[i].path, expected[i].path) << i;
        EXPECT_EQ(got[i].body, expected[i].body) << i;
    }
    ASSERT_EQ(got[3].headers.size(), 3u);  // in the order sent, not sorted
    EXPECT_EQ(got[3].headers[0].first, "Z-Last");
    EXPECT_EQ(got[3].headers[1].first, "A-First");
    // Looked up in lower case although it was sent as "A-First".
    EXPECT_EQ(got[3].Header("a-first"), "2");
}

// Runs a fresh peer for each answer form. The 20 ms case checks that a delay leaves the answer
// unchanged; it does not measure the time.
TEST(AnalyticsPeer, AnswerOptionsShapeTheAnswerAndAMethodWithSpacesIsKeptWhole) {
    using Answer = AnalyticsPeerOptions::Answer;
    struct Case {
        Answer answer;
        int delayMs;
        const char* expected;
    } cases[] = {
        {Answer::kNoContent, 0, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        {Answer::kNoContent, 20, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        {Answer::kOkWithBody, 0,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"
         "body"},
    };
    for (const Case& c : cases) {
        AnalyticsPeerOptions options;
        options.answer = c.answer;
        options.answerDelayMs = c.delayMs;
        // Set for every case, so the 204 cases also show that the text is ignored unless the 200
        // answer is chosen.
        options.body = "body";
        AnalyticsPeer peer(options);
        EXPECT_EQ(ExchangeOnLoopback(peer.port(),
                                     "Unknown HTTP Request /x?y=1 HTTP/1.1\r\nConnection: close\r\n\r\n"),
                  c.expected);
        std::vector<PeerRequest> got = peer.Requests();
        ASSERT_EQ(got.size(), 1u);
        // Only the last two spaces of the request line separate its parts; the two inside the
        // method stay.
        EXPECT_EQ(got[0].method, "Unknown HTTP Request");
        EXPECT_EQ(got[0].path, "/x?y=1");
    }
}

TEST(AnalyticsPeer, NeverAnsweringPeerRecordsTheRequestAndStopReleasesTheConnection) {
    AnalyticsPeerOptions options;
    options.answer = AnalyticsPeerOptions::Answer::kNever;
    AnalyticsPeer peer(options);
    // A value the exchange would not produce, so that the empty answer expected later proves the
    // call returned with nothing.
    std::string answer = "unset";
    // Needs its own thread because the exchange blocks until the connection closes, which here
    // takes the Stop() below.
    std::thread client([&] {
        answer = ExchangeOnLoopback(peer.port(), "POST /held HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
    });
    // Without this wait, Stop() could close the connection before the request was read, and
    // nothing would be recorded.
    ASSERT_TRUE(peer.WaitForRequests(1));
    peer.Stop();
    client.join();  // the exchange ends only when the peer closes the connection
    EXPECT_EQ(answer, "");
    // The recorded requests stay available after the peer has stopped.
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Requests()[0].body, "hi");
    EXPECT_FALSE(peer.WaitForRequests(2));  // a stopped peer ends the wait
}

// Runs the built program from start to signal: it reads the port from the child's output, makes
// one request, ends the child with SIGTERM and then parses the record file.
TEST(AnalyticsPeer, ProgramPrintsItsPortAndRecordsRequestsAsJsonLines) {
    TempDir dir;
    const std::string record = dir / "record";
    zn::platform::SpawnRequest req;
    req.path = std::string(ZN_TEST_BINARY_DIR) + "/tools/analytics-peer/analytics-peer";
    req.argv = {req.path, "--record", record};
    // The port is chosen by the system and known only from the child's first output line, so that
    // output has to be readable here.
    req.output = zn::platform::SpawnRequest::Output::kPipe;
    zn::platform::SpawnedChild child;
    ASSERT_EQ(zn::platform::Spawn(req, &child), 0);
    std::string first;
    char c;
    // Reads one byte at a time to stop exactly at the newline. The program prints the port after
    // its peer is listening, so once the line is here a connection can be made.
    while (read(child.outputFd, &c, 1) == 1 && c != '\n')
        first += c;
    const int port = std::atoi(first.c_str());
    // atoi gives 0 for text that is not a number, so a usage error or an early exit fails here and
    // shows what was read.
    ASSERT_GT(port, 0) << first;
    // The body is 9 bytes, with quotes and a final newline. Both have to be escaped in the record,
    // or the line would not parse or would break in two.
    ExchangeOnLoopback(
        port, "POST /collect HTTP/1.1\r\nContent-Length: 9\r\nConnection: close\r\n\r\n{\"a\":\"\"}\n");
    kill(child.pid, SIGTERM);
    // Waits for the exit before collecting the status; 0 means that the program handled the signal
    // and ended normally.
    zn::platform::WaitForExit(child.pidfd, -1);
    int status = -1;
    EXPECT_TRUE(zn::platform::ReapExited(child.pidfd, &status));
    EXPECT_EQ(status, 0);
    close(child.pidfd);
    close(child.outputFd);

    std::string line = ReadFile(record);
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\n');
    json::Object o;
    // Parses everything but the final newline as a single object, so a second line or a raw
    // newline from the body would not fit.
    json::Reader::Read(o, line.substr(0, line.size() - 1));
    EXPECT_EQ(o.Find("method")->Get<json::String>().Value(), "POST");
    EXPECT_EQ(o.Find("path")->Get<json::String>().Value(), "/collect");
    EXPECT_EQ(o.Find("body")->Get<json::String>().Value(), "{\"a\":\"\"}\n");
    const json::Array& headers = o.Find("headers")->Get<json::Array>();
    ASSERT_EQ(headers.size(), 2u);
    // Content-Length was sent first, so finding it first shows that the file keeps the order of
    // the headers too.
    EXPECT_EQ(headers.begin()->Get<json::Array>().begin()->Get<json::String>().Value(), "Content-Length");
}

}  // namespace
}  // namespace zn::test
