/*
 * Checks the peer over real loopback connections, twice inside the test process and once as the
 * spawned program. Answers are compared as whole byte strings, so an added, reordered or
 * normalised header fails the test. The recorded requests are then read back to check parsing and
 * order.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/Spawn.h"
#include "tools/geoip-peer/GeoIpPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

// Ends with the blank line the peer waits for before it answers.
const char kLookup[] = "GET /geoip HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\n\r\n";

TEST(GeoIpPeer, ScriptedAnswersGoOutByteForByte) {
    // The explicit length of 19 keeps the NUL and the U after it; without it the string would end
    // at the E, after 17 characters.
    const std::string nul("X-Geoip-Region: E\0U", 19);
    struct Case {
        GeoIpAnswer answer;
        std::string expected;
    } cases[] = {
        {GeoIpAnswer::Of("sea", "sg"),
         "HTTP/1.1 204 No Content\r\nX-Geoip-Region: sea\r\nX-Geoip-Country: sg\r\nConnection: "
         "close\r\n\r\n"},
        {{200, {"x-geoip-region: EU"}, false},
         "HTTP/1.1 200 OK\r\nx-geoip-region: EU\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {{204, {nul}, false}, "HTTP/1.1 204 No Content\r\n" + nul + "\r\nConnection: close\r\n\r\n"},
    };
    GeoIpPeer peer;
    // Exchanges run one after another, which fixes the recorded order: the cases are requests 0 to
    // 2 and "/other" is 3.
    for (const Case& c : cases) {
        peer.SetAnswer(c.answer);
        EXPECT_EQ(ExchangeOnLoopback(peer.port(), kLookup), c.expected);
    }
    EXPECT_EQ(ExchangeOnLoopback(peer.port(), "GET /other HTTP/1.1\r\n\r\n").substr(0, 22),
              "HTTP/1.1 404 Not Found");
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/geoip");
    ASSERT_EQ(requests[0].headers.size(), 2u);
    EXPECT_EQ(requests[0].headers[1].first, "User-Agent");
    EXPECT_EQ(requests[0].headers[1].second, "t");
    EXPECT_EQ(requests[3].path, "/other");
}

TEST(GeoIpPeer, AStalledAnswerIsRecordedAndHeldUntilStop) {
    GeoIpAnswer stall;
    stall.stall = true;
    GeoIpPeer peer(stall);
    std::string answer = "unset";
    // Runs on its own thread because the exchange cannot finish until the peer closes the
    // connection.
    std::thread client([&] { answer = ExchangeOnLoopback(peer.port(), kLookup); });
    // Without this wait, Stop() could come before the request was read.
    ASSERT_TRUE(peer.WaitForRequests(1));
    peer.Stop();
    // The join must precede the read of `answer`, which the client thread writes.
    client.join();
    EXPECT_EQ(answer, "");  // closed without a byte
    EXPECT_FALSE(peer.WaitForRequests(2));
}

TEST(GeoIpPeer, ProgramPrintsItsPortAndAnswersWithItsRegion) {
    zn::platform::SpawnRequest req;
    req.path = std::string(ZN_TEST_BINARY_DIR) + "/tools/geoip-peer/geoip-peer";
    req.argv = {req.path, "--region", "EU", "--country", "DE"};
    req.output = zn::platform::SpawnRequest::Output::kPipe;
    zn::platform::SpawnedChild child;
    ASSERT_EQ(zn::platform::Spawn(req, &child), 0);
    std::string first;
    char c;
    // The port is printed once the peer listens, so having the line means connections are
    // accepted.
    while (read(child.outputFd, &c, 1) == 1 && c != '\n')
        first += c;
    const int port = std::atoi(first.c_str());
    ASSERT_GT(port, 0) << first;
    EXPECT_EQ(
        ExchangeOnLoopback(port, kLookup),
        "HTTP/1.1 204 No Content\r\nX-Geoip-Region: EU\r\nX-Geoip-Country: DE\r\nConnection: close\r\n\r\n");
    kill(child.pid, SIGTERM);
    // The child must have exited before it is reaped for its status.
    zn::platform::WaitForExit(child.pidfd, -1);
    int status = -1;
    EXPECT_TRUE(zn::platform::ReapExited(child.pidfd, &status));
    EXPECT_EQ(status, 0);
    close(child.pidfd);
    close(child.outputFd);
}

}  // namespace
}  // namespace zn::test
