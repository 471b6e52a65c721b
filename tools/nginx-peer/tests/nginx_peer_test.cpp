/*
 * Drives a real nginx over raw loopback exchanges: a whole file, a one-byte range, the end of the
 * process after Stop(), and a folder made by the caller. Requests for files ask for "Connection:
 * close", so nginx ends the connection after its answer.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tools/nginx-peer/NginxPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

TEST(NginxPeer, ServesItsFolderAndEndsWhenStopped) {
    NginxPeer peer;
    ASSERT_TRUE(WriteFile(peer.root() + "/f.txt", "0123456789"));
    std::string answer =
        ExchangeOnLoopback(peer.port(), "GET /f.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 10), "0123456789");
    answer = ExchangeOnLoopback(
        peer.port(), "GET /f.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=9-9\r\nConnection: close\r\n\r\n");
    // The range names the last of ten bytes, both ends inclusive, so the answer is partial: 206,
    // not 200.
    EXPECT_EQ(answer.rfind("HTTP/1.1 206", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Range: bytes 9-9/10"), std::string::npos);

    const pid_t pid = peer.pid();
    const int port = peer.port();
    peer.Stop();
    EXPECT_NE(kill(pid, 0), 0);  // reaped
    EXPECT_EQ(ExchangeOnLoopback(port, "GET / HTTP/1.1\r\n\r\n"), "");
}

TEST(NginxPeer, ServesAGivenRoot) {
    TempDir dir;
    // Mode 0755 lets an nginx worker under another user enter the folder.
    chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(WriteFile(dir / "g.txt", "abc"));
    NginxPeer peer(dir.path());
    const std::string answer =
        ExchangeOnLoopback(peer.port(), "GET /g.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(answer.size() - 3), "abc");
}

}  // namespace
}  // namespace zn::test
