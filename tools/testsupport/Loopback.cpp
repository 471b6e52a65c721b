/*
 * Plays a bare TCP client on loopback: connects, sends the request in one call and gathers the
 * reply until the stream ends.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {

std::string ExchangeOnLoopback(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // MSG_NOSIGNAL turns a write to a peer that has already closed into an error return instead of
    // a SIGPIPE that would kill the test.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // recv() gives 0 once the peer closes and -1 on an error; both end the loop, and whatever
        // arrived before is returned.
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace zn::test
