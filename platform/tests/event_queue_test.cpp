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
    ASSERT_TRUE(queue.IsValid());
    Pipe a, b, unregistered;
    ASSERT_TRUE(queue.AddReadable(a.in()));
    ASSERT_TRUE(queue.AddReadable(b.in()));
    int fd = -1;
    EXPECT_EQ(queue.WaitOne(0, &fd), 0);  // nothing readable yet
    unregistered.Put();
    EXPECT_EQ(queue.WaitOne(5, &fd), 0);
    b.Put();
    ASSERT_EQ(queue.WaitOne(1000, &fd), 1);
    EXPECT_EQ(fd, b.in());
    // Level-triggered: unread data keeps the descriptor ready.
    ASSERT_EQ(queue.WaitOne(0, &fd), 1);
    EXPECT_EQ(fd, b.in());
    ASSERT_TRUE(queue.Remove(b.in()));
    EXPECT_EQ(queue.WaitOne(0, &fd), 0);
}

TEST(EventQueue, RegistrationFailuresSayWhy) {
    EventQueue queue;
    Pipe a;
    EXPECT_FALSE(queue.AddReadable(-1));
    EXPECT_EQ(errno, EBADF);
    ASSERT_TRUE(queue.AddReadable(a.in()));
    EXPECT_FALSE(queue.AddReadable(a.in()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(queue.Remove(a.in()));
    EXPECT_FALSE(queue.Remove(a.in()));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
