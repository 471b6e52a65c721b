// Asynchronous downloads run on the download thread, so these are concurrency
// tests. Each table runs in both modes against loopback peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/net/DownloadURL.h"
#include "core/net/tests/Recorder.h"
#include "tools/http-peer/HttpPeer.h"
#include "tools/http-peer/RawPeer.h"

namespace Corvanth::URL::test {
namespace {

using Calls = std::vector<std::string>;
using zn::test::HttpPeer;
using zn::test::RawPeer;

// The text a Last-Modified callback leaves in the recorder. The rows for /status/200, /status/206
// and /gen expect it right after ContentLength; the rows for /empty and /stall-headers expect no
// such entry.
const std::string kLastModified = "LastModified(Wed, 21 Oct 2015 07:28:00 GMT)";

// Runs one request to the end; for a synchronous one DownloadURL has already done so.
bool Fetch(const std::string& url, Recorder& rec, bool synchronous) {
    const bool answer = DownloadURL(url.c_str(), &rec);
    // A false answer means that nothing was started and no callback will come, so waiting for a
    // completion would be waiting for nothing. The caller gets the answer back and judges it per
    // mode.
    if (answer && !synchronous) {
        EXPECT_TRUE(rec.AwaitCompletion()) << url;
    }
    return answer;
}

// A port of 127.0.0.1 on which nothing listens.
int ClosedPort() {
    // The zeroed port makes bind pick a free one, and getsockname reads back which. The socket is
    // bound but never put into listening state, and then closed, so a connect to that port is
    // refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer and writes the size of the address back, so
    // it must be set before the call.
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The calls of an accepted response: three fixed ones, then whatever the row adds. Ok(200, 0,
// {"Complete(0)"}) gives Status(200), ResponseOk, ContentLength(0), Complete(0). The order
// matters, since the lists are compared whole.
Calls Ok(int status, int length, const std::vector<std::string>& tail) {
    Calls c = {"Status(" + std::to_string(status) + ")", "ResponseOk",
               "ContentLength(" + std::to_string(length) + ")"};
    c.insert(c.end(), tail.begin(), tail.end());
    return c;
}

// An error status skips ResponseOk, the length and the data: Failed(404, 3) expects just
// Status(404) and Complete(3). The first number is the HTTP status, the second the result code
// passed on completion.
Calls Failed(int status, int result) {
    return {"Status(" + std::to_string(status) + ")", "Complete(" + std::to_string(result) + ")"};
}

// The parameter is true for the synchronous form. Each TEST_P on this fixture therefore runs
// twice, and expectations that differ between the modes have to branch on Sync().
class DownloadModes : public ::testing::TestWithParam<bool> {
  protected:
    bool Sync() const { return GetParam(); }
    // The synchronous form ends every request with WaitForCompletion.
    Calls Expect(Calls async) const {
        if (Sync())
            async.push_back("Wait");
        return async;
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, DownloadModes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Synchronous" : "Asynchronous"; });

// The modes differ mostly in how failures show. A synchronous request cut off in mid-body records
// nothing but Complete(8), while the asynchronous one has already passed on the status, the length
// and some data before its Complete(8). Hence each row carries two sequences.
TEST_P(DownloadModes, ReportsStatusesHeadersAndResults) {
    HttpPeer peer;
    // 3000000000 does not fit a signed 32-bit int. The length is expected to be reported as the
    // largest one, 2147483647, and neither wrapped to a negative number nor dropped. Only three
    // body bytes follow, so a GET fails with 8 while a HEAD, which expects no body, succeeds.
    RawPeer lying("HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\nabc");
    RawPeer noStatus("hello there\r\n\r\n");
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    const std::string huge = "ContentLength(2147483647)";
    struct Row {
        const char* name;
        std::string url;
        bool head;
        unsigned timeoutMs;
        Calls sync;  // the synchronous sequence without its final "Wait"
        Calls async;
    };
    // For an empty body the synchronous form still makes one Data call and the asynchronous form
    // makes none. The stalled row gets a limit of 300 ms so that it runs into the timeout quickly;
    // its result is 8 in one mode and 2 in the other.
    const std::vector<Row> rows = {
        {"200", peer.Url("/status/200"), false, 5000, Ok(200, 11, {kLastModified, "Data", "Complete(0)"}),
         Ok(200, 11, {kLastModified, "Data", "Complete(0)"})},
        {"206", peer.Url("/status/206"), false, 5000, Ok(206, 11, {kLastModified, "Data", "Complete(0)"}),
         Ok(206, 11, {kLastModified, "Data", "Complete(0)"})},
        {"304", peer.Url("/status/304"), false, 5000, Failed(304, 4), Failed(304, 4)},
        {"400", peer.Url("/status/400"), false, 5000, Failed(400, 10), Failed(400, 10)},
        {"403", peer.Url("/status/403"), false, 5000, Failed(403, 6), Failed(403, 6)},
        {"404", peer.Url("/status/404"), false, 5000, Failed(404, 3), Failed(404, 3)},
        {"500", peer.Url("/status/500"), false, 5000, Failed(500, 1), Failed(500, 1)},
        {"empty 200", peer.Url("/empty"), false, 5000, Ok(200, 0, {"Data", "Complete(0)"}),
         Ok(200, 0, {"Complete(0)"})},
        {"followed redirect", peer.Url("/redirect/status/404"), false, 5000, Failed(404, 3), Failed(404, 3)},
        {"stall past the limit",
         peer.Url("/stall-headers/100"),
         false,
         300,
         {"Complete(8)"},
         Ok(200, 100, {"Complete(2)"})},
        {"closed mid-body",
         peer.Url("/close/10/100"),
         false,
         5000,
         {"Complete(8)"},
         Ok(200, 100, {"Data", "Complete(8)"})},
        {"refused connection", refused, false, 5000, {"Complete(8)"}, {"Complete(1)"}},
        {"lying length, HEAD",
         lying.Url("/"),
         true,
         5000,
         {"Status(200)", "ResponseOk", huge, "Data", "Complete(0)"},
         {"Status(200)", "ResponseOk", huge, "Complete(0)"}},
        {"lying length, GET",
         lying.Url("/"),
         false,
         5000,
         {"Complete(8)"},
         {"Status(200)", "ResponseOk", huge, "Data", "Complete(8)"}},
        {"no HTTP status", noStatus.Url("/"), false, 5000, {"Complete(8)"}, {"Complete(1)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec(Sync());
        rec.wantsBody = !row.head;
        rec.timeoutMs = row.timeoutMs;
        const bool answer = Fetch(row.url, rec, Sync());
        const Calls& expected = Sync() ? row.sync : row.async;
        EXPECT_EQ(rec.Calls(), Expect(expected));
        // Success is read off the expected sequence, so a row needs no separate flag. This relies
        // on the completion being the last entry, which is why "Wait" is added by Expect and not
        // written into the rows.
        const bool ok = expected.back() == "Complete(0)";
        // An asynchronous call answers true as soon as the request is under way, even for a row
        // that later completes with an error. The synchronous answer is the outcome itself.
        EXPECT_EQ(answer, Sync() ? ok : true);
        if (Sync() && ok) {
            EXPECT_EQ(rec.DataCalls(), 1);  // also for an empty body
        }
        peer.Release();
    }
}

TEST_P(DownloadModes, DeliversTheWholeBody) {
    HttpPeer peer;
    Recorder rec(Sync());
    ASSERT_TRUE(Fetch(peer.Url("/gen/1000000"), rec, Sync()));
    const std::string body = rec.Body();
    // This has to be an assertion: the loop below is bounded by the size received, so a body cut
    // short would otherwise pass it. The loop then names the first offset that differs, which also
    // catches pieces that were lost, doubled or swapped.
    ASSERT_EQ(body.size(), 1000000u);
    for (size_t i = 0; i < body.size(); ++i)
        ASSERT_EQ(static_cast<uint8_t>(body[i]), zn::test::GeneratedByte(i)) << i;
}

// The recorder can refuse the data it is handed, ask for cancellation after it, or both. In
// asynchronous mode cancellation outranks refusal, 9 over 5; in synchronous mode the refusal alone
// counts.
TEST_P(DownloadModes, RefusedChunksAndCancellationEndTheRequest) {
    HttpPeer peer;
    const Calls head = Ok(200, 1000000, {kLastModified, "Data"});
    struct Row {
        const char* name;
        bool refuse, cancel;
        int syncResult, asyncResult;
    } rows[] = {
        {"refused", true, false, 5, 5},
        {"cancelled", false, true, 0, 9},  // a synchronous request never asks
        {"refused and cancelled", true, true, 5, 9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec(Sync());
        rec.refuseData = row.refuse;
        rec.cancelAfterData = row.cancel;
        const bool answer = Fetch(peer.Url("/gen/1000000"), rec, Sync());
        const int result = Sync() ? row.syncResult : row.asyncResult;
        Calls expected = head;
        expected.push_back("Complete(" + std::to_string(result) + ")");
        EXPECT_EQ(rec.Calls(), Expect(expected));
        // Asynchronously the first piece ends the transfer, so no second one may follow.
        // Synchronously the single call is the normal case, as the cancelled row shows: it still
        // completes with 0.
        EXPECT_EQ(rec.DataCalls(), 1);
        // With a synchronous request this is true for the cancelled row alone, whose result is 0.
        // An asynchronous request was started in all three rows, so its answer stays true.
        EXPECT_EQ(answer, !Sync() || result == 0);
    }
}

// The request as an echo saw it: the echo route's text, or the raw echo peer's
// bytes (request line with its version, CR LF line ends). Headers keep the
// order in which the echo gives them.
struct Echo {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    // The comparison is exact and ParseEcho stores names in lower case, so callers must ask for
    // "user-agent", not "User-Agent".
    int Count(const std::string& name) const {
        int n = 0;
        for (const auto& h : headers)
            n += h.first == name ? 1 : 0;
        return n;
    }
    bool Has(const std::string& name) const { return Count(name) != 0; }
    // The value of a header sent once; "<none>" or "<twice>" otherwise.
    std::string Get(const std::string& name) const {
        if (Count(name) > 1)
            return "<twice>";
        for (const auto& [n, v] : headers) {
            if (n == name)
                return v;
        }
        return "<none>";
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& h : headers)
            names.push_back(h.first);
        return names;
    }
};

// Splits an echoed request into request line, headers and body. It accepts both line end styles by
// looking for the blank line as CR LF CR LF first and as LF LF otherwise; the body starts 4 or 2
// bytes after that point.
Echo ParseEcho(const std::string& text) {
    Echo e;
    size_t blank = text.find("\r\n\r\n");
    const size_t skip = blank == std::string::npos ? 2 : 4;
    if (blank == std::string::npos)
        blank = text.find("\n\n");
    std::istringstream in(text.substr(0, blank));
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    e.method = line.substr(0, line.find(' '));
    e.path = line.substr(line.find(' ') + 1);
    // The raw echo keeps the version, the echo route's text need not: "GET /echo HTTP/1.1" and
    // "GET /echo" both give the path "/echo". Searching from the end cuts at the last " HTTP/", so
    // the same text earlier in a path would survive.
    if (const size_t version = e.path.rfind(" HTTP/"); version != std::string::npos)
        e.path.resize(version);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string name = line.substr(0, line.find(':'));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t colon = line.find(':');
        // A line without a colon becomes a header with the whole line as its name and an empty
        // value. A value of nothing but spaces ends up empty too, because the search then gives
        // npos and erase removes everything.
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        e.headers.emplace_back(name, value);
    }
    e.body = blank == std::string::npos ? "" : text.substr(blank + skip);
    return e;
}

// The exact request, through the raw echo peer: every header line in the order
// it went out.
TEST_P(DownloadModes, BuildsTheRequestFromTheCallback) {
    zn::test::RawPeer peer{zn::test::RawPeer::Echo{}};
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    const std::string agent = "Corvanth Web Client";
    // Above the size at which libcurl would ask for "100 Continue" on its own.
    const std::string large(2 * 1024 * 1024, 'x');
    // setUp fills the recorder before the request, headers is the complete list in wire order, and
    // check looks at the parsed echo afterwards. Comparing the whole list means that an unexpected
    // extra header fails a row even if its check does not mention it.
    struct Row {
        const char* name;
        std::function<void(Recorder&)> setUp;
        Headers headers;
        std::function<void(const Echo&)> check;
    };
    const std::vector<Row> rows = {
        {"defaults",
         [](Recorder&) {},
         {{"host", host}, {"accept", "*/*"}, {"user-agent", agent}},
         [](const Echo& e) {
             EXPECT_EQ(e.method, "GET");
             EXPECT_EQ(e.Get("user-agent"), "Corvanth Web Client");
             EXPECT_FALSE(e.Has("authorization"));
             EXPECT_FALSE(e.Has("range"));
             EXPECT_FALSE(e.Has("content-type"));
         }},
        {"PUT sends the body with CR LF and the default type",
         [](Recorder& r) {
             r.method = "PUT";
             r.postData = "a=1&b=2";
         },
         {{"host", host},
          {"accept", "*/*"},
          {"content-type", "text/html"},
          {"user-agent", agent},
          {"content-length", "9"}},
         [](const Echo& e) {
             EXPECT_EQ(e.method, "PUT");
             // Post data goes out with CR LF appended, and the length counts it: 7 bytes of
             // "a=1&b=2" plus 2 make the content-length of 9 above.
             EXPECT_EQ(e.body, "a=1&b=2\r\n");
             EXPECT_EQ(e.Get("content-type"), "text/html");
             EXPECT_FALSE(e.Has("expect"));
         }},
        {"POST by default with post data, with its own type",
         [](Recorder& r) {
             // No method is set here; the presence of post data alone turns the default GET into a
             // POST.
             r.postData = "{}";
             r.contentType = "application/json";
         },
         {{"host", host},
          {"accept", "*/*"},
          {"content-type", "application/json"},
          {"user-agent", agent},
          {"content-length", "4"}},
         [](const Echo& e) {
             EXPECT_EQ(e.method, "POST");
             EXPECT_EQ(e.body, "{}\r\n");
             EXPECT_EQ(e.Get("content-type"), "application/json");
         }},
        {"a large body goes out at once, without Expect",
         [&](Recorder& r) { r.postData = large; },
         {{"host", host},
          {"accept", "*/*"},
          {"content-type", "text/html"},
          {"user-agent", agent},
          {"content-length", std::to_string(large.size() + 2)}},
         [&](const Echo& e) {
             EXPECT_EQ(e.method, "POST");
             EXPECT_FALSE(e.Has("expect"));
             EXPECT_TRUE(e.body == large + "\r\n") << e.body.size() << " bytes";
         }},
        {"GET drops the post data",
         [](Recorder& r) {
             r.method = "GET";
             r.postData = "dropped";
         },
         {{"host", host}, {"accept", "*/*"}, {"user-agent", agent}},
         [](const Echo& e) {
             EXPECT_EQ(e.method, "GET");
             EXPECT_EQ(e.body, "");
             EXPECT_FALSE(e.Has("content-type"));
         }},
        {"other methods go out without a body",
         [](Recorder& r) {
             r.method = "DELETE";
             r.postData = "dropped";
         },
         {{"host", host}, {"accept", "*/*"}, {"user-agent", agent}},
         [](const Echo& e) {
             EXPECT_EQ(e.method, "DELETE");
             EXPECT_EQ(e.body, "");
         }},
        {"an empty Authorization adds no header",
         [](Recorder& r) { r.authorization = ""; },
         {{"host", host}, {"accept", "*/*"}, {"user-agent", agent}},
         [](const Echo& e) { EXPECT_FALSE(e.Has("authorization")); }},
        {"Authorization, Range, Cookie and If-Modified-Since",
         [](Recorder& r) {
             r.authorization = "Bearer t0ken";
             // Both ends are inclusive, as in the header itself, so this asks for the first 1024
             // bytes.
             r.range = {0, 1023};
             r.cookie = {"session", "abc"};
             r.ifModifiedSince = "Wed, 21 Oct 2015 07:28:00 GMT";
         },
         {{"host", host},
          {"accept", "*/*"},
          {"if-modified-since", "Wed, 21 Oct 2015 07:28:00 GMT"},
          {"range", "bytes=0-1023"},
          {"cookie", "session=abc"},
          {"user-agent", agent},
          {"authorization", "Bearer t0ken"}},
         [](const Echo& e) {
             EXPECT_EQ(e.Get("authorization"), "Bearer t0ken");
             EXPECT_EQ(e.Get("range"), "bytes=0-1023");
             EXPECT_EQ(e.Get("cookie"), "session=abc");
             EXPECT_EQ(e.Get("if-modified-since"), "Wed, 21 Oct 2015 07:28:00 GMT");
         }},
        {"the header map comes last, in name order, and wins",
         [](Recorder& r) {
             r.userAgent = "Own Agent";
             r.authorization = "Bearer t0ken";
             // std::map iterates by key, so A-First is applied before User-Agent and X-Extra
             // whatever the order written here. The two new names therefore land at the end as
             // a-first, x-extra.
             r.headers = std::map<std::string, std::string>{
                 {"User-Agent", "Map Agent"}, {"X-Extra", "1"}, {"A-First", "0"}};
         },
         // A name set before keeps its place and takes the map's value.
         {{"host", host},
          {"accept", "*/*"},
          {"user-agent", "Map Agent"},
          {"authorization", "Bearer t0ken"},
          {"a-first", "0"},
          {"x-extra", "1"}},
         [](const Echo& e) {
             EXPECT_EQ(e.Get("user-agent"), "Map Agent");
             EXPECT_EQ(e.Get("x-extra"), "1");
         }},
        {"a null user agent sends none",
         [](Recorder& r) { r.noUserAgent = true; },
         {{"host", host}, {"accept", "*/*"}},
         [](const Echo& e) { EXPECT_FALSE(e.Has("user-agent")); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec(Sync());
        row.setUp(rec);
        ASSERT_TRUE(Fetch(peer.Url("/echo"), rec, Sync()));
        ASSERT_EQ(rec.Result(), 0);
        const Echo e = ParseEcho(rec.Body());
        EXPECT_EQ(e.path, "/echo");
        // Cookies that other tests left in the shared store are not this row's.
        Headers sent;
        for (const auto& h : e.headers) {
            if (h.first != "cookie" || h.second.find("shared") == std::string::npos)
                sent.push_back(h);
        }
        EXPECT_EQ(sent, row.headers);
        row.check(e);
    }
    // The peer's own record agrees on the bodies.
    const auto requests = peer.Requests();
    // One request per row, in row order, is what makes the fixed indexes below valid: 1 is the PUT
    // row and 4 is the GET row that drops its post data. Inserting a row before them shifts both.
    ASSERT_EQ(requests.size(), rows.size());
    EXPECT_EQ(ParseEcho(requests[1]).body, "a=1&b=2\r\n");
    EXPECT_EQ(ParseEcho(requests[4]).body, "");
}

// The length still comes from the response header, 500, though no body follows. As with an empty
// 200, the synchronous form makes its one Data call with nothing in it.
TEST_P(DownloadModes, HeadAsksForNoBody) {
    HttpPeer peer;
    Recorder rec(Sync());
    rec.wantsBody = false;
    ASSERT_TRUE(Fetch(peer.Url("/gen/500"), rec, Sync()));
    EXPECT_EQ(rec.Calls(), Expect(Ok(200, 500,
                                     Sync() ? Calls{kLastModified, "Data", "Complete(0)"}
                                            : Calls{kLastModified, "Complete(0)"})));
    EXPECT_EQ(rec.Body(), "");
    ASSERT_EQ(peer.Log().size(), 1u);
    EXPECT_EQ(peer.Log()[0].method, "HEAD");
}

// A request that cannot be built must fail before any callback, in both modes alike. DownloadURL
// is called directly, since there is no completion to await, and the peer's count at the end shows
// that nothing went out on the wire either.
TEST_P(DownloadModes, UnbuildableRequestsCallNothing) {
    HttpPeer peer;
    struct Row {
        const char* name;
        std::string url;
        DownloadRange range;
    };
    const std::vector<Row> rows = {
        {"inverted range", peer.Url("/echo"), {5, 4}},
        {"range open at the end", peer.Url("/echo"), {0, -1}},
        {"range open at the start", peer.Url("/echo"), {-1, 5}},
        {"no URL", "not a url", {}},
        {"empty URL", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec(Sync());
        rec.range = row.range;
        EXPECT_FALSE(DownloadURL(row.url.c_str(), &rec));
        EXPECT_TRUE(rec.Calls().empty());
    }
    EXPECT_EQ(peer.TotalCount(), 0);
}

// A line break in a header text would end its line on the wire and start a
// header of the caller's making; such a request is not built at all.
TEST_P(DownloadModes, HeaderTextWithALineBreakIsRefused) {
    HttpPeer peer;
    struct Row {
        const char* name;
        std::function<void(Recorder&)> setUp;
    };
    // Each row puts the break into a different text the callback can supply, and the rows vary
    // between CR, LF and both, since any of them alone has to be enough for a refusal.
    const std::vector<Row> rows = {
        {"user agent with CR LF", [](Recorder& r) { r.userAgent = "Agent\r\nX-Injected: 1"; }},
        {"Authorization with LF", [](Recorder& r) { r.authorization = "Bearer t\nX-Injected: 1"; }},
        {"cookie name with CR",
         [](Recorder& r) {
             r.cookie = {"session\rX", "abc"};
         }},
        {"cookie value with LF",
         [](Recorder& r) {
             r.cookie = {"session", "abc\nX-Injected: 1"};
         }},
        {"If-Modified-Since with CR LF",
         [](Recorder& r) { r.ifModifiedSince = "Wed, 21 Oct 2015 07:28:00 GMT\r\nX-Injected: 1"; }},
        {"header map value with LF",
         [](Recorder& r) {
             r.headers = std::map<std::string, std::string>{{"X-Extra", "1\nX-Injected: 1"}};
         }},
        {"header map name with CR",
         [](Recorder& r) {
             r.headers = std::map<std::string, std::string>{{"X-Injected: 1\rX-Extra", "1"}};
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec(Sync());
        row.setUp(rec);
        // Fetch waits for a request that did go out, so the recorder outlives it.
        EXPECT_FALSE(Fetch(peer.Url("/echo"), rec, Sync()));
        EXPECT_TRUE(rec.Calls().empty());
    }
    EXPECT_EQ(peer.TotalCount(), 0);
}

TEST_P(DownloadModes, EscapesWhatAURLMayNotContain) {
    HttpPeer peer;
    Recorder rec(Sync());
    // Space, quote, braces and bar must be escaped, an escape already present must not be escaped
    // again. Had "%41" gone out as "%2541", the peer would log "%41" where the test expects "A".
    ASSERT_TRUE(Fetch(peer.Url("/echo/a b\"{x}|%41"), rec, Sync()));
    ASSERT_EQ(peer.Log().size(), 1u);
    // The peer decodes the path: the escapes went out, and "%41" stayed an escape.
    EXPECT_EQ(peer.Log()[0].path, "/echo/a b\"{x}|A");
}

TEST_P(DownloadModes, SharesCookiesUnlessDisabled) {
    HttpPeer peer;
    Recorder set(Sync());
    // The cookie store outlives a single request and test, so each mode sets a name of its own,
    // sharedS or sharedA. With one common name, the second mode would pass on the cookie left by
    // the first.
    ASSERT_TRUE(Fetch(peer.Url("/setcookie/shared" + std::string(Sync() ? "S" : "A") + "/yes"), set, Sync()));
    Recorder with(Sync());
    ASSERT_TRUE(Fetch(peer.Url("/echo"), with, Sync()));
    EXPECT_NE(ParseEcho(with.Body()).Get("cookie").find(Sync() ? "sharedS=yes" : "sharedA=yes"),
              std::string::npos);
    Recorder without(Sync());
    without.disableCookies = true;
    ASSERT_TRUE(Fetch(peer.Url("/echo"), without, Sync()));
    EXPECT_FALSE(ParseEcho(without.Body()).Has("cookie"));
}

TEST(DownloadURL, URLCacheIsOnlyRecorded) {
    // The second call checks that installing again is accepted and leaves the cache reported as
    // installed.
    InstallURLCache();
    InstallURLCache();
    EXPECT_TRUE(IsURLCacheInstalled());
}

}  // namespace
}  // namespace Corvanth::URL::test
