// Measurement-protocol hits as they reach a loopback collect endpoint. Each
// test runs in its own process, so the process-wide hit counter starts at 1 in
// each of them.
#include <stdlib.h>
#include <strings.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "BootstrapperAnalytics/SinkMP.h"
#include "BootstrapperAnalytics/tests/LogCapture.h"
#include "tools/analytics-peer/AnalyticsPeer.h"

namespace zta::analytics {
namespace {

using test::LogCapture;
using test::LoggedLine;
using zn::test::AnalyticsPeer;
using zn::test::PeerRequest;

constexpr int32_t kWarning = zntv::log::kLevelWarning;

// Holds what a page view needs to pass validation: client id, version and region. The account id
// stays at its default, so no uid parameter appears. Tests that need another context change a copy
// and put it again.
Context SessionContext() {
    Context context;
    context.locale = "enUS";
    context.version = "1.0.0.2696";
    context.client_id = "CLIENT";
    context.region = "US";
    return context;
}

// Points the sink at the peer through an environment variable, since SinkMP's constructor takes no
// address. Tests either inspect whole requests through Send or just the body of a single hit
// through Hit.
class SinkMPTest : public ::testing::Test {
  protected:
    // peer_ is already listening when SetUp runs, so its address is known. The last argument lets
    // the value replace one inherited from the environment.
    void SetUp() override { setenv("ZENTROVE_ANALYTICS_COLLECT_HOST", peer_.HostAndPort().c_str(), 1); }
    void TearDown() override { unsetenv("ZENTROVE_ANALYTICS_COLLECT_HOST"); }

    // Dispatches one sink, filled by `fill` over the session context, and
    // returns what reached the peer.
    std::vector<PeerRequest> Send(const std::function<void(SinkMP&)>& fill,
                                  const AnalyticsSettings& settings = {}) {
        // The peer keeps requests from earlier calls in the same test. Remembering their count
        // lets Send return only the new ones: with 3 before and 4 after, it returns the fourth.
        const size_t before = peer_.Requests().size();
        {
            // Must be created before the sink and destroyed after it, and its block must close
            // before the peer's list is read again.
            AnalyticsEventProcessor processor;
            SinkMP sink("TRACK", "example", "/APP/bootstrapper");
            // Applied before the context and `fill`, so a sink that is switched off is off for
            // every later call.
            sink.ApplySettings(settings);
            sink.SetContext(SessionContext());
            fill(sink);
            sink.Dispatch(&processor);
        }  // the processor's end waits for the transfer
        std::vector<PeerRequest> all = peer_.Requests();
        return std::vector<PeerRequest>(all.begin() + static_cast<long>(before), all.end());
    }
    // Expects exactly one request. If none came, the failure is recorded and an empty string
    // returned, so the caller's own checks fail instead of indexing an empty vector. EXPECT is
    // used because ASSERT macros work only in functions returning void.
    std::string Hit(const std::function<void(SinkMP&)>& fill) {
        std::vector<PeerRequest> sent = Send(fill);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? "" : sent[0].body;
    }

    AnalyticsPeer peer_;
};

// The smallest valid hit over SessionContext. The word "pageview" has two roles here: first the
// hit type, sent as t, then the name of the field holding the page, sent as dp.
void Pageview(SinkMP& sink) {
    sink.PutType("pageview").PutString({"pageview", "/setup-start/"});
}

// Pins the whole body, so a change in parameter order, encoding or numbering shows up here. The
// table test below masks the number and checks only parts.
TEST_F(SinkMPTest, FirstPageviewOfTheProcessIsExactlyTheGoldenHit) {
    LogCapture log("Analytics_MP");
    std::vector<PeerRequest> sent = Send(Pageview);
    ASSERT_EQ(sent.size(), 1u);
    const PeerRequest& r = sent[0];
    // The host in dh joins the region and the constructor's second argument: "US" and "example"
    // give "US.example". Slashes in the application name and the page are sent as %2F.
    EXPECT_EQ(r.body,
              "v=1&tid=TRACK&cid=CLIENT&z=1&an=%2FAPP%2Fbootstrapper&av=1.0.0.2696&ul=enUS&t=pageview&dh=US."
              "example&dp=%2Fsetup-start%2F");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/collect");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_EQ(r.Header("User-Agent"), "Bootstrapper/1.0.0.2696");
    EXPECT_TRUE(log.Lines().empty());  // a sent hit logs nothing
}

// Each case's hit, with its counter value masked, must contain every `has` and
// none of `lacks`; `ends` is its tail.
TEST_F(SinkMPTest, HitsCarryTheirFieldsEncodedAndInTheirPlaces) {
    // `ends` also pins the order, since the parameters of the hit type close the body. The lists
    // default to empty, and an empty `warnings` means that the case must log nothing.
    struct Case {
        const char* what;
        std::function<void(SinkMP&)> fill;
        std::string ends;
        std::vector<std::string> has = {};
        std::vector<std::string> lacks = {};
        std::vector<std::string> warnings = {};
    } cases[] = {
        {"an error impression with an encoded label",
         [](SinkMP& s) {
             s.PutType("event")
                 .PutString({"category", "App_Error"})
                 .PutString({"action", "error-impression"})
                 .PutString({"label", "a b&c"});
         },
         "&t=event&ec=App_Error&ea=error-impression&el=a%20b%26c",
         {},
         {"&ev="}},
        {"value 0 is sent",
         [](SinkMP& s) {
             s.PutType("event")
                 .PutString({"category", "c"})
                 .PutString({"action", "a"})
                 .PutInt32({"value", 0});
         },
         "&t=event&ec=c&ea=a&ev=0"},
        {"value -1 is not",
         [](SinkMP& s) {
             // Minus one counts as no value, so the ev parameter is left out altogether; zero, in
             // the case above, is a real value and is sent.
             s.PutType("event")
                 .PutString({"category", "c"})
                 .PutString({"action", "a"})
                 .PutInt32({"value", -1});
         },
         "&t=event&ec=c&ea=a",
         {},
         {"&ev=", "&el="}},
        {"an account id gives the user id",
         [](SinkMP& s) {
             // Replaces the context that Send has already set, so the copy must keep the other
             // fields for the hit to stay valid.
             Context context = SessionContext();
             context.account_id = 12345;
             s.PutContext(context);
             Pageview(s);
         },
         "&dp=%2Fsetup-start%2F",
         {"&ul=enUS&uid=12345&t=pageview"}},
        {"account id 0 keeps no user id",
         [](SinkMP& s) { Pageview(s); },
         "&dp=%2Fsetup-start%2F",
         {},
         {"&uid="}},
        {"the first value of a dimension index wins",
         [](SinkMP& s) {
             Pageview(s);
             // Dimension names match in any letter case, so both calls address index 3. The second
             // value is dropped with a warning that quotes the stored parameter, and the hit still
             // goes out.
             s.PutString({"Dimension3", "x y"}).PutString({"dimension3", "other"});
         },
         "&dp=%2Fsetup-start%2F",
         {"&ul=enUS&cd3=x%20y&t=pageview"},
         {"other"},
         {"A value is already set for dimension at index 3, keeping existing value. "
          "existing_value=&cd3=x%20y"}},
        {"a metric, a bool dimension, and names without an index",
         [](SinkMP& s) {
             // Dimensions take strings and bools, metrics take ints, and the index must be a digit
             // from 1 up. Calls that break this are ignored without a warning and the rest of the
             // hit is unaffected.
             Pageview(s);
             s.PutInt32({"metric2", 7})
                 .PutBool({"dimension4", true})
                 .PutString({"dimension0", "zero"})
                 .PutString({"dimensionx", "x"})
                 .PutInt32({"dimension5", 5})   // an int dimension is no dimension
                 .PutString({"metric6", "m"});  // nor a string metric
         },
         "&dp=%2Fsetup-start%2F",
         {"&cm2=7", "&cd4=1"},
         {"zero", "&cd0", "&cd5", "&cm6", "&cdx"}},
        {"dimension10 is index 1",
         [](SinkMP& s) {
             Pageview(s);
             // Only the first digit after the name counts, so "dimension10" lands on index 1. The
             // 0 in cd1=0 is the value false, not the second digit.
             s.PutBool({"dimension10", false});
         },
         "&dp=%2Fsetup-start%2F",
         {"&cd1=0"}},
        {"a second metric of an index keeps the first",
         [](SinkMP& s) {
             Pageview(s);
             s.PutInt32({"metric2", 7}).PutInt32({"METRIC2", 8});
         },
         "&dp=%2Fsetup-start%2F",
         {"&cm2=7"},
         {"&cm2=8"},
         {"A value is already set for dimension at index 2, keeping existing value. existing_value=&cm2=7"}},
        {"a screen view",
         [](SinkMP& s) {
             // A screen view carries no dh parameter, unlike a page view. Its cd has no index and
             // is the screen name, not a dimension.
             s.PutType("screenview").PutString({"screen", "Main Menu"});
         },
         "&t=screenview&cd=Main%20Menu"},
        {"a title",
         [](SinkMP& s) {
             Pageview(s);
             s.PutString({"title", "Setup & more"});
         },
         "&dp=%2Fsetup-start%2F&dt=Setup%20%26%20more"},
        {"a user agent override stays in the hit",
         [](SinkMP& s) {
             Pageview(s);
             // Sent as ua among the leading parameters, before t, wherever in the calls it was
             // put.
             s.PutString({"user_agent_override", "Other/2 (x)"});
         },
         "&dp=%2Fsetup-start%2F",
         {"&ul=enUS&ua=Other%2F2%20%28x%29&t=pageview"}},
        {"a region that is not two letters gives the default",
         [](SinkMP& s) {
             Context context = SessionContext();
             // A malformed region falls back to US, so none of its text reaches the host name. An
             // empty region is different: it makes the page view invalid, as the refusal test
             // shows.
             context.region = "x/../evil.net#";
             s.PutContext(context);
             Pageview(s);
         },
         "&t=pageview&dh=US.example&dp=%2Fsetup-start%2F"},
        {"unknown types and names change nothing",
         [](SinkMP& s) {
             Pageview(s);
             // Hit types and plain field names are matched with case, unlike dimension names. The
             // unknown type leaves the earlier one in force, and a number put under "pageview"
             // does not replace the page.
             s.PutType("Pageview").PutString({"Label", "x"}).PutUInt64({"pageview", 1});
         },
         "&t=pageview&dh=US.example&dp=%2Fsetup-start%2F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("Analytics_MP");
        // The counter runs on through the loop, giving z=1 in the first case and z=2 in the
        // second, so it is masked to let one prefix fit all cases.
        const std::string hit = std::regex_replace(Hit(c.fill), std::regex("&z=[0-9]+&"), "&z=#&");
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(hit.rfind("v=1&tid=TRACK&cid=CLIENT&z=#&an=%2FAPP%2Fbootstrapper&av=1.0.0.2696&ul=enUS", 0),
                  0u)
            << hit;
        // Stops before the subtraction below, which would wrap around for a hit shorter than its
        // expected tail and make substr throw.
        ASSERT_GE(hit.size(), c.ends.size());
        EXPECT_EQ(hit.substr(hit.size() - c.ends.size()), c.ends) << hit;
        for (const std::string& part : c.has)
            EXPECT_NE(hit.find(part), std::string::npos) << part << " in " << hit;
        for (const std::string& part : c.lacks)
            EXPECT_EQ(hit.find(part), std::string::npos) << part << " in " << hit;
        std::vector<LoggedLine> expected;
        for (const std::string& line : c.warnings)
            expected.push_back({kWarning, line});
        // Compares the complete list, so an unexpected extra line fails as well as a missing one.
        EXPECT_EQ(log.Lines(), expected);
    }
}

// Validation comes before numbering. A valid hit at each end of the loop shows it: the first has
// z=1 and the last z=2, whatever number of refusals lies between.
TEST_F(SinkMPTest, RefusedHitsAreNotSentAndDoNotTakeANumber) {
    const std::string kFailed = "Pre-dispatch validation failed: ";
    struct Case {
        const char* what;
        std::function<void(SinkMP&)> fill;
        std::string line;
    } cases[] = {
        {"no type",
         [](SinkMP& s) {
             s.PutString({"pageview", "/p/"});
         },
         "Pre-dispatch validation failed: no protocol has not been specified."},
        {"no client id",
         [](SinkMP& s) {
             Context context = SessionContext();
             context.client_id.clear();
             s.PutContext(context);
             Pageview(s);
         },
         kFailed + "[Header] missing client id"},
        {"no version",
         [](SinkMP& s) {
             Context context = SessionContext();
             context.version.clear();
             s.PutContext(context);
             Pageview(s);
         },
         kFailed + "[Header] missing application version"},
        {"an event without a category",
         [](SinkMP& s) {
             s.PutType("event").PutString({"action", "a"});
         },
         kFailed + "[Event] missing category"},
        {"an event without an action",
         [](SinkMP& s) {
             s.PutType("event").PutString({"category", "c"});
         },
         kFailed + "[Event] missing action"},
        {"a page view without a page", [](SinkMP& s) { s.PutType("pageview"); },
         kFailed + "[Pageview] missing page"},
        {"a page view without a region",
         [](SinkMP& s) {
             Context context = SessionContext();
             context.region.clear();
             s.PutContext(context);
             Pageview(s);
         },
         kFailed + "[Pageview] missing region"},
        {"a screen view without a screen", [](SinkMP& s) { s.PutType("screenview"); },
         kFailed + "[Screenview] missing screen"},
    };
    EXPECT_NE(Hit(Pageview).find("&z=1&"), std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("Analytics_MP");
        EXPECT_TRUE(Send(c.fill).empty());
        // One refusal gives exactly one warning, naming the single thing that is missing.
        EXPECT_EQ(log.Lines(), (std::vector<LoggedLine>{{kWarning, c.line}}));
    }
    // The next valid hit carries the number the first refused one would have had.
    EXPECT_NE(Hit(Pageview).find("&z=2&"), std::string::npos);
}

// The switch is tested before validation, so even a sink without a type stays silent. Neither call
// uses up a number: the valid hit at the end is still the first.
TEST_F(SinkMPTest, SwitchedOffSendsAndLogsNothing) {
    LogCapture log("Analytics_MP");
    AnalyticsSettings off;
    off.enabled = false;
    EXPECT_TRUE(Send(Pageview, off).empty());
    EXPECT_TRUE(Send([](SinkMP&) {}, off).empty());  // not even the missing type
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_NE(Hit(Pageview).find("&z=1&"), std::string::npos);
}

TEST_F(SinkMPTest, ResponseLineWhenAskedFor) {
    LogCapture log("Analytics_MP");
    AnalyticsSettings settings;
    settings.logResponse = true;
    ASSERT_EQ(Send(Pageview, settings).size(), 1u);
    // The response is logged at debug level with the peer's status, 204, and the full collect URL.
    // Without the flag a sent hit logs nothing, as the golden test checks.
    EXPECT_EQ(log.Lines(),
              (std::vector<LoggedLine>{
                  {zntv::log::kLevelDebug, "Analytics response received. result_code=204, url=http://" +
                                               peer_.HostAndPort() + "/collect"}}));
}

}  // namespace
}  // namespace zta::analytics
