#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/EventQueue.h"

namespace {

using zn::platform::EventQueue;

// The reaper waits without limit while launching threads add descriptors: one
// added to a queue another thread already waits on must still wake it.
TEST(EventQueueThreads, DescriptorAddedWhileAnotherThreadWaitsWakesIt) {
    EventQueue queue;
    ASSERT_EQ(queue.CreationError(), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);  // ready before it is registered
    int ready = -1;
    int error = -1;
    // Bounded, so that a registration that failed ends the test instead of hanging it.
    std::thread waiter([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            error = queue.WaitOne(10000, &ready);
        } while (error == 0 && ready < 0 && std::chrono::steady_clock::now() < giveUp);
    });
    EXPECT_EQ(queue.AddReadable(fds[0]), 0);
    waiter.join();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ready, fds[0]);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
