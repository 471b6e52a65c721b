#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/EventQueue.h"

namespace {

using zn::platform::EventQueue;

class Pipe {
  public:
    Pipe() { EXPECT_EQ(pipe(fds_), 0); }
    ~Pipe() {
        close(fds_[0]);
        close(fds_[1]);
    }
    int in() const { return fds_[0]; }
    void Put() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }

  private:
    int fds_[2];
};

TEST(EventQueue, ReportsOnlyReadableRegisteredDescriptors) {
    EventQueue queue;
    ASSERT_EQ(queue.CreationError(), 0);
    Pipe a, b, unregistered;
    ASSERT_EQ(queue.AddReadable(a.in()), 0);
    ASSERT_EQ(queue.AddReadable(b.in()), 0);
    int fd = 0;
    EXPECT_EQ(queue.WaitOne(0, &fd), 0);
    EXPECT_EQ(fd, -1);  // nothing readable yet
    unregistered.Put();
    EXPECT_EQ(queue.WaitOne(5, &fd), 0);
    EXPECT_EQ(fd, -1);
    b.Put();
    ASSERT_EQ(queue.WaitOne(1000, &fd), 0);
    EXPECT_EQ(fd, b.in());
    // Level-triggered: unread data keeps the descriptor ready.
    ASSERT_EQ(queue.WaitOne(0, &fd), 0);
    EXPECT_EQ(fd, b.in());
    ASSERT_EQ(queue.Remove(b.in()), 0);
    EXPECT_EQ(queue.WaitOne(0, &fd), 0);
    EXPECT_EQ(fd, -1);
}

// A socket whose peer does not read: write readiness is reported only while
// watched, and only while the socket can take more.
TEST(EventQueue, ReportsWriteReadinessWhileWatched) {
    EventQueue queue;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int ours = fds[0];
    const int peer = fds[1];
    ASSERT_EQ(queue.AddReadable(ours), 0);
    EventQueue::Ready ready;
    ASSERT_EQ(queue.WaitOne(0, &ready), 0);
    EXPECT_EQ(ready.fd, -1);  // writable, but nobody asked

    ASSERT_EQ(queue.WatchWritable(ours, true), 0);
    ASSERT_EQ(queue.WaitOne(1000, &ready), 0);
    EXPECT_EQ(ready.fd, ours);
    EXPECT_TRUE(ready.writable);
    EXPECT_FALSE(ready.readable);

    // Full: not writable until the peer reads.
    char block[4096] = {};
    while (send(ours, block, sizeof block, MSG_DONTWAIT) > 0) {
    }
    ASSERT_EQ(queue.WaitOne(0, &ready), 0);
    EXPECT_EQ(ready.fd, -1);
    while (recv(peer, block, sizeof block, MSG_DONTWAIT) > 0) {
    }
    ASSERT_EQ(queue.WaitOne(1000, &ready), 0);
    EXPECT_EQ(ready.fd, ours);
    EXPECT_TRUE(ready.writable);

    // Both at once, then read readiness alone once writes are no longer watched.
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    ASSERT_EQ(queue.WaitOne(1000, &ready), 0);
    EXPECT_EQ(ready.fd, ours);
    EXPECT_TRUE(ready.readable);
    EXPECT_TRUE(ready.writable);
    ASSERT_EQ(queue.WatchWritable(ours, false), 0);
    ASSERT_EQ(queue.WaitOne(1000, &ready), 0);
    EXPECT_EQ(ready.fd, ours);
    EXPECT_TRUE(ready.readable);
    EXPECT_FALSE(ready.writable);

    // A vanished peer counts as both, so that the next call on it says so.
    close(peer);
    ASSERT_EQ(recv(ours, block, 1, 0), 1);
    ASSERT_EQ(queue.WaitOne(1000, &ready), 0);
    EXPECT_EQ(ready.fd, ours);
    EXPECT_TRUE(ready.readable);
    EXPECT_TRUE(ready.writable);
    close(ours);
}

// The reason comes back as the errno value itself.
TEST(EventQueue, RegistrationFailuresSayWhy) {
    EventQueue queue;
    Pipe a;
    EXPECT_EQ(queue.AddReadable(-1), EBADF);
    ASSERT_EQ(queue.AddReadable(a.in()), 0);
    EXPECT_EQ(queue.AddReadable(a.in()), EEXIST);
    EXPECT_EQ(queue.WatchWritable(a.in(), true), 0);
    EXPECT_EQ(queue.Remove(a.in()), 0);
    EXPECT_EQ(queue.Remove(a.in()), ENOENT);
    EXPECT_EQ(queue.WatchWritable(a.in(), true), ENOENT);
    EXPECT_EQ(queue.WatchWritable(-1, true), EBADF);
}

}  // namespace
