// Requests to a local Agent over both transports, against the stand-in Agent
// (tools/agent-standin), raw loopback peers that capture the bytes, and peers
// that misbehave on purpose.
#include "agent/AgentTransport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/ClientSettings.h"
#include "tools/agent-standin/AgentStandin.h"
#include "tools/http-peer/RawPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using zn::test::AgentStandin;
using zn::test::StandinFault;
using zn::test::StandinOptions;
using zn::test::TempDir;
using Kind = StandinFault::Kind;

// A raw Unix-socket peer: every connection is handed to `serve` on a thread of
// its own; it counts connections.
class RawPipePeer {
  public:
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once, even if the thread has not reached accept yet. A failed bind or listen throws before
    // any thread exists.
    RawPipePeer(std::string path, std::function<void(int)> serve)
        : path_(std::move(path)), serve_(std::move(serve)) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The zeroed struct and the byte held back keep the path NUL-terminated whatever its
        // length.
        std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0)
            throw std::runtime_error("cannot listen on " + path_);
        // This one thread serves the connections one after another: the next accept waits until
        // serve_ has returned and the descriptor is closed. So serve_ must not close fd itself,
        // and one that blocks holds up later clients.
        accepter_ = std::thread([this] {
            for (;;) {
                int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0)
                    return;
                // Counted before serve_ runs, so a client that has seen its answer or the close is
                // already in the count.
                ++connections_;
                serve_(fd);
                close(fd);
            }
        });
    }
    // The shutdown wakes the accept that the thread is blocked in, which then fails and ends the
    // loop; without it the join could wait forever. The join comes before the members the thread
    // uses are destroyed.
    ~RawPipePeer() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        accepter_.join();
        unlink(path_.c_str());
    }
    int Connections() const { return connections_; }

  private:
    std::string path_;
    std::function<void(int)> serve_;
    int listener_ = -1;
    std::atomic<int> connections_{0};
    std::thread accepter_;
};

// A stream may hand over fewer bytes than asked for, so this loops until the whole size has
// arrived. An end of stream or an error in between gives false, and a size of 0 gives true without
// reading.
bool ReadAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would end
// the whole test process. A failed send is dropped silently; the caller's checks on the reply have
// to show it.
void SendAll(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
}

// Reads one frame whole, length bytes included; "" when the stream ends first.
std::string ReadRawFrame(int fd) {
    unsigned char length[4];
    if (!ReadAll(fd, length, 4))
        return "";
    // The length is little-endian: bytes 26 00 00 00 give 38. The top byte is widened to unsigned
    // first, because shifting a promoted int by 24 could reach its sign bit.
    uint32_t n = length[0] | length[1] << 8 | length[2] << 16 | uint32_t{length[3]} << 24;
    std::string frame(reinterpret_cast<char*>(length), 4);
    frame.resize(4 + n);
    return ReadAll(fd, frame.data() + 4, n) ? frame : "";
}

// Copies the length in the machine's own byte order, which agrees with ReadRawFrame on a
// little-endian host. A payload of 6 bytes gets 06 00 00 00 in front; the length does not count
// itself.
std::string Frame(const std::string& payload) {
    uint32_t n = static_cast<uint32_t>(payload.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + payload;
}

std::string Body(const AgentReply& reply) {
    return std::string(reply.body.View());
}

// Short timeouts for the cases that must time out; the defaults otherwise.
class ScopedSettings {
  public:
    explicit ScopedSettings(uint32_t idleMs) {
        Agent::SetClientSettings(Agent::ClientSettings{2000, idleMs});
    }
    ~ScopedSettings() { Agent::SetClientSettings(std::nullopt); }
};

// A stand-in under a short temporary root, and a request to it filled as the
// connection fills one.
struct Fixture {
    TempDir dir;
    AgentStandin agent{Options(dir)};
    AgentRequest request;

    static StandinOptions Options(const TempDir& dir) {
        StandinOptions options;
        options.appPath = dir / "Agent.app";
        options.scenario = nlohmann::ordered_json::parse(R"({"games": {"emberwild": {"installed": false}}})");
        return options;
    }

    Fixture() { Fill(request, "GET", "/game", kAgentTransportHttp); }

    // Starts with Reset because the request caches its URL; refilling without it would keep
    // sending to the old one. The method and host are plain pointers, so the text passed in must
    // outlive the request, as literals do.
    void Fill(AgentRequest& r, const char* method, const char* path, int transport) {
        r.Reset();
        r.method = method;
        r.path = path;
        r.host = "127.0.0.1";
        r.port = static_cast<uint16_t>(agent.port());
        r.headers["Authorization"] = agent.Authorization();
        r.headers["pid"] = std::to_string(getpid());
        r.pipeNameWithPort = agent.PipeNameWithPort();
        r.pipeName = agent.PipeName();
        r.transport = transport;
    }
};

TEST(AgentTransport, HttpSendsHeadersInMapOrderAfterLibcurlsOwnWithoutExpect) {
    zn::test::RawPeer echo{zn::test::RawPeer::Echo{}};
    // The second size is 2,097,152 bytes, large enough that libcurl would by default announce the
    // body with an Expect header and wait; the small body alone would not show that this is
    // switched off.
    for (size_t size : {size_t{2}, size_t{2} << 20}) {
        SCOPED_TRACE(size);
        const std::string body = size == 2 ? std::string("{}") : std::string(size, 'b');
        AgentRequest request;
        request.method = "POST";
        request.path = "/path";
        request.host = "127.0.0.1";
        request.port = static_cast<uint16_t>(echo.port());
        // Inserted in the reverse of the expected order: "Authorization" sorts before "pid"
        // because upper-case letters come first, so the check below tells map order from insertion
        // order.
        request.headers["pid"] = "42";
        request.headers["Authorization"] = "T";
        request.body = body.data();
        request.bodyLength = static_cast<uint32_t>(body.size());
        request.transport = kAgentTransportHttp;
        AgentReply reply;
        ASSERT_EQ(SendAgentRequest(request, reply), 1);
        EXPECT_EQ(reply.status, 200);
        const std::string sent = echo.Requests().back();
        EXPECT_EQ(Body(reply), sent);  // the echo came back whole
        const size_t headEnd = sent.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        // Keeps the CRLF of the last header, so every header can be searched for with a line break
        // on both sides. The body starts 4 bytes after headEnd, past the blank line.
        const std::string head = sent.substr(0, headEnd + 2);
        EXPECT_EQ(head.rfind("POST /path HTTP/1.1\r\n", 0), 0u) << head;
        const size_t agent = head.find("\r\nUser-Agent: lanthor-agent/1.0\r\n");
        const size_t accept = head.find("\r\nAccept: ");
        const size_t auth = head.find("\r\nAuthorization: T\r\n");
        const size_t pid = head.find("\r\npid: 42\r\n");
        const size_t type = head.find("\r\nContent-Type: text/plain\r\n");
        ASSERT_NE(agent, std::string::npos) << head;
        ASSERT_NE(auth, std::string::npos) << head;
        ASSERT_NE(pid, std::string::npos) << head;
        ASSERT_NE(type, std::string::npos) << head;
        EXPECT_LT(agent, auth);
        // Accept has no assertion of its own: if it were missing, npos is the largest size_t and
        // this comparison would fail.
        EXPECT_LT(accept, auth);
        EXPECT_LT(auth, pid);
        EXPECT_LT(pid, type);
        EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
        EXPECT_EQ(sent.substr(headEnd + 4), body);
    }
}

TEST(AgentTransport, PipeFrameIsTheLengthThenMethodPathHeadersAndBodyEachEndedByNul) {
    TempDir dir;
    std::string captured;
    const std::string path = dir / "Agent.app.9.pipe";
    RawPipePeer peer(path, [&](int fd) {
        // Stored on the peer's thread before the answer goes out, so the test may read it once
        // SendAgentRequest has returned successfully.
        captured = ReadRawFrame(fd);
        // The reply payload is a 4-byte little-endian status, C8 being 200, followed by the body.
        // The explicit size 6 is needed because the literal contains NULs.
        SendAll(fd, Frame(std::string("\xC8\0\0\0ok", 6)));
    });
    AgentRequest request;
    request.method = "POST";
    request.path = "/path";
    request.headers["pid"] = "42";
    request.headers["Authorization"] = "T";
    request.body = "{}";
    request.bodyLength = 2;
    request.pipeNameWithPort = path;
    request.pipeName = dir / "unused.pipe";
    request.transport = kAgentTransportPipe;
    AgentReply reply;
    ASSERT_EQ(SendAgentRequest(request, reply), 1);
    // The literal's own terminating NUL is the one that ends the body.
    static const char kPayload[] = "POST\0/path\0Authorization:T\npid:42\n\0{}";
    EXPECT_EQ(captured, std::string("\x26\0\0\0", 4) + std::string(kPayload, sizeof kPayload));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Body(reply), "ok");
    EXPECT_FALSE(request.usePipeNameWithoutPort);
}

TEST(AgentTransport, UrlIsThePathWithoutAHostAndIsBuiltOncePerReset) {
    AgentRequest request;
    request.path = "http://127.0.0.1:1/gen/5";
    EXPECT_STREQ(GetAgentRequestUrl(request), "http://127.0.0.1:1/gen/5");
    request.host = "127.0.0.1";
    request.port = 1120;
    request.path = "/agent";
    // The answer given without a host was not cached, so the URL is built here although no Reset
    // came in between.
    EXPECT_STREQ(GetAgentRequestUrl(request), "http://127.0.0.1:1120/agent");
    request.path = "/game";
    EXPECT_STREQ(GetAgentRequestUrl(request), "http://127.0.0.1:1120/agent");  // cached
    request.Reset();
    EXPECT_EQ(request.host, nullptr);
    EXPECT_TRUE(request.url.empty());
    EXPECT_STREQ(request.method, "");
}

TEST(AgentTransport, HttpThatFailsThriceFallsBackToThePipe) {
    Fixture f;
    zn::test::RawPeer closer("", zn::test::RawPeer::After::kClose);
    f.Fill(f.request, "GET", "/game", kAgentTransportHttpThenPipe);
    f.request.port = static_cast<uint16_t>(closer.port());
    AgentReply reply;
    ASSERT_EQ(SendAgentRequest(f.request, reply), 1);
    EXPECT_EQ(closer.Connections(), 3);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(Body(reply)),
              nlohmann::json::parse(R"({"emberwild":{"link":"/game/emberwild"}})"))
        << Body(reply);
    ASSERT_EQ(f.agent.Log().size(), 1u);
    EXPECT_EQ(f.agent.Log()[0].transport, "pipe");
}

TEST(AgentTransport, PipeThatFailsTwiceFallsBackToHttp) {
    Fixture f;
    // Serving nothing means the connection is closed right after it was accepted.
    RawPipePeer closer(f.dir / "c.pipe", [](int) {});
    f.Fill(f.request, "GET", "/game", kAgentTransportPipeThenHttp);
    f.request.pipeNameWithPort = f.dir / "c.pipe";
    f.request.pipeName = f.dir / "c.pipe";
    AgentReply reply;
    ASSERT_EQ(SendAgentRequest(f.request, reply), 1);
    EXPECT_EQ(closer.Connections(), 2);
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(f.agent.Log().size(), 1u);
    EXPECT_EQ(f.agent.Log()[0].transport, "http");
}

TEST(AgentTransport, HttpNeverGoesThroughAProxyFromTheEnvironment) {
    Fixture f;
    zn::test::ScopedEnv noProxy("NO_PROXY", std::nullopt);
    zn::test::ScopedEnv noProxyLower("no_proxy", std::nullopt);
    zn::test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
    zn::test::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:1");
    AgentReply reply;
    ASSERT_EQ(SendAgentRequest(f.request, reply), 1);
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(f.agent.Log().size(), 1u);
    EXPECT_EQ(f.agent.Log()[0].transport, "http");
}

TEST(AgentTransport, UnknownTransportSendsNothing) {
    Fixture f;
    f.request.transport = 5;
    AgentReply reply;
    // 0 means that no attempt was made, unlike the 2 returned when attempts were made and failed.
    EXPECT_EQ(SendAgentRequest(f.request, reply), 0);
    EXPECT_TRUE(f.agent.Log().empty());
}

TEST(AgentTransport, SecondPipeAttemptUsesTheNameWithoutThePortAndKeepsTheChoice) {
    Fixture f;
    f.Fill(f.request, "GET", "/game", kAgentTransportPipe);
    f.request.pipeNameWithPort = f.dir / "nobody.pipe";
    AgentReply reply;
    ASSERT_EQ(SendAgentRequest(f.request, reply), 1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(f.request.usePipeNameWithoutPort);
}

TEST(AgentTransport, HttpAttemptCutInsideItsBodyLeavesNothingInFrontOfTheNextOne) {
    Fixture f;
    AgentReply good;
    ASSERT_EQ(SendAgentRequest(f.request, good), 1);
    StandinFault cut;
    cut.kind = Kind::kClosePartial;
    cut.pathPattern = "/game";
    f.agent.AddFault(cut);
    f.Fill(f.request, "GET", "/game", kAgentTransportHttp);
    AgentReply reply;
    ASSERT_EQ(SendAgentRequest(f.request, reply), 1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Body(reply), Body(good));
    // One request for the undamaged reply, one that was cut and one retry. Bytes kept from the cut
    // attempt would have made the body differ from the good one.
    EXPECT_EQ(f.agent.Log().size(), 3u);
}

// Replies that are no reply: each fails its attempt, so the other name is
// tried; failing both gives 2 and nothing in the reply.
TEST(AgentTransport, EmptyShortOrMissingPipeRepliesAreFailedAttempts) {
    for (Kind kind : {Kind::kPipeZeroLength, Kind::kPipeShort, Kind::kClose}) {
        for (int count : {1, 2}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << " x" << count);
            // Built anew for each case, so neither logged requests nor unused faults carry over.
            Fixture f;
            StandinFault fault;
            fault.kind = kind;
            fault.count = count;
            f.agent.AddFault(fault);
            f.Fill(f.request, "GET", "/game", kAgentTransportPipe);
            AgentReply reply;
            const int result = SendAgentRequest(f.request, reply);
            EXPECT_EQ(f.agent.Log().size(), 2u);
            if (count == 1) {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(reply.status, 200);
                EXPECT_NE(Body(reply).find("emberwild"), std::string::npos);
            } else {
                EXPECT_EQ(result, 2);
                EXPECT_EQ(reply.status, 0);
                EXPECT_EQ(reply.body.length(), 0u);
                // The body must hold no buffer at all, not just have length zero.
                EXPECT_EQ(reply.body.data(), nullptr);
            }
        }
    }
}

TEST(AgentTransport, PipeStatusWordAloneGivesAnEmptyBodyAndATrailingNulIsDropped) {
    Fixture f;
    f.Fill(f.request, "GET", "/game", kAgentTransportPipe);
    AgentReply plain;
    ASSERT_EQ(SendAgentRequest(f.request, plain), 1);

    StandinFault statusOnly;
    statusOnly.kind = Kind::kPipeStatusOnly;
    f.agent.AddFault(statusOnly);
    f.Fill(f.request, "GET", "/game", kAgentTransportPipe);
    AgentReply bare;
    ASSERT_EQ(SendAgentRequest(f.request, bare), 1);
    EXPECT_EQ(bare.status, 200);
    // A frame with only the status is a valid reply with an empty body, unlike the zero-length
    // frame, which counts as a failed attempt.
    EXPECT_EQ(bare.body.length(), 0u);

    StandinFault nul;
    nul.kind = Kind::kPipeTrailingNul;
    f.agent.AddFault(nul);
    f.Fill(f.request, "GET", "/game", kAgentTransportPipe);
    AgentReply ended;
    ASSERT_EQ(SendAgentRequest(f.request, ended), 1);
    EXPECT_EQ(Body(ended), Body(plain));
}

// A peer that accepts and never answers fails each attempt after the idle
// timeout: three HTTP attempts, two pipe attempts, then the result says so.
int HungAgentAttempts(const Agent::ClientSettings& expected, bool replaceSettings) {
    TempDir dir;
    StandinOptions options;
    options.appPath = dir / "Agent.app";
    AgentStandin agent(options);
    StandinFault hang;
    hang.kind = Kind::kHang;
    // Covers the three HTTP attempts and the two pipe attempts, so none of them is answered.
    hang.count = 5;
    agent.AddFault(hang);
    if (replaceSettings)
        Agent::SetClientSettings(expected);
    // Catches settings that did not take effect before any time is spent waiting. 10 cannot be
    // confused with the failure bits below, which add up to 7 at most; a result of 5, for example,
    // means the HTTP result and the request count were wrong.
    if (Agent::GetClientSettings().idleTimeoutMs != expected.idleTimeoutMs)
        return 10;
    AgentRequest request;
    request.method = "GET";
    request.path = "/game";
    request.host = "127.0.0.1";
    request.port = static_cast<uint16_t>(agent.port());
    request.pipeNameWithPort = agent.PipeNameWithPort();
    request.pipeName = agent.PipeName();
    AgentReply reply;
    int failures = 0;
    if (SendAgentRequestHttp(request, reply) != 28)  // CURLE_OPERATION_TIMEDOUT
        failures |= 1;
    if (SendAgentRequestPipe(request, reply) == 0)
        failures |= 2;
    if (agent.Log().size() != 5u)
        failures |= 4;
    agent.Release();
    Agent::SetClientSettings(std::nullopt);
    return failures;
}

TEST(AgentTransport, HungAgentFailsEachAttemptAfterTheIdleTimeout) {
    EXPECT_EQ(HungAgentAttempts(Agent::ClientSettings{2000, 200}, true), 0);
}

TEST(AgentTransport, TimeoutsComeFromTheEnvironmentInAChild) {
    zn::test::ScopedEnv connect("ZENTROVE_AGENT_CONNECT_TIMEOUT_MS", "2000");
    zn::test::ScopedEnv idle("ZENTROVE_AGENT_IDLE_TIMEOUT_MS", "200");
    // The child's exit code is the lambda's result. Passing false leaves the settings alone, so an
    // idle timeout of 200 has to come from the environment; the default of 60000 would return 10.
    const zn::test::ChildStatus status = zn::test::RunInChild([] {
        return HungAgentAttempts(Agent::ClientSettings{2000, 200}, false);
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

TEST(AgentTransport, SettingsDefaultToTenSecondsToConnectAndAMinuteIdle) {
    // Unset for the test, because values from the surrounding environment would hide the defaults.
    zn::test::ScopedEnv connect("ZENTROVE_AGENT_CONNECT_TIMEOUT_MS", std::nullopt);
    zn::test::ScopedEnv idle("ZENTROVE_AGENT_IDLE_TIMEOUT_MS", std::nullopt);
    const Agent::ClientSettings settings = Agent::GetClientSettings();
    EXPECT_EQ(settings.connectTimeoutMs, 10000u);
    EXPECT_EQ(settings.idleTimeoutMs, 60000u);
}

TEST(AgentTransport, ReplyBodyResizeKeepsTheCommonPrefix) {
    AgentReplyBody body;
    body.Assign("abcdef", 6);
    body.Resize(3);
    EXPECT_EQ(body.View(), "abc");
    body.Resize(5);
    // Only the three bytes kept from before are checked; the test leaves open what the two added
    // ones hold.
    EXPECT_EQ(body.View().substr(0, 3), "abc");
    EXPECT_EQ(body.length(), 5u);
    body.Resize(0);
    EXPECT_EQ(body.data(), nullptr);
}

}  // namespace
