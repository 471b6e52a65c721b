// The "BI" facade over the message sinks, posting to a loopback peer that
// decodes each body by the type its header names.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "BootstrapperAnalytics/AnalyticsManager.h"
#include "BootstrapperAnalytics/SinkBI.h"
#include "BootstrapperAnalytics/SinkRegistry.h"
#include "BootstrapperAnalytics/tests/LogCapture.h"
#include "tools/analytics-peer/AnalyticsPeer.h"

namespace zta::analytics {
namespace {

using test::LogCapture;
using zn::test::AnalyticsPeer;
using zn::test::PeerRequest;

// Ties the facade to a peer created for each test. Members are destroyed in reverse order, so the
// registry goes before the peer it points at.
class SinkBITest : public ::testing::Test {
  protected:
    SinkBITest() : registry_(boost::make_shared<SinkRegistry>()) {
        // Runs after the members are built, so peer_ can already give the address that goes into
        // the submit URL.
        InitializeProtobufSinkRegistry("http://" + peer_.HostAndPort() + "/submit/ZNTV_APP", registry_);
    }

    // Runs `use` on a new facade, dispatches it and waits for what it queued.
    template <typename Use>
    std::vector<PeerRequest> Send(const Use& use) {
        {
            // Declared before the sink so that it outlives it. Its end at the closing brace does
            // the waiting, which is why the requests are read only after the block.
            AnalyticsEventProcessor processor;
            SinkBI sink(registry_);
            use(sink);
            sink.Dispatch(&processor);
        }
        // Returns everything the peer has received since the test began, not just this call's
        // share. A test that calls Send repeatedly must allow for earlier requests.
        return peer_.Requests();
    }

    AnalyticsPeer peer_;
    boost::shared_ptr<SinkRegistry> registry_;
};

TEST_F(SinkBITest, ErrorEventBecomesAPostThePeerDecodesByItsHeader) {
    Context context;
    context.session_id = 99;
    const std::vector<PeerRequest> got = Send([&](SinkBI& s) {
        s.PutType("BootstrapperError")
            .PutString({"step", "install-landing"})
            .PutString({"error_message", "QXRZNTBTS0000000B"})
            .PutInt32({"bootstrapper_version", 2696})
            .PutBool({"step", true})  // another kind under a known name: dropped
            .PutContext(context);
    });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("irrh-x-proto-message-type"), "ZNTV.BI.BootstrapperError");
    EXPECT_EQ(got[0].Header("ir-exchange"), "BIAPI");
    // Fields come out in a fixed order, not in call order: session_id is first although the
    // context was put last. It is a quoted string, while bootstrapper_version is a bare number.
    EXPECT_EQ(got[0].decoded,
              R"({"session_id":"99","step":"install-landing","error_message":"QXRZNTBTS0000000B",)"
              R"("bootstrapper_version":2696})");
}

TEST_F(SinkBITest, BareSessionGenerateIsAPostWithTheNamedHeadersAndNoBody) {
    const std::vector<PeerRequest> got = Send([](SinkBI& s) { s.PutType("SessionGenerate"); });
    ASSERT_EQ(got.size(), 1u);
    const PeerRequest& r = got[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("ir-exchange"), "BIAPI");
    EXPECT_EQ(r.Header("irrh-x-proto-message-type"), "ZNTV.BI.SessionGenerate");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_EQ(r.Header("Content-Length"), "");
    EXPECT_EQ(r.body, "");
    // A protobuf message with no fields set serializes to zero bytes, so the empty body still
    // decodes, to an object without members.
    EXPECT_EQ(r.decoded, "{}");
}

// Covers the silent ways to send nothing: there is no message to fill, or the settings forbid it.
// Message names are matched with case, and switching off also discards a message already begun.
TEST_F(SinkBITest, NoMessageOrNoConsentSendsAndLogsNothing) {
    AnalyticsSettings off;
    off.enabled = false;
    struct Case {
        const char* what;
        std::function<void(SinkBI&)> use;
    } cases[] = {
        {"no type",
         [](SinkBI& s) {
             s.PutString({"step", "x"});
         }},
        {"an unknown message",
         [](SinkBI& s) {
             s.PutType("BootstrapperCrash").PutString({"step", "x"});
         }},
        {"a message name in another case", [](SinkBI& s) { s.PutType("sessiongenerate"); }},
        {"switched off after the type",
         [&](SinkBI& s) {
             s.PutType("SessionGenerate");
             s.ApplySettings(off);
         }},
        {"switched off before the type",
         [&](SinkBI& s) {
             s.ApplySettings(off);
             s.PutType("SessionGenerate");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Send adds up requests over the loop, so one case that sends also makes the cases after
        // it fail; the first failing trace is the one to look at.
        EXPECT_TRUE(Send(c.use).empty());
        EXPECT_TRUE(log.Lines().empty());
    }
}

// Even the same type name given again replaces the message being filled. The first one is not sent
// either: a single request arrives, holding uuid but not step.
TEST_F(SinkBITest, ASecondTypeStartsAnEmptyMessage) {
    const std::vector<PeerRequest> got = Send([](SinkBI& s) {
        s.PutType("BootstrapperSession").PutString({"step", "lost"}).PutType("BootstrapperSession");
        s.PutString({"uuid", "U"});
    });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].decoded, R"({"uuid":"U"})");
}

TEST_F(SinkBITest, InnerSinkTakesTheFacadesLoggingFlagsAtItsType) {
    LogCapture log;
    AnalyticsSettings packet;
    packet.logPacket = true;
    Send([&](SinkBI& s) {
        s.ApplySettings(packet);
        s.PutType("SessionGenerate").PutString({"uuid", "U"});
        // The log line checked below still has its packet part, because the inner sink keeps the
        // flags that were in force at PutType.
        s.ApplySettings(AnalyticsSettings());  // too late for the inner sink
    });
    const std::vector<test::LoggedLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The packet is in protobuf text form, which ends each field with a newline; hence the newline
    // at the end of the line.
    EXPECT_EQ(lines[0].message, "Analytics request sent. type=ZNTV.BI.SessionGenerate, packet=uuid: \"U\"\n");
}

}  // namespace
}  // namespace zta::analytics
