// Error reports from two threads while a third starts and stops sessions: the
// context mutex, held across each error report's two events, must neither
// deadlock nor let a report lose an event.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "BootstrapperAnalytics/AnalyticsEvents.h"
#include "BootstrapperAnalytics/AnalyticsManager.h"
#include "tools/analytics-peer/AnalyticsPeer.h"

namespace zta::analytics {
namespace {

TEST(AnalyticsEventsThreads, ConcurrentErrorReportsAndSessionsAllComplete) {
    zn::test::AnalyticsPeer peer;
    setenv("ZENTROVE_ANALYTICS_BI_HOST", peer.HostAndPort().c_str(), 1);
    setenv("ZENTROVE_ANALYTICS_COLLECT_HOST", peer.HostAndPort().c_str(), 1);
    constexpr int kRounds = 25;
    {
        BootstrapServices services;
        services.getUserUUID = [] { return std::string("UUID"); };
        AnalyticsManager manager(services);
        SetClientId("CLIENT");
        StartSession(false, "enUS", "US", "1", false, false, "game");
        auto reporter = [](const char* message) {
            for (int i = 0; i < kRounds; ++i)
                ReportError(ERROR_IMPRESSION, message, std::to_string(i));
        };
        std::thread first(reporter, "first");
        std::thread second(reporter, "second");
        std::thread sessions([] {
            for (int i = 0; i < kRounds; ++i) {
                StartSession(i % 2 == 0, "enUS", "US", std::to_string(i), false, false, "game");
                SetBootstrapperState("STATE_" + std::to_string(i));
                StopSession();
            }
        });
        first.join();
        second.join();
        sessions.join();
    }
    // The first session, two events per error report, and per round a session
    // start, a stop and every other round a session id.
    const size_t expected = 1 + 2 * 2 * kRounds + 2 * kRounds + (kRounds + 1) / 2;
    const std::vector<zn::test::PeerRequest> got = peer.Requests();
    ASSERT_EQ(got.size(), expected);
    // The two events of one report follow one another among the error
    // reports' events; a session's events, sent without the mutex, may come
    // between them.
    std::vector<std::string> reports;
    for (const zn::test::PeerRequest& r : got) {
        if (r.path == "/collect")
            reports.push_back("hit");
        else if (r.Header("irrh-x-proto-message-type") == "ZNTV.BI.BootstrapperError")
            reports.push_back("error");
    }
    ASSERT_EQ(reports.size(), 4u * kRounds);
    for (size_t i = 0; i < reports.size(); i += 2)
        EXPECT_EQ(reports[i] + " " + reports[i + 1], "error hit") << i;
}

}  // namespace
}  // namespace zta::analytics
