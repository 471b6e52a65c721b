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
    EXPECT_EQ(got[3].Header("a-first"), "2");
}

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
        options.body = "body";
        AnalyticsPeer peer(options);
        EXPECT_EQ(ExchangeOnLoopback(peer.port(),
                                     "Unknown HTTP Request /x?y=1 HTTP/1.1\r\nConnection: close\r\n\r\n"),
                  c.expected);
        std::vector<PeerRequest> got = peer.Requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "Unknown HTTP Request");
        EXPECT_EQ(got[0].path, "/x?y=1");
    }
}

TEST(AnalyticsPeer, NeverAnsweringPeerRecordsTheRequestAndStopReleasesTheConnection) {
    AnalyticsPeerOptions options;
    options.answer = AnalyticsPeerOptions::Answer::kNever;
    AnalyticsPeer peer(options);
    std::string answer = "unset";
    std::thread client([&] {
        answer = ExchangeOnLoopback(peer.port(), "POST /held HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
    });
    ASSERT_TRUE(peer.WaitForRequests(1));
    peer.Stop();
    client.join();  // the exchange ends only when the peer closes the connection
    EXPECT_EQ(answer, "");
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Requests()[0].body, "hi");
    EXPECT_FALSE(peer.WaitForRequests(2));  // a stopped peer ends the wait
}

TEST(AnalyticsPeer, ProgramPrintsItsPortAndRecordsRequestsAsJsonLines) {
    TempDir dir;
    const std::string record = dir / "record";
    zn::platform::SpawnRequest req;
    req.path = std::string(ZN_TEST_BINARY_DIR) + "/tools/analytics-peer/analytics-peer";
    req.argv = {req.path, "--record", record};
    req.output = zn::platform::SpawnRequest::Output::kPipe;
    zn::platform::SpawnedChild child;
    ASSERT_EQ(zn::platform::Spawn(req, &child), 0);
    std::string first;
    char c;
    while (read(child.outputFd, &c, 1) == 1 && c != '\n')
        first += c;
    const int port = std::atoi(first.c_str());
    ASSERT_GT(port, 0) << first;
    ExchangeOnLoopback(
        port, "POST /standin HTTP/1.1\r\nContent-Length: 9\r\nConnection: close\r\n\r\n{\"a\":\"\"}\n");
    kill(child.pid, SIGTERM);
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
    json::Reader::Read(o, line.substr(0, line.size() - 1));
    EXPECT_EQ(o.Find("method")->Get<json::String>().Value(), "POST");
    EXPECT_EQ(o.Find("path")->Get<json::String>().Value(), "/standin");
    EXPECT_EQ(o.Find("body")->Get<json::String>().Value(), "{\"a\":\"\"}\n");
    const json::Array& headers = o.Find("headers")->Get<json::Array>();
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers.begin()->Get<json::Array>().begin()->Get<json::String>().Value(), "Content-Length");
}

}  // namespace
}  // namespace zn::test
