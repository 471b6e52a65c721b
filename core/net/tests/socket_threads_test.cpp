#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/net/Socket.h"

namespace Corvanth::Socket {
namespace {

// The last error is one word for the whole process, and resolution reseeds
// the process's rand(): threads that fail and resolve at once must leave a
// code one of them stored, and each its own sockets.
TEST(Socket, ConcurrentFailuresLeaveOneOfTheirCodes) {
    int held = -1;
    ASSERT_TRUE(Listen(0, &held, false, 4, kSystemBufferSize, kSystemBufferSize, true, false));
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);

    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                if (t % 2 == 0) {
                    int s = -1;
                    // The port is held without address reuse: bind fails.
                    if (Listen(port, &s, false, 4, kSystemBufferSize, kSystemBufferSize, true, false) ||
                        s != -1)
                        wrong.fetch_add(1);
                } else {
                    sockaddr_in entries[4];
                    uint32_t count = 4;
                    if (!ResolveHost("127.0.0.1", entries, &count) || count != 1)
                        wrong.fetch_add(1);
                    SetLastError(kErrorLookup);
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE((std::set<int32_t>{kErrorBind, kErrorLookup}).count(GetLastError())) << GetLastError();
    Close(&held);
}

}  // namespace
}  // namespace Corvanth::Socket
