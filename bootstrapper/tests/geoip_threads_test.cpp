// The geo-IP lookup against tools/geoip-peer. The answer is cached for the
// process, so each case runs in a child of its own, with its own peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/GeoIp.h"
#include "tools/geoip-peer/GeoIpPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace zta {
namespace {

using zn::test::GeoIpAnswer;
using zn::test::GeoIpPeer;

// Runs `check` in a child against a fresh peer that gives `answer`; the
// child's exit status is the number of failed checks. Only a stalled answer
// wants the short idle timeout: on a loaded machine a live answer can take
// longer than that.
zn::test::ChildStatus AgainstPeer(const GeoIpAnswer& answer, const std::function<int(GeoIpPeer&)>& check) {
    // The peer, the environment settings and the cached answer live in the child, so nothing
    // carries over to the next call. EXPECT failures recorded there would not reach the parent's
    // result, which is why checks return counts.
    return zn::test::RunInChild([&] {
        GeoIpPeer peer(answer);
        // Set before check runs, because the lookup inside it must already find the peer's
        // address.
        setenv("ZENTROVE_REDIRECT_HOST", peer.HostAndPort().c_str(), 1);
        setenv("ZENTROVE_ANALYTICS_IDLE_TIMEOUT_MS", answer.stall ? "100" : "10000", 1);
        // Keeps a proxy set in the caller's environment from taking requests meant for the
        // loopback peer.
        setenv("NO_PROXY", "127.0.0.1", 1);
        const int failures = check(peer);
        peer.Stop();
        return failures;
    });
}

// Returns 0 or 1 so that callers can add the results up; the details go to stderr because the exit
// status carries only the count.
int Differs(const GeoIpInfo& got, const char* region, const char* country) {
    if (got.region == region && got.country == country)
        return 0;
    std::fprintf(stderr, "got region \"%s\" country \"%s\", wanted \"%s\" \"%s\"\n", got.region.c_str(),
                 got.country.c_str(), region, country);
    return 1;
}

// The region "sea" becomes SG, and values are trimmed and put in upper case. A country of CN
// replaces the region whichever header comes first, whereas a second region header is ignored. A
// failed lookup gives US with no country, but a 204 without a recognised region header leaves the
// region empty.
TEST(GeoIpLookup, HeadersGiveRegionAndCountryOnlyWithA204) {
    struct Case {
        const char* what;
        GeoIpAnswer answer;
        const char* region;
        const char* country;
    } cases[] = {
        {"sea and sg", GeoIpAnswer::Of("sea", "sg"), "SG", "SG"},
        {"EU, then CN", GeoIpAnswer::Of("EU", "CN"), "CN", "CN"},
        {"CN, then EU", {204, {"X-Geoip-Country: CN", "X-Geoip-Region: EU"}, false}, "CN", "CN"},
        {"the first region counts", {204, {"X-Geoip-Region: eu ", "X-Geoip-Region: KR"}, false}, "EU", ""},
        {"a region header in lower case",
         {204, {"x-geoip-region: EU", "X-Geoip-Country: de"}, false},
         "",
         "DE"},
        {"200 with both headers", {200, {"X-Geoip-Region: EU", "X-Geoip-Country: DE"}, false}, "US", ""},
        {"a NUL byte in a header", {204, {std::string("X-Geoip-Region: E\0U", 19)}, false}, "US", ""},
        {"a stalled service", {204, {}, true}, "US", ""},
    };
    for (const Case& c : cases) {
        zn::test::ChildStatus status =
            AgainstPeer(c.answer, [&](GeoIpPeer&) { return Differs(GetGeoIpInfo(), c.region, c.country); });
        EXPECT_TRUE(status.ExitedWith(0)) << c.what << ": " << status.Describe();
    }
}

TEST(GeoIpLookup, OneGetWithTheProgramsAgentAndARegionIsAskedForOnce) {
    zn::test::ChildStatus status = AgainstPeer(GeoIpAnswer::Of("EU", "DE"), [](GeoIpPeer& peer) {
        int bad = Differs(GetGeoIpInfo(), "EU", "DE");
        // A second request would now bring KR, so getting EU again proves that the cache answered.
        peer.SetAnswer(GeoIpAnswer::Of("KR", "KR"));
        bad += Differs(GetGeoIpInfo(), "EU", "DE");  // from the cache
        const auto requests = peer.Requests();
        // Stops here unless there is exactly one request, since requests[0] below needs one to
        // exist.
        if (requests.size() != 1)
            return bad + 1;
        bad += requests[0].method != "GET" || requests[0].path != "/geoip";
        for (const auto& [name, value] : requests[0].headers) {
            if (name == "User-Agent")
                bad += value != "Bootstrapper/1.0.0.2696";
            else
                bad += name != "Host" && name != "Accept";  // nothing of our own
        }
        return bad;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

// Four calls cause three requests: the 200 answer and the 204 without a region are not kept, while
// the EU answer is and serves the fourth call.
TEST(GeoIpLookup, AFailureOrAnAnswerWithoutRegionIsAskedAgain) {
    zn::test::ChildStatus status = AgainstPeer({200, {"X-Geoip-Region: EU"}, false}, [](GeoIpPeer& peer) {
        int bad = Differs(GetGeoIpInfo(), "US", "");
        peer.SetAnswer(GeoIpAnswer::Of("", "DE"));
        bad += Differs(GetGeoIpInfo(), "", "DE");  // a 204 without a region
        peer.SetAnswer(GeoIpAnswer::Of("EU", "DE"));
        bad += Differs(GetGeoIpInfo(), "EU", "DE");
        bad += Differs(GetGeoIpInfo(), "EU", "DE");
        return bad + (peer.Requests().size() != 3);
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

TEST(GeoIpLookup, TwoCallersAtOnceCauseOneRequest) {
    zn::test::ChildStatus status = AgainstPeer(GeoIpAnswer::Of("sea", "SG"), [](GeoIpPeer& peer) {
        GeoIpInfo answers[2];
        std::thread first([&] { answers[0] = GetGeoIpInfo(); });
        std::thread second([&] { answers[1] = GetGeoIpInfo(); });
        // Both joins must come before the answers are read. One request is expected whether the
        // calls overlap or run one after the other.
        first.join();
        second.join();
        return Differs(answers[0], "SG", "SG") + Differs(answers[1], "SG", "SG") +
               (peer.Requests().size() != 1);
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

TEST(GeoIpHeaders, PiecesAreCutIntoLinesAndANulAborts) {
    // A country of CN fills the region even when no region header came. Header names must match in
    // case, so "X-GeoIP-Region" is passed over without an abort. The length 21 covers 18
    // characters of text, the NUL and the line end.
    struct Case {
        std::string piece;
        bool goesOn;  // the whole piece is taken; else 0 aborts
        const char* region;
        const char* country;
    } cases[] = {
        {"X-Geoip-Region: sea\r\n", true, "SG", ""},
        {"X-Geoip-Region:\tna \r\nX-Geoip-Country: us\nX-Geoip-Region: EU", true, "NA", "US"},
        {"X-Geoip-Country:cn", true, "CN", "CN"},
        {"X-Geoip-Region EU\r\n", true, "", ""},  // no colon
        {"X-GeoIP-Region: EU\r\n", true, "", ""},
        {std::string("X-Geoip-Region: EU\0\r\n", 21), false, "", ""},
        {"", true, "", ""},
    };
    for (const Case& c : cases) {
        GeoIpInfo info;
        // For the empty piece, success and abort both return 0, so that case only shows that info
        // stays empty.
        EXPECT_EQ(internal::ReadGeoIpHeaders(c.piece.data(), c.piece.size(), &info),
                  c.goesOn ? c.piece.size() : 0)
            << c.piece;
        EXPECT_EQ(info.region, c.region) << c.piece;
        EXPECT_EQ(info.country, c.country) << c.piece;
    }
}

}  // namespace
}  // namespace zta
