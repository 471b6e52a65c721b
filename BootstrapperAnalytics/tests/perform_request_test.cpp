/*
 * Drives PerformRequest and the AnalyticsRequest class over real sockets and compares what a test
 * peer recorded with what the caller passed in. A call returns once the transfer has ended, so the
 * tests read its pair of transfer result and HTTP status straight away and then look at the peer's
 * list of requests. Tests that count requests use a fresh peer for a case, so nothing from an
 * earlier case is counted. Timeouts are set through environment variables that hold for the scope
 * of one test.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "BootstrapperAnalytics/AnalyticsRequest.h"
#include "BootstrapperAnalytics/PerformRequest.h"
#include "tools/analytics-peer/AnalyticsPeer.h"
#include "tools/http-peer/HttpPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace zta::analytics::http {
namespace {

using zn::test::AnalyticsPeer;
using zn::test::AnalyticsPeerOptions;
using zn::test::PeerRequest;

// The path is appended as it stands, so it must bring its own leading slash; a query such as
// "?v=1" may be part of it.
std::string UrlOf(const AnalyticsPeer& peer, const std::string& path) {
    return "http://" + peer.HostAndPort() + path;
}

// Every header of that name (compared without case), in arrival order.
std::vector<std::string> HeaderValues(const PeerRequest& request, const std::string& name) {
    // A list rather than a single value lets a test tell a missing header (empty list) from one
    // sent twice (two entries). Header names in HTTP do not depend on case, hence the strcasecmp
    // below.
    std::vector<std::string> values;
    for (const auto& [key, value] : request.headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            values.push_back(value);
    }
    return values;
}

// Each row is one call with redirects off. The row with 0 tries must open no transfer at all: it
// gets kNoTransferResult with status 0, and the peer records nothing. The row with 2 tries must
// stop after its first success, so the peer still sees a single request.
TEST(PerformRequest, WhatTheCallerPassesIsWhatArrives) {
    const HeaderMap textPlain = {{"Content-Type", "text/plain"}};
    struct Case {
        const char* name;
        std::string method;
        HeaderMap headers;
        std::string userAgent;
        int tries;
        std::string body;  // sent with its length (0 for an empty one)
        int result;
        long status;
        bool arrives;
        // An empty userAgent argument makes the default text go out, so this differs from
        // userAgent in those rows. It stays empty where nothing arrives.
        std::string userAgentSeen;
    } cases[] = {
        {"no attempt", "POST", textPlain, "", 0, "x", kNoTransferResult, 0, false, ""},
        {"empty body", "POST", textPlain, "", 1, "", 0, 204, true, "Bootstrapper/1.0.0.2696"},
        {"body", "POST", textPlain, "", 1, "hello", 0, 204, true, "Bootstrapper/1.0.0.2696"},
        {"own user agent", "GET", {}, "Tester/2.0 (x)", 1, "", 0, 204, true, "Tester/2.0 (x)"},
        {"method text as it stands", kUnknownMethod, {}, "", 1, "", 0, 204, true, "Bootstrapper/1.0.0.2696"},
        {"two tries, first succeeds", "POST", textPlain, "", 2, "b", 0, 204, true, "Bootstrapper/1.0.0.2696"},
    };
    for (const Case& c : cases) {
        AnalyticsPeer peer;
        // For the empty body, data() still gives a non-null pointer with length 0. Other tests
        // here pass nullptr with 0, so both forms of "no body" are covered.
        const std::pair<int, long> outcome =
            PerformRequest(UrlOf(peer, "/submit"), CurlSetupCallback(), c.method, c.headers, c.userAgent, 0,
                           c.tries, c.body.data(), static_cast<int>(c.body.size()));
        EXPECT_EQ(outcome.first, c.result) << c.name;
        EXPECT_EQ(outcome.second, c.status) << c.name;
        peer.Stop();
        const std::vector<PeerRequest> got = peer.Requests();
        // This has to be an ASSERT: with an empty list, got[0] below would read past the end.
        ASSERT_EQ(got.size(), c.arrives ? 1u : 0u) << c.name;
        if (!c.arrives)
            continue;
        const PeerRequest& r = got[0];
        EXPECT_EQ(r.method, c.method) << c.name;
        EXPECT_EQ(r.path, "/submit") << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        // An empty body goes out with no Content-Length at all, not "0".
        EXPECT_EQ(HeaderValues(r, "Content-Length"),
                  c.body.empty() ? std::vector<std::string>{}
                                 : std::vector<std::string>{std::to_string(c.body.size())})
            << c.name;
        // The caller's type replaces libcurl's form type: exactly one goes out.
        EXPECT_EQ(HeaderValues(r, "Content-Type"),
                  c.headers.empty() ? std::vector<std::string>{} : std::vector<std::string>{"text/plain"})
            << c.name;
        // Comparing with a list of one shows that the caller's text takes the place of the default
        // and does not go out next to it.
        EXPECT_EQ(HeaderValues(r, "User-Agent"), std::vector<std::string>{c.userAgentSeen}) << c.name;
    }
}

// With a limit of 0 the 302 itself is the final answer: the transfer result is 0, the status is
// 302 and the target is not asked for. With a limit of 5 the call goes on to "/empty" and returns
// the target's 200, after one request to each path.
TEST(PerformRequest, RedirectsAreFollowedOnlyWhenAllowed) {
    struct Case {
        int maxRedirects;
        long status;
        int targetRequests;
    } cases[] = {{0, 302, 0}, {5, 200, 1}};
    for (const Case& c : cases) {
        zn::test::HttpPeer peer;
        const std::pair<int, long> outcome =
            PerformRequest(peer.Url("/redirect/empty"), CurlSetupCallback(), "GET", HeaderMap(), "",
                           c.maxRedirects, 1, nullptr, 0);
        EXPECT_EQ(outcome.first, 0) << c.maxRedirects;
        EXPECT_EQ(outcome.second, c.status) << c.maxRedirects;
        EXPECT_EQ(peer.Count("/redirect/empty"), 1) << c.maxRedirects;
        EXPECT_EQ(peer.Count("/empty"), c.targetRequests) << c.maxRedirects;
    }
}

// The two halves of the pair answer different questions: first says whether the transfer
// completed, second what the server said. A caller that looks at first alone would take a 503 for
// a success.
TEST(PerformRequest, AnHttpErrorStatusIsACompletedTransfer) {
    zn::test::HttpPeer peer;
    const std::pair<int, long> outcome = PerformRequest(peer.Url("/status/503"), CurlSetupCallback(), "GET",
                                                        HeaderMap(), "", 0, 1, nullptr, 0);
    EXPECT_EQ(outcome.first, 0);
    EXPECT_EQ(outcome.second, 503);
}

// The geo-IP lookup's way: its set-up runs after every option of ours, so its
// header handler and its own options hold, and the bounds leave them working.
TEST(PerformRequest, SetUpCallbackRunsLastAndItsHeaderHandlerSeesTheAnswer) {
    AnalyticsPeer peer;
    std::string headerText;
    // The lambda holds a reference to headerText, and libcurl gets its address below, so the
    // string must outlive the transfer. It does, because PerformRequest returns after the transfer
    // has ended.
    const CurlSetupCallback setup = [&headerText](CURL* handle) {
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "SetUp/1");
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headerText);
        // curl_easy_setopt takes variable arguments and needs a plain function pointer here. The
        // unary plus converts the captureless lambda to one; the closure object itself would be
        // passed wrongly.
        curl_easy_setopt(
            handle, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* text) {
                static_cast<std::string*>(text)->append(data, size * count);
                // libcurl takes any count other than the one it handed over as an error and aborts
                // the transfer, so the full size must be returned.
                return size * count;
            });
    };
    const std::pair<int, long> outcome =
        PerformRequest(UrlOf(peer, "/lookup"), setup, "GET", HeaderMap(), "Caller/1", 5, 1, nullptr, 0);
    EXPECT_EQ(outcome, (std::pair<int, long>{0, 204}));
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // test. The handler is called line by line, which makes the status line the first text
    // appended.
    EXPECT_EQ(headerText.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << headerText;
    peer.Stop();
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(HeaderValues(peer.Requests()[0], "User-Agent"), std::vector<std::string>{"SetUp/1"});
}

// The answer's body never reaches the program's standard output; a caller's
// set-up that puts libcurl's own writer back shows that the capture would see it.
TEST(PerformRequest, AnswerBodyNeverReachesStandardOutput) {
    AnalyticsPeerOptions options;
    options.answer = AnalyticsPeerOptions::Answer::kOkWithBody;
    options.body = "BODY-ON-THE-WIRE";
    AnalyticsPeer peer(options);
    struct Case {
        const char* name;
        // A null CURLOPT_WRITEFUNCTION brings back libcurl's default, which writes the body to
        // stdout with fwrite.
        CurlSetupCallback setup;
        std::string output;
    } cases[] = {
        {"our body handler", CurlSetupCallback(), ""},
        {"libcurl's writer put back",
         [](CURL* handle) { curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, nullptr); }, "BODY-ON-THE-WIRE"},
    };
    for (const Case& c : cases) {
        zn::test::TempDir dir;
        const std::string captured = dir / "stdout";
        // The redirection replaces descriptor 1 for a whole process, so it is done in a child and
        // the test runner's own output stays where it was. Exit code 3 means that the redirection
        // failed, 4 that the transfer did not end with result 0 and status 200.
        const zn::test::ChildStatus status = zn::test::RunInChild([&] {
            const int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
                return 3;
            close(fd);
            const std::pair<int, long> outcome =
                PerformRequest(UrlOf(peer, "/page"), c.setup, "GET", HeaderMap(), "", 0, 1, nullptr, 0);
            // The default writer goes through the buffered stdout stream. Without the flush, the
            // text might not be in the file when the parent reads it.
            std::fflush(stdout);
            return outcome.first == 0 && outcome.second == 200 ? 0 : 4;
        });
        EXPECT_TRUE(status.ExitedWith(0)) << c.name << ": " << status.Describe();
        EXPECT_EQ(zn::test::ReadFile(captured), c.output) << c.name;
    }
}

TEST(PerformRequest, PeerThatNeverAnswersIsGivenUpAfterTheIdleTimeout) {
    // The variable must be in place before PerformRequest runs. It cuts the wait to 200
    // milliseconds.
    zn::test::ScopedEnv idle("ZENTROVE_ANALYTICS_IDLE_TIMEOUT_MS", std::string("200"));
    AnalyticsPeerOptions options;
    options.answer = AnalyticsPeerOptions::Answer::kNever;
    AnalyticsPeer peer(options);
    const std::string body = "queued";
    const auto start = std::chrono::steady_clock::now();
    const std::pair<int, long> outcome =
        PerformRequest(UrlOf(peer, "/never"), CurlSetupCallback(), "POST", {{"Content-Type", "text/plain"}},
                       "", 0, 1, body.data(), static_cast<int>(body.size()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The elapsed time goes into the test report and is not compared with a limit, so a slow
    // machine does not fail the test.
    RecordProperty("given_up_after_ms", static_cast<int>(seconds * 1000));
    EXPECT_EQ(outcome.first, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(outcome.second, 0);
    EXPECT_EQ(peer.Requests().size(), 1u);  // the request went out whole; only the answer never came
}

// A listener whose accept queue is full drops further connection attempts, so
// a connect to it never completes: only the connect timeout ends it (the idle
// timeout is set far beyond the test's own time limit).
TEST(PerformRequest, ConnectThatNeverCompletesIsGivenUpAfterTheConnectTimeout) {
    zn::test::ScopedEnv connectTimeout("ZENTROVE_ANALYTICS_CONNECT_TIMEOUT_MS", std::string("200"));
    zn::test::ScopedEnv idle("ZENTROVE_ANALYTICS_IDLE_TIMEOUT_MS", std::string("3600000"));
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, which makes bind pick a free one. getsockname then writes the chosen port
    // into the same structure, which the fillers and the URL use.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 asks for the shortest queue. Linux still lets one connection into it, so the
    // three attempts below are more than enough to fill it.
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // The sockets are non-blocking because a connect that finds the queue full would otherwise
        // hang the test right here. The results of connect are not looked at, and the descriptors
        // stay open until the call under test has returned.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    const std::pair<int, long> outcome =
        PerformRequest(url, CurlSetupCallback(), "GET", HeaderMap(), "", 0, 1, nullptr, 0);
    // libcurl has the same code for both timeouts. What tells them apart is the idle limit of
    // 3600000 milliseconds, a full hour, which cannot have run out here.
    EXPECT_EQ(outcome.first, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(outcome.second, 0);
    for (int fd : fillers)
        close(fd);
    close(listener);
}

// Walks a request through its whole order of calls: Prepare, settings, headers, body, Execute.
// Codes 0 and up are not all known: 2 has no method of its own and goes out with the same kind of
// fallback text as -1.
TEST(AnalyticsRequest, MethodCodesHeadersAndBodyReachTheWire) {
    struct Case {
        int code;
        const char* method;
    } cases[] = {
        {kMethodGet, "GET"}, {kMethodPost, "POST"}, {2, "Unknown HTTP Request"}, {-1, kUnknownMethod}};
    for (const Case& c : cases) {
        AnalyticsPeer peer;
        AnalyticsRequest request(UrlOf(peer, "/collect?v=1"), c.code);
        request.Prepare();
        request.DisableRedirects();
        // Adding a name again keeps the earlier value, so both lines must reach the peer.
        request.AddHeader("X-Twice", "first");
        request.AddHeader("X-Twice", "second");
        request.SetBody("old", 3);
        request.SetBody("payload", 7);  // replaces the bytes, adds a second type line
        // Collecting the statuses in a list shows that the callback ran exactly once: no call
        // would leave it empty, a second would add another entry. It is read right after Execute,
        // which therefore must not return before the callback has run.
        std::vector<int> statuses;
        request.Execute(
            [&](boost::shared_ptr<Response> response) { statuses.push_back(response->GetResultCode()); });
        EXPECT_EQ(statuses, std::vector<int>{204}) << c.code;
        peer.Stop();
        ASSERT_EQ(peer.Requests().size(), 1u) << c.code;
        const PeerRequest r = peer.Requests()[0];
        EXPECT_EQ(r.method, c.method) << c.code;
        EXPECT_EQ(r.path, "/collect?v=1") << c.code;
        EXPECT_EQ(r.body, "payload") << c.code;
        std::vector<std::string> twice = HeaderValues(r, "X-Twice");
        std::sort(twice.begin(), twice.end());  // the map's order is not defined
        EXPECT_EQ(twice, (std::vector<std::string>{"first", "second"})) << c.code;
        // Nothing above adds a Content-Type by name; the two lines come from the two SetBody
        // calls.
        EXPECT_EQ(HeaderValues(r, "Content-Type"), (std::vector<std::string>{"text/plain", "text/plain"}))
            << c.code;
    }
}

// A caller waiting for its answer must hear of a failure too, so the callback still gets a
// Response, with 0 where an HTTP status would be.
TEST(AnalyticsRequest, FailedTransferStillCallsBackWithStatusZero) {
    AnalyticsPeer peer;
    // The address is taken while the peer is still running, then the peer is stopped, which leaves
    // a well-formed URL with nobody behind it.
    const std::string url = UrlOf(peer, "/gone");
    peer.Stop();  // nothing listens there any more
    AnalyticsRequest request(url, kMethodPost);
    std::vector<int> statuses;
    request.Execute(
        [&](boost::shared_ptr<Response> response) { statuses.push_back(response->GetResultCode()); });
    request.Execute(ResponseCallback());  // an empty callback is allowed
    // A single entry: the second Execute had no callback to run and must not reach the first
    // one's.
    EXPECT_EQ(statuses, std::vector<int>{0});
}

}  // namespace
}  // namespace zta::analytics::http
