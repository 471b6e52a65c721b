// The manager and its event calls against a loopback peer that takes both the
// business-intelligence messages and the measurement-protocol hits. Each test
// runs in its own process: the session state and the hit counter start afresh.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "BootstrapperAnalytics/AnalyticsEvents.h"
#include "BootstrapperAnalytics/AnalyticsManager.h"
#include "BootstrapperAnalytics/Logger.h"
#include "BootstrapperAnalytics/tests/LogCapture.h"
#include "json/Elements.h"
#include "json/Reader.h"
#include "tools/analytics-peer/AnalyticsPeer.h"

namespace zta::analytics {
namespace {

using test::LogCapture;
using test::LoggedLine;
using zn::test::AnalyticsPeer;
using zn::test::PeerRequest;

// The flags are captured by value, so the callbacks stay valid after the builder is gone. That
// matters because the tests mostly call Make() on a temporary. The two formatters differ in one
// field, BTS against AGT, which is how a record shows which callback made its message.
struct Services {
    bool enabled = true;
    bool conversion = false;
    BootstrapServices Make() const {
        BootstrapServices s;
        s.isAnalyticsEnabled = [e = enabled] { return e; };
        s.getUserUUID = [] { return std::string("UUID-1"); };
        s.hasGameMap = [c = conversion] { return c; };
        s.errorCodeString = [](int code) {
            char text[32];
            // Three literal letters, two fields of three and eight hex digits make 17 characters,
            // which fit the buffer with the terminator. Code 11 gives "QXRZNTBTS0000000B".
            std::snprintf(text, sizeof text, "QXR%3s%3s%08X", "ZNT", "BTS", code);
            return std::string(text);
        };
        s.agentErrorCodeString = [](int code) {
            char text[32];
            std::snprintf(text, sizeof text, "QXR%3s%3s%08X", "ZNT", "AGT", code);
            return std::string(text);
        };
        return s;
    }
};

class ManagerTest : public ::testing::Test {
  protected:
    // Runs before a test body builds its manager, so the manager finds the loopback peer instead
    // of the real hosts. Both hosts are the same peer, and Record() tells the two kinds of request
    // apart by path. The last two values come back in the expected hits: "TRACK" as tid, and
    // "example" behind the region in dh, as in "US.example".
    void SetUp() override {
        setenv("ZENTROVE_ANALYTICS_BI_HOST", peer_.HostAndPort().c_str(), 1);
        setenv("ZENTROVE_ANALYTICS_COLLECT_HOST", peer_.HostAndPort().c_str(), 1);
        setenv("ZENTROVE_ANALYTICS_PROPERTY_ID", "TRACK", 1);
        setenv("ZENTROVE_ANALYTICS_DOCUMENT_HOST", "example", 1);
    }

    // One line per request: "BI <message> <JSON without the timestamp>" or
    // "GA <hit>". Each timestamp must be within a minute of now.
    std::vector<std::string> Record() const {
        // Taken once, in microseconds, before the loop. The bound of 60'000'000 below is therefore
        // one minute, and an event stamped in milliseconds or seconds would fail it.
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::vector<std::string> lines;
        for (const PeerRequest& r : peer_.Requests()) {
            // Hits are kept as raw form text, so the expected strings also pin the order of the
            // parameters and their percent encoding.
            if (r.path == "/collect") {
                EXPECT_EQ(r.method, "POST");
                lines.push_back("GA " + r.body);
                continue;
            }
            EXPECT_EQ(r.path, "/submit/ZNTV_APP");
            EXPECT_EQ(r.undecodable, "");
            json::Object decoded;
            json::Reader::Read(decoded, r.decoded);
            // The stamp differs from run to run, so it is checked for range here and cut from the
            // line further down. A record without one fails the test but is still listed, which
            // keeps the later comparison readable.
            const json::UnknownElement* stamp = decoded.Find("timestamp");
            if (stamp == nullptr) {
                ADD_FAILURE() << "no timestamp in " << r.decoded;
            } else {
                // The decoded JSON holds the stamp as quoted text, as it does the session id, so
                // it has to be parsed from a string.
                const long long at = std::stoll(stamp->Get<json::String>().Value());
                EXPECT_LT(std::llabs(now - at), 60'000'000ll) << r.decoded;
            }
            // Keeps what follows the last dot: "ZNTV.BI.BootstrapperError" becomes
            // "BootstrapperError". With no dot, rfind returns npos, adding 1 wraps to 0, and the
            // whole text stays.
            const std::string type = r.Header("irrh-x-proto-message-type");
            // The comma after the stamp goes with it, so {"timestamp":"1","session_id":"7"} is
            // compared as {"session_id":"7"}.
            lines.push_back("BI " + type.substr(type.rfind('.') + 1) + " " +
                            std::regex_replace(r.decoded, std::regex("\"timestamp\":\"[0-9]+\",?"), ""));
        }
        return lines;
    }

    // A fixture member, so it listens before SetUp() asks for its port and is still there when the
    // managers, local to the test bodies, shut down.
    AnalyticsPeer peer_;
};

// Four reporting calls after SetClientId give seven requests. The start sends two messages because
// its first argument is true, the install step and the error impression each send a message and a
// hit, and the stop sends one message. The inner block matters: destroying the manager must wait
// for the last request, or Record() would miss the tail.
TEST_F(ManagerTest, ScriptedSessionReachesThePeerInOrderAndTheEndWaitsForTheLast) {
    {
        AnalyticsManager manager(Services().Make());
        SetClientId("CLIENT");
        StartSession(true, "enUS", "US", "12345", false, false, "game");
        // The page path gains a slash at both ends in the hit, "/install/landing/". The 5 is
        // reported as retail_agent_version, while the -1 leaves no field in the message.
        ReportInstallStep("install-landing", "install/landing", 5, -1);
        ReportError(ERROR_IMPRESSION, "QXRZNTBTS0000000B", "ctx");
        StopSession();
    }
    // The number after z= counts hits, not requests: the pageview carries 1 and the error event 2,
    // although messages are sent before and between them.
    const std::string head = "GA v=1&tid=TRACK&cid=CLIENT&z=";
    const std::string app = "&an=%2FAPP%2Fbootstrapper&av=1.0.0.2696&ul=enUS";
    EXPECT_EQ(
        Record(),
        (std::vector<std::string>{
            R"(BI SessionGenerate {"session_id":"12345","uuid":"UUID-1"})",
            R"(BI BootstrapperSession {"session_id":"12345","step":"launcher-start","uuid":"UUID-1",)"
            R"("game_uid":"game","game_locale":"enUS","bootstrapper_version":2696,"is_igr_mode":false})",
            R"(BI BootstrapperInstallReport {"session_id":"12345","step":"install-landing",)"
            R"("retail_agent_version":5,"is_bootstapper_setup":false})",
            head + "1" + app + "&t=pageview&dh=US.example&dp=%2Finstall%2Flanding%2F",
            R"(BI BootstrapperError {"session_id":"12345","step":"install-landing",)"
            R"("error_type":"bootstrapper error-impression","error_message":"QXRZNTBTS0000000B",)"
            R"("context":"ctx","bootstrapper_version":2696,"bootstrapper_state":""})",
            head + "2" + app + "&t=event&ec=App_Error&ea=error-impression&el=QXRZNTBTS0000000B",
            R"(BI BootstrapperSession {"session_id":"12345","step":"launcher-stop","uuid":"UUID-1",)"
            R"("game_uid":"game","game_locale":"enUS","bootstrapper_version":2696,"is_igr_mode":false})",
        }));
    // Messages and hits alike must carry the same user agent.
    for (const PeerRequest& r : peer_.Requests())
        EXPECT_EQ(r.Header("User-Agent"), "Bootstrapper/1.0.0.2696");
}

// The order of the calls is the test. The first part relies on no session having started in this
// process, and each later record shows the state left by the calls before it: the session id, the
// step, the locale and the bootstrapper state.
TEST_F(ManagerTest, SetupModeConversionAndErrorKindsShapeTheEvents) {
    Services conversion;
    conversion.conversion = true;
    // Of the calls below, ReportErrorString is the one that leaves a line in this capture; the
    // other error calls add none.
    LogCapture mainLog("Main");
    {
        AnalyticsManager manager(Services().Make());
        // Before any session: the initial state.
        EXPECT_EQ(MakeContext().session_id, 4294967295u);
        // Setup mode is on before any session. Starting a session without it changes the prefix to
        // "launcher", as the scripted session shows.
        EXPECT_EQ(MakeStepName("start"), "setup-start");
        SetClientId("");  // the user UUID stands in
        EXPECT_EQ(MakeContext().client_id, "UUID-1");
        SetBootstrapperState("STATE_CHECK_ENVIRONMENT");
        ReportError(ERROR_CLICK_THROUGH, "QXRZNTBTS00000001", "");  // an error before any step: "Unknown"
        // An impression with an empty message sends neither a message nor a hit, so it has no
        // entry in the expected record.
        ReportError(ERROR_IMPRESSION, "", "nothing at all");
        // An unknown kind is still reported, with an empty error_type.
        ReportError(7, "odd kind", "");
        ReportErrorCode(ERROR_INVISIBLE, 11, "code");
        // 2602 is A2A in hex, so the message ends in 00000A2A, and AGT shows that the agent's
        // formatter was used.
        ReportAgentErrorCode(ERROR_INVISIBLE, 2602, "agent");
        StartSession(false, "deDE", "EU", "7", true, true, "game");  // setup mode: a page view first
        // Also moves the current step: the error reported next carries "selfupdate" instead of
        // "setup-start".
        ReportSelfPatch("http://mfil", 3000);
        ReportErrorString(ERROR_INVISIBLE, "after the patch", "info");
    }
    // z=1 shows that none of the earlier errors sent a hit: click-through, invisible and unknown
    // kinds produce the message alone.
    const std::string hit = "GA v=1&tid=TRACK&cid=UUID-1&z=1&an=%2FAPP%2Fbootstrapper&av=1.0.0.2696&ul=deDE";
    // The state was set before the session started and must survive StartSession, so the errors on
    // both sides of it share this ending.
    const std::string state =
        R"("bootstrapper_version":2696,"bootstrapper_state":"STATE_CHECK_ENVIRONMENT"})";
    EXPECT_EQ(Record(),
              (std::vector<std::string>{
                  R"(BI BootstrapperError {"session_id":"4294967295","step":"Unknown",)"
                  R"("error_type":"bootstrapper error-click-through","error_message":"QXRZNTBTS00000001",)"
                  R"("context":"",)" +
                      state,
                  R"(BI BootstrapperError {"session_id":"4294967295","step":"Unknown","error_type":"",)"
                  R"("error_message":"odd kind","context":"",)" +
                      state,
                  R"(BI BootstrapperError {"session_id":"4294967295","step":"Unknown",)"
                  R"("error_type":"bootstrapper error-invisible","error_message":"QXRZNTBTS0000000B",)"
                  R"("context":"code",)" +
                      state,
                  R"(BI BootstrapperError {"session_id":"4294967295","step":"Unknown",)"
                  R"("error_type":"bootstrapper error-invisible","error_message":"QXRZNTAGT00000A2A",)"
                  R"("context":"agent",)" +
                      state,
                  hit + "&t=pageview&dh=EU.example&dp=%2Fsetup-start%2F",
                  R"(BI BootstrapperSession {"session_id":"7","step":"setup-start","uuid":"UUID-1",)"
                  R"("game_uid":"game","game_locale":"deDE","bootstrapper_version":2696,"is_igr_mode":true})",
                  R"(BI BootstrapperSelfPatch {"session_id":"7","mfil_url":"http://mfil","old_version":2696,)"
                  R"("new_version":3000})",
                  R"(BI BootstrapperError {"session_id":"7","step":"selfupdate",)"
                  R"("error_type":"bootstrapper error-invisible","error_message":"after the patch",)"
                  R"("context":"info",)" +
                      state,
              }));

    EXPECT_EQ(mainLog.Lines(),
              (std::vector<LoggedLine>{
                  {zntv::log::kLevelError, "Reporting error string: after the patch additionalInfo: info"}}));

    // In conversion mode the prefix is "conversion", whatever the setup mode.
    AnalyticsManager manager(conversion.Make());
    // Setup mode alone would give "setup-stop". The first manager ended with its block before this
    // one was built.
    EXPECT_EQ(MakeStepName("stop"), "conversion-stop");
}

// Leading blanks are skipped and reading stops at the first character that is no digit, so " 42x"
// gives 42. Text without a number, and a number too large for 64 bits, both give the largest
// uint64_t. That keeps them apart from a real "0" and from 4294967295, the id before any session.
TEST_F(ManagerTest, SessionIdIsReadTheWayAStreamReadsANumber) {
    AnalyticsManager manager(Services().Make());
    struct Case {
        const char* text;
        uint64_t id;
    } cases[] = {
        {"12345", 12345},
        {" 42x", 42},
        {"abc", std::numeric_limits<uint64_t>::max()},
        {"", std::numeric_limits<uint64_t>::max()},
        {"99999999999999999999", std::numeric_limits<uint64_t>::max()},
        {"0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Sessions are started one after another without a stop; each start replaces the id of the
        // one before.
        StartSession(false, "enUS", "US", c.text, false, false, "game");
        EXPECT_EQ(MakeContext().session_id, c.id);
        EXPECT_EQ(MakeContext().rngseed, GetRngSeed());
    }
    EXPECT_EQ(GetRngSeed(), 316726182236752857ull);  // FNV-1a-64 of "seedBase"
}

// Switching off differs from having no manager: the loggers still find their sinks, so the "No
// sinks available" warning must not appear either.
TEST_F(ManagerTest, AnalyticsSwitchedOffSendsNothingAndLogsNoRequest) {
    LogCapture log;
    Services off;
    off.enabled = false;
    {
        AnalyticsManager manager(off.Make());
        SetClientId("CLIENT");
        StartSession(true, "enUS", "US", "12345", false, true, "game");
        ReportInstallStep("install-landing", "install/landing", 5, -1);
        ReportError(ERROR_IMPRESSION, "QXRZNTBTS0000000B", "ctx");
        ReportSelfPatch("u", 1);
        StopSession();
    }
    EXPECT_TRUE(peer_.Requests().empty());
    EXPECT_TRUE(log.Lines().empty());
}

// Each event is one logger, and each logger that ends without sinks gives one warning, so the
// warnings count the events a call would have sent.
TEST_F(ManagerTest, WithoutAManagerEachEventWarnsAndSendsNothing) {
    LogCapture log;
    const LoggedLine noSinks{zntv::log::kLevelWarning, "No sinks available for dispatch"};
    StartSession(true, "enUS", "US", "1", false, false, "game");  // two events
    EXPECT_EQ(log.Lines(), std::vector<LoggedLine>(2, noSinks));
    { AnalyticsManager manager(Services().Make()); }
    // The manager created and destroyed just above must leave nothing behind, so these calls warn
    // as before. Two events each bring the total from 2 to 6.
    ReportInstallStep("install-zntv", "install/zntv", -1, -1);  // two events
    ReportError(ERROR_IMPRESSION, "QXRZNTBTS0000000B", "");     // two events
    EXPECT_EQ(log.Lines(), std::vector<LoggedLine>(6, noSinks));
    EXPECT_TRUE(peer_.Requests().empty());
}

// Uses the logger directly, as a caller outside the event functions would. The path is sent as
// given, so it already has its outer slashes.
TEST_F(ManagerTest, TheInterfacesOwnPageviewGoesThroughALogger) {
    {
        AnalyticsManager manager(Services().Make());
        SetClientId("CLIENT");
        StartSession(false, "enUS", "US", "1", false, false, "game");
        // Declared after the manager and therefore destroyed before it. The hit goes out in that
        // destructor, which needs the instance to be alive.
        Logger logger;
        logger.SetSinkType("GA").PutType("pageview").PutString({"pageview", "/install/language-selection/"});
        logger.PutContext(MakeContext()).PutUInt64(MakeTimestamp()).PutCustomVariables(MakeCustomVariables());
    }
    const std::vector<std::string> record = Record();
    // Stops the test here if the hit is missing, since the next check indexes the second entry.
    // The first is the session start's message.
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(
        record[1],
        "GA v=1&tid=TRACK&cid=CLIENT&z=1&an=%2FAPP%2Fbootstrapper&av=1.0.0.2696&ul=enUS&t=pageview&dh=US."
        "example&dp=%2Finstall%2Flanguage-selection%2F");
}

// Needs no manager or peer, since SubmitUrl() is static. It reads the setting at each call, which
// lets the loop change it between calls. Colons inside brackets belong to the IPv6 address:
// "[::1]" still gets port 3724, while "[::1]:99" keeps 99.
TEST(AnalyticsEndpoints, SubmitUrlTakesThePortOfItsSettingOr3724) {
    struct Case {
        const char* host;
        const char* url;
    } cases[] = {
        {"bi.example", "http://bi.example:3724/submit/ZNTV_APP"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080/submit/ZNTV_APP"},
        {"[::1]", "http://[::1]:3724/submit/ZNTV_APP"},
        {"[::1]:99", "http://[::1]:99/submit/ZNTV_APP"},
    };
    for (const Case& c : cases) {
        setenv("ZENTROVE_ANALYTICS_BI_HOST", c.host, 1);
        EXPECT_EQ(AnalyticsManager::SubmitUrl(), c.url);
    }
    // With no setting at all, the built-in host gets the same default port.
    unsetenv("ZENTROVE_ANALYTICS_BI_HOST");
    EXPECT_EQ(AnalyticsManager::SubmitUrl(), "http://bi.analytics.zentrove.net:3724/submit/ZNTV_APP");
}

}  // namespace
}  // namespace zta::analytics
