#include <gtest/gtest.h>

#include <boost/function.hpp>
#include <string>

#include "core/thread/BlockingQueue.h"
#include "core/thread/RefCounted.h"
#include "core/thread/ThreadSafeQueue.h"

namespace Corvanth::Util {
namespace {

TEST(ThreadSafeQueue, FirstInFirstOutAndEmptyTakesLeaveTheOutputAlone) {
    ThreadSafeQueue<std::string> q;
    std::string out = "untouched";
    EXPECT_FALSE(q.TryPop(out));
    EXPECT_FALSE(q.RemoveFront());
    EXPECT_EQ(out, "untouched");

    for (const char* s : {"a", "b", "c"})
        q.Push(s);
    EXPECT_EQ(*q.Front(), "a");
    EXPECT_EQ(*q.Front(), "a");  // Front leaves it in place
    EXPECT_TRUE(q.RemoveFront());
    EXPECT_TRUE(q.TryPop(out));
    EXPECT_EQ(out, "b");
    EXPECT_TRUE(q.TryPop(out));
    EXPECT_EQ(out, "c");
    EXPECT_FALSE(q.TryPop(out));
    EXPECT_EQ(out, "c");
}

// Counts copies of a callable's bound state; large enough to live outside the function object.
struct CopyCounter {
    int* copies;
    int* calls;
    char boundArguments[128] = {};
    explicit CopyCounter(int* c, int* k) : copies(c), calls(k) {}
    CopyCounter(const CopyCounter& o) : copies(o.copies), calls(o.calls) { ++*copies; }
    void operator()() const { ++*calls; }
};

TEST(ThreadSafeQueue, TakingAFunctionMovesItWithoutCopyingItsBoundState) {
    ThreadSafeQueue<boost::function<void()>> q;
    int copies = 0, calls = 0;
    {
        boost::function<void()> f = CopyCounter(&copies, &calls);
        q.Push(f);
    }
    const int afterPush = copies;
    boost::function<void()> out;
    ASSERT_TRUE(q.TryPop(out));
    EXPECT_EQ(copies, afterPush);
    out();
    EXPECT_EQ(calls, 1);
}

TEST(ThreadSafeQueue, CallerHoldingTheMutexCanSwapTheWholeQueueOut) {
    ThreadSafeQueue<int> q;
    for (int i = 0; i < 3; ++i)
        q.Push(i);
    std::deque<int> taken;
    {
        Lock::ScopedLock lock(q.GetMutex());
        q.Push(3);  // recursive: the queue's own operations work under the caller's lock
        taken.swap(q.Items());
    }
    EXPECT_EQ(taken, (std::deque<int>{0, 1, 2, 3}));
    int out = -1;
    EXPECT_FALSE(q.TryPop(out));
}

class Counted : public Lock::RefCounted {
  public:
    explicit Counted(int* deletions) : deletions_(deletions) {}
    ~Counted() override { ++*deletions_; }

  private:
    int* deletions_;
};

// A minimal holder: a copy adds a reference, destruction releases it.
class Holder {
  public:
    explicit Holder(Counted* c = nullptr) : c_(c) {
        if (c_)
            c_->AddRef();
    }
    Holder(const Holder& o) : Holder(o.c_) {}
    Holder(Holder&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
    Holder& operator=(Holder o) {
        std::swap(c_, o.c_);
        return *this;
    }
    ~Holder() {
        if (c_)
            c_->Release();
    }

  private:
    Counted* c_;
};

TEST(ThreadSafeQueue, DestroyingAQueueReleasesEveryQueuedReference) {
    int deletions = 0;
    for (bool blocking : {false, true}) {
        deletions = 0;
        std::unique_ptr<ThreadSafeQueue<Holder>> q(blocking ? new BlockingQueue<Holder>
                                                            : new ThreadSafeQueue<Holder>);
        Holder taken;
        for (int i = 0; i < 4; ++i)
            q->Push(Holder(new Counted(&deletions)));  // the queue holds the only reference
        ASSERT_TRUE(q->TryPop(taken));                 // passes to the taker
        ASSERT_TRUE(q->RemoveFront());                 // released
        EXPECT_EQ(deletions, 1);
        q.reset();
        EXPECT_EQ(deletions, 3);
        taken = Holder();
        EXPECT_EQ(deletions, 4);
    }
}

TEST(BlockingQueue, ThreePushesThenThreePopsWithoutWaitingAndAStaleSignalGivesFalse) {
    BlockingQueue<int> q;
    for (int i = 1; i <= 3; ++i)
        q.Push(i);
    int out = 0;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(q.Pop(out));
        EXPECT_EQ(out, i);
    }
    // The first push's signal was never consumed: this Pop wakes at once, finds nothing.
    out = -1;
    EXPECT_FALSE(q.Pop(out));
    EXPECT_EQ(out, -1);
}

TEST(BlockingQueue, WakeEndsTheNextWaitWithNothingTakenAndLeavesNoSecondSignal) {
    BlockingQueue<int> q;
    q.Wake();
    q.Wake();  // the event holds one signal, not two
    int out = -1;
    EXPECT_FALSE(q.Pop(out));
    EXPECT_EQ(out, -1);
    q.Push(7);  // signals again: the woken-up state did not swallow the push
    EXPECT_TRUE(q.Pop(out));
    EXPECT_EQ(out, 7);
}

}  // namespace
}  // namespace Corvanth::Util
