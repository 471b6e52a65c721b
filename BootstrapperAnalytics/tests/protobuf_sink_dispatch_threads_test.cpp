/*
 * Follows analytics messages from a sink to the wire and checks the request, its body and the log
 * lines. Dispatch hands a message to an AnalyticsEventProcessor, whose destructor waits for the
 * transfer. That is why the processors live in inner blocks, and why requests and logs are read
 * after the block closes. Expected bodies are built directly with the generated message classes,
 * apart from the sink code under test.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <memory>
#include <string>
#include <vector>

#include "BootstrapperAnalytics/Analytics.h"
#include "BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "BootstrapperAnalytics/Logger.h"
#include "BootstrapperAnalytics/ProtobufSink.h"
#include "BootstrapperAnalytics/SinkRegistry.h"
#include "BootstrapperAnalytics/tests/LogCapture.h"
#include "tools/analytics-peer/AnalyticsPeer.h"

namespace zta::analytics {
namespace {

using test::LogCapture;
using test::LoggedLine;
using zn::test::AnalyticsPeer;
using zn::test::PeerRequest;

// Gives the values in arrival order and an empty list when the header is missing. Comparing whole
// lists therefore also catches a header that went out twice.
std::vector<std::string> HeaderValues(const PeerRequest& request, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : request.headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            values.push_back(value);
    }
    return values;
}

std::string SubmitUrl(const AnalyticsPeer& peer) {
    return "http://" + peer.HostAndPort() + "/submit/ZNTV_APP";
}

// A loopback port that refuses connections for as long as this lives: bound,
// never listening, so no other test can take it meanwhile.
class RefusingPort {
  public:
    // Binding to port 0 makes the system choose a free port, which getsockname reads back. The
    // conditions stop at the first failing call, and port_ is then 0. ADD_FAILURE is used because
    // gtest's ASSERT macros return from the function, which a constructor does not allow.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "no port to refuse connections on";
        port_ = ntohs(addr.sin_port);
    }
    // Closing the descriptor gives the port back to the system, so a URL built from it is sure to
    // be refused during this object's life and no longer.
    ~RefusingPort() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Already in host byte order, ready to be put into a URL.
    int port() const { return port_; }

  private:
    // Negative when the socket could not be made; the destructor then has nothing to close.
    int fd_;
    int port_ = 0;
};

// Must stay in step with FilledError, value for value. The session id travels in the Context,
// while the other fields are put by name. PutType comes first, as in an event's logger.
void FillError(Sink& sink) {
    Context context;
    context.session_id = 1234567890123ull;
    sink.PutType("BootstrapperError")
        .PutString({"step", "install-landing"})
        .PutString({"error_type", "bootstrapper error-impression"})
        .PutString({"error_message", "QXRZNTBTS0000000B"})
        .PutString({"context", "line one\nline two"})
        .PutInt32({"bootstrapper_version", 2696})
        .PutString({"bootstrapper_state", "STATE_EXTRACT_AGENT"})
        .PutContext(context)
        .PutUInt64({"timestamp", 1766136000000000ull});
}

// The expected counterpart of FillError, made with the message's own setters. A mistake in the
// sink's name matching therefore cannot appear on both sides of a comparison and go unnoticed.
ZNTV::BI::BootstrapperError FilledError() {
    ZNTV::BI::BootstrapperError message;
    message.set_session_id(1234567890123ull);
    message.set_timestamp(1766136000000000ull);
    message.set_step("install-landing");
    message.set_error_type("bootstrapper error-impression");
    message.set_error_message("QXRZNTBTS0000000B");
    message.set_context("line one\nline two");
    message.set_bootstrapper_version(2696);
    message.set_bootstrapper_state("STATE_EXTRACT_AGENT");
    return message;
}

TEST(ProtobufSinkDispatch, FilledErrorGoesOutAsOnePostWhoseBodyParsesBackToTheSameMessage) {
    AnalyticsPeer peer;
    LogCapture log;
    {
        // The processor is declared before the sink, so it is destroyed after it. The sink is thus
        // already gone while the processor's destructor waits, and the transfer must not depend on
        // it.
        AnalyticsEventProcessor processor;
        ProtobufSink<ZNTV::BI::BootstrapperError> sink(SubmitUrl(peer));
        FillError(sink);
        sink.Dispatch(&processor);
    }  // the processor's end waits for the transfer
    const std::vector<PeerRequest> got = peer.Requests();
    ASSERT_EQ(got.size(), 1u);
    const PeerRequest& r = got[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/submit/ZNTV_APP");
    EXPECT_EQ(HeaderValues(r, "ir-exchange"), std::vector<std::string>{"BIAPI"});
    EXPECT_EQ(HeaderValues(r, "irrh-x-proto-message-type"),
              std::vector<std::string>{"ZNTV.BI.BootstrapperError"});
    EXPECT_EQ(HeaderValues(r, "Content-Type"), std::vector<std::string>{"text/plain"});
    EXPECT_EQ(HeaderValues(r, "User-Agent"), std::vector<std::string>{"Bootstrapper/1.0.0.2696"});
    // The length header is compared with the bytes that really arrived, not with a fixed number.
    EXPECT_EQ(HeaderValues(r, "Content-Length"), std::vector<std::string>{std::to_string(r.body.size())});

    ZNTV::BI::BootstrapperError parsed;
    ASSERT_TRUE(parsed.ParseFromString(r.body));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, FilledError()))
        << parsed.DebugString();
    // Equal fields alone would not pin the bytes. Protobuf writes fields by number, so session_id
    // and timestamp come first in the body although FillError puts them last.
    EXPECT_EQ(r.body, FilledError().SerializeAsString());

    // Neither the packet nor the response is logged unless the settings ask.
    EXPECT_EQ(log.Lines(),
              (std::vector<LoggedLine>{
                  {zntv::log::kLevelDebug, "Analytics request sent. type=ZNTV.BI.BootstrapperError"}}));
}

// With no field set, the message encodes to zero bytes. It is still sent, and the type header
// alone tells the receiver which message it was.
TEST(ProtobufSinkDispatch, EmptyMessageGoesOutAsAPostWithNeitherBodyNorLength) {
    AnalyticsPeer peer;
    {
        AnalyticsEventProcessor processor;
        ProtobufSink<ZNTV::BI::SessionGenerate> sink(SubmitUrl(peer));
        sink.Dispatch(&processor);
    }
    const std::vector<PeerRequest> got = peer.Requests();
    ASSERT_EQ(got.size(), 1u);
    const PeerRequest& r = got[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/submit/ZNTV_APP");
    EXPECT_EQ(HeaderValues(r, "ir-exchange"), std::vector<std::string>{"BIAPI"});
    EXPECT_EQ(HeaderValues(r, "irrh-x-proto-message-type"),
              std::vector<std::string>{"ZNTV.BI.SessionGenerate"});
    EXPECT_EQ(HeaderValues(r, "Content-Type"), std::vector<std::string>{"text/plain"});
    // These two headers are the ways an HTTP/1.1 request announces a body. With both missing, the
    // request ends after its headers.
    EXPECT_TRUE(HeaderValues(r, "Content-Length").empty());
    EXPECT_TRUE(HeaderValues(r, "Transfer-Encoding").empty());
    EXPECT_EQ(r.body, "");
}

// The whole road of one event: a logger gets the sink by name from the
// registered instance, which also hands it the logging flags.
TEST(ProtobufSinkDispatch, EventLoggerSendsItsSinkWithThePacketAndResponseLinesTheSettingsAskFor) {
    AnalyticsPeer peer;
    const std::string url = SubmitUrl(peer);
    LogCapture log;
    {
        // The order of declarations matters: objects are destroyed in reverse. The logger goes
        // first and dispatches while the instance, the registry and the processor are still alive;
        // the processor goes last and waits for the transfer.
        AnalyticsEventProcessor processor;
        SinkRegistry registry;
        // The factory keeps its own copy of the URL. The name registered here must be the one
        // given to SetSinkType below, or the logger would not find this sink.
        registry.Register("BootstrapperError", [url] {
            return boost::make_shared<ProtobufSink<ZNTV::BI::BootstrapperError>>(url);
        });
        Analytics analytics(&processor, &registry,
                            {/*enabled=*/true, /*logPacket=*/true, /*logResponse=*/true});
        // The logger is given no pointer to the Analytics object and finds it as the registered
        // instance, so that object must exist before the logger asks for its sink.
        Logger logger;
        logger.SetSinkType("BootstrapperError");
        logger.PutType("BootstrapperError")
            .PutString({"step", "install-landing"})
            .PutString({"error_type", "bootstrapper error-impression"})
            .PutString({"error_message", "QXRZNTBTS0000000B"})
            .PutString({"context", "line one\nline two"})
            .PutInt32({"bootstrapper_version", 2696})
            .PutString({"bootstrapper_state", "STATE_EXTRACT_AGENT"});
        Context context;
        context.session_id = 1234567890123ull;
        logger.PutContext(context).PutUInt64({"timestamp", 1766136000000000ull});
    }  // the logger dispatches, then the processor drains
    ASSERT_EQ(peer.Requests().size(), 1u);
    ZNTV::BI::BootstrapperError parsed;
    ASSERT_TRUE(parsed.ParseFromString(peer.Requests()[0].body));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, FilledError()));

    // The response line comes from "Analytics" and may come before the sent line.
    const std::string sent =
        "Analytics request sent. type=ZNTV.BI.BootstrapperError, packet=" + FilledError().DebugString();
    EXPECT_NE(sent.find("packet=session_id: 1234567890123\ntimestamp: "), std::string::npos)
        << "the text form spans several lines";
    std::vector<LoggedLine> lines = log.Lines();
    std::vector<LoggedLine> expected = {
        {zntv::log::kLevelDebug, sent},
        {zntv::log::kLevelDebug,
         "Analytics response received. result_code=204, type=ZNTV.BI.BootstrapperError, url=" + url},
    };
    // Sorting both lists makes the comparison independent of which line came first. By text,
    // "Analytics request" sorts before "Analytics response", since "q" comes before "s".
    const auto byMessage = [](const LoggedLine& a, const LoggedLine& b) { return a.message < b.message; };
    std::sort(lines.begin(), lines.end(), byMessage);
    std::sort(expected.begin(), expected.end(), byMessage);
    EXPECT_EQ(lines, expected);
}

// The sent line appears even though no connection was made: it reports the dispatch, not the
// delivery. The failure shows in the response line, as result_code=0.
TEST(ProtobufSinkDispatch, FailedTransferLogsTheResponseLineWithResultCodeZero) {
    RefusingPort refusing;
    const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/submit/ZNTV_APP";
    LogCapture log;
    {
        AnalyticsEventProcessor processor;
        ProtobufSink<ZNTV::BI::BootstrapperSession> sink(url);
        // The flags are set on the sink directly, as no Analytics instance takes part here. With
        // logPacket off, the sent line ends after the type.
        sink.ApplySettings({/*enabled=*/true, /*logPacket=*/false, /*logResponse=*/true});
        sink.PutString({"step", "launcher-start"});
        sink.Dispatch(&processor);
    }
    std::vector<LoggedLine> lines = log.Lines();
    std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.message < b.message; });
    EXPECT_EQ(
        lines,
        (std::vector<LoggedLine>{
            {zntv::log::kLevelDebug, "Analytics request sent. type=ZNTV.BI.BootstrapperSession"},
            {zntv::log::kLevelDebug,
             "Analytics response received. result_code=0, type=ZNTV.BI.BootstrapperSession, url=" + url},
        }));
}

// The second dispatch may come while the first transfer is still under way, so the bytes have to
// be taken at Dispatch. The first body holds "install-landing"; the second holds the replaced step
// plus the version 5. Fields stay in the sink between dispatches and are not cleared.
TEST(ProtobufSinkDispatch, EachDispatchSendsTheMessageAsItThenStands) {
    AnalyticsPeer peer;
    {
        AnalyticsEventProcessor processor;
        ProtobufSink<ZNTV::BI::BootstrapperInstallReport> sink(SubmitUrl(peer));
        sink.PutString({"step", "install-landing"});
        sink.Dispatch(&processor);
        sink.PutString({"step", "install-zntv"}).PutInt32({"retail_agent_version", 5});
        sink.Dispatch(&processor);
    }
    const std::vector<PeerRequest> got = peer.Requests();
    ASSERT_EQ(got.size(), 2u);
    ZNTV::BI::BootstrapperInstallReport first, second;
    // Reading the bodies by index relies on the processor sending in the order of the dispatches.
    ASSERT_TRUE(first.ParseFromString(got[0].body));
    ASSERT_TRUE(second.ParseFromString(got[1].body));
    EXPECT_EQ(first.ShortDebugString(), "step: \"install-landing\"");
    EXPECT_EQ(second.ShortDebugString(), "step: \"install-zntv\" retail_agent_version: 5");
}

// A derived sink whose message refuses to go: not initialised, or not serialisable.
class RefusingMessageSink final : public ProtobufSinkDispatcher {
  public:
    // The two flags choose where Dispatch has to give up: at the check for initialisation, or
    // later, at Serialize.
    RefusingMessageSink(const std::string& url, bool initialized, bool serializes)
        : ProtobufSinkDispatcher(url), initialized_(initialized), serializes_(serializes) {}
    bool IsInitialized() override { return initialized_; }
    bool Serialize(std::iostream& stream, int& size) override {
        // Nothing is written to the stream, and the length is set to match, whichever answer
        // follows.
        size = 0;
        return serializes_;
    }
    std::string GetMessageType() override { return "ZNTV.BI.Refused"; }
    std::string GetDebugString() override { return ""; }
    // Both logging flags answer true so that a line written too early would show up; with them
    // off, silence would prove less.
    bool LogResponse() override { return true; }
    bool LogPacket() override { return true; }

  private:
    bool initialized_;
    bool serializes_;
};

TEST(ProtobufSinkDispatch, MessageThatIsNotInitialisedOrDoesNotSerialiseSendsAndLogsNothing) {
    AnalyticsPeer peer;
    LogCapture log;
    {
        AnalyticsEventProcessor processor;
        // Both sinks are temporaries that end with their own statements, while the processor lives
        // on to the end of the block. The empty lists below cover the two cases together.
        RefusingMessageSink(SubmitUrl(peer), /*initialized=*/false, /*serializes=*/true).Dispatch(&processor);
        RefusingMessageSink(SubmitUrl(peer), /*initialized=*/true, /*serializes=*/false).Dispatch(&processor);
    }
    EXPECT_TRUE(peer.Requests().empty());
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace zta::analytics
