/*
 * Runs one fixed series of calls, MakeCalls(), against a manager in two settings and compares the
 * result with kCallOrder. The first test has no collector and looks at RecordedCalls() and the
 * error log; the second names a test peer as collector and looks at the requests it received. The
 * collector setting is an environment variable read while a manager is constructed, so it has to
 * be right before that point.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/log/Log.h"
#include "json/Elements.h"
#include "json/Reader.h"
#include "tools/analytics-peer/AnalyticsPeer.h"
#include "tools/analytics-standin/AnalyticsManager.h"
#include "tools/testsupport/TestSupport.h"

namespace zta::analytics {
namespace {

// Collects the error lines of the log while it lives.
class ErrorSink : public zntv::log::Sink {
  public:
    ErrorSink() { zntv::log::AddSink(this); }
    ~ErrorSink() override { zntv::log::RemoveSink(this); }
    void Write(const zntv::log::Entry& entry) override {
        if (entry.level == zntv::log::kLevelError)
            lines.push_back("[" + entry.source + "] " + entry.message);
    }
    std::vector<std::string> lines;
};

std::string CallName(const std::string& text) {
    json::Object o;
    json::Reader::Read(o, text);
    return o.Find("call")->Get<json::String>().Value();
}

void MakeCalls() {
    SetClientId("c\"1");  // a value that needs escaping
    StartSession(true, "enUS", "EU", "123", false, false, "ZNTVSETUP");
    SetBootstrapperState("STATE_CHECK_ENVIRONMENT");
    ReportInstallStep("install-zntv", "install/zntv", -1, -1);
    ReportErrorString(kErrorInvisible, "Failed to create Zentrove directory", "");
    ReportErrorCode(kErrorInvisible, 53, "file");
    {
        // The braces end the Logger here, which records it before StopSession(); without them the
        // last two names of kCallOrder would come out swapped.
        Logger event;
        event.SetSinkType("GA").PutType("pageview").PutString({"pageview", "/install/language-selection/"});
        event.PutContext(MakeContext()).PutUInt64(MakeTimestamp()).PutCustomVariables(MakeCustomVariables());
    }
    StopSession();
}

// MakeStepName(), MakeContext() and SetConversionMode() have no entry because they record nothing.
const std::vector<std::string> kCallOrder = {
    "SetClientId",     "StartSession", "SetBootstrapperState", "ReportInstallStep", "ReportErrorString",
    "ReportErrorCode", "Logger",       "StopSession"};

TEST(AnalyticsStandIn, RecordsEveryCallInOrderAndPostsNothingWithoutACollector) {
    // Fatal, since with a collector set the rest of the test would post its calls to it.
    ASSERT_EQ(std::getenv("ZENTROVE_ANALYTICS_BI_HOST"), nullptr);
    EXPECT_EQ(MakeStepName("start"), "setup-start");  // no manager: the initial setup mode
    ErrorSink errors;
    {
        AnalyticsManager manager;
        EXPECT_EQ(MakeStepName("start"), "setup-start");
        MakeCalls();
        // StartSession's setup-mode flag (false) decides from then on, unless converting.
        EXPECT_EQ(MakeStepName("stop"), "launcher-stop");
        SetConversionMode(true);
        EXPECT_EQ(MakeStepName("stop"), "conversion-stop");
        std::vector<std::string> calls = RecordedCalls();
        std::vector<std::string> names;
        for (const std::string& c : calls)
            names.push_back(CallName(c));
        EXPECT_EQ(names, kCallOrder);
        EXPECT_EQ(calls[0], R"({"call":"SetClientId","client_id":"c\"1"})");
        // Index 6 is the Logger event, the seventh name of kCallOrder.
        EXPECT_NE(
            calls[6].find(
                R"("PutCustomVariables":{"custom_variables":[{"index":3,"name":"BootstrapperVersion","scope":2,"value":"1.0.0.2696"}]})"),
            std::string::npos)
            << calls[6];
    }
    EXPECT_TRUE(RecordedCalls().empty());  // the manager is gone
    // The additional info passed was empty, so the line ends with the space after
    // "additionalInfo:".
    EXPECT_EQ(
        errors.lines,
        (std::vector<std::string>{
            "[Analytics] Reporting error string: Failed to create Zentrove directory additionalInfo: "}));
}

TEST(AnalyticsStandIn, PostsEachCallToTheCollectorInCallOrder) {
    // Declared ahead of the manager so that it still exists while the manager's destructor posts
    // the rest.
    zn::test::AnalyticsPeer peer;
    setenv("ZENTROVE_ANALYTICS_BI_HOST", peer.HostAndPort().c_str(), 1);
    {
        AnalyticsManager manager;
        unsetenv("ZENTROVE_ANALYTICS_BI_HOST");  // read once, by the manager
        MakeCalls();
    }  // the manager's end posts what is still queued
    // Read after the manager's destructor has joined the sending thread, so no request is still
    // under way and no wait is needed.
    std::vector<zn::test::PeerRequest> requests = peer.Requests();
    std::vector<std::string> names;
    for (const zn::test::PeerRequest& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/standin");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        names.push_back(CallName(r.body));
    }
    EXPECT_EQ(names, kCallOrder);
}

}  // namespace
}  // namespace zta::analytics
