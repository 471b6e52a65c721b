#include <gtest/gtest.h>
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

// The reason comes back as the errno value itself.
TEST(EventQueue, RegistrationFailuresSayWhy) {
    EventQueue queue;
    Pipe a;
    EXPECT_EQ(queue.AddReadable(-1), EBADF);
    ASSERT_EQ(queue.AddReadable(a.in()), 0);
    EXPECT_EQ(queue.AddReadable(a.in()), EEXIST);
    EXPECT_EQ(queue.Remove(a.in()), 0);
    EXPECT_EQ(queue.Remove(a.in()), ENOENT);
}

}  // namespace
