#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tools/nginx-peer/NginxPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

std::string Fetch(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

TEST(NginxPeer, ServesItsFolderAndEndsWhenStopped) {
    NginxPeer peer;
    ASSERT_TRUE(WriteFile(peer.root() + "/f.txt", "0123456789"));
    std::string answer = Fetch(peer.port(), "GET /f.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 10), "0123456789");
    answer =
        Fetch(peer.port(), "GET /f.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=9-9\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 206", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Range: bytes 9-9/10"), std::string::npos);

    const pid_t pid = peer.pid();
    const int port = peer.port();
    peer.Stop();
    EXPECT_NE(kill(pid, 0), 0);  // reaped
    EXPECT_EQ(Fetch(port, "GET / HTTP/1.1\r\n\r\n"), "");
}

TEST(NginxPeer, ServesAGivenRoot) {
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(WriteFile(dir / "g.txt", "abc"));
    NginxPeer peer(dir.path());
    const std::string answer =
        Fetch(peer.port(), "GET /g.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(answer.size() - 3), "abc");
}

}  // namespace
}  // namespace zn::test
