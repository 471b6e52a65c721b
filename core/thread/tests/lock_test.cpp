/*
 * Checks the locking primitives on a single thread, so a wrong result points at the counting
 * itself and not at a race. Atomic changes, nested locks and references are stepped up and down,
 * with the return values compared along the way. The static once record and lazy mutex need no
 * constructor at run time, which leaves the set-up to their first use.
 */
#include "core/thread/Lock.h"

#include <gtest/gtest.h>

#include "core/thread/RefCounted.h"

namespace Corvanth::Lock {
namespace {

// Once done it stays done, so a second test sharing this record would not see its function run.
constinit OnceRecord gOnce;
constinit LazyMutex gLazy;

TEST(Atomics, ReturnTheValueAfterTheChange) {
    int32_t counter = 5;
    EXPECT_EQ(AtomicIncrement(&counter), 6);
    EXPECT_EQ(AtomicIncrement(&counter), 7);
    EXPECT_EQ(AtomicDecrement(&counter), 6);
    int32_t zero = 0;
    EXPECT_EQ(AtomicDecrement(&zero), -1);
}

TEST(CallOnce, RepeatedCallsRunTheFunctionOnceWithItsArgument) {
    int runs = 0;
    auto bump = [](void* p) { ++*static_cast<int*>(p); };
    for (int i = 0; i < 3; ++i)
        CallOnce(&gOnce, bump, &runs);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(gOnce.done.load());
}

TEST(LazyMutex, StaticRecordBecomesAUsableRecursiveMutexOnFirstUse) {
    pthread_mutex_t* m = GetLazyMutex(&gLazy);
    EXPECT_EQ(GetLazyMutex(&gLazy), m);
    EXPECT_EQ(m, &gLazy.mutex);
    ASSERT_EQ(LockMutex(m), 0);
    ASSERT_EQ(LockMutex(m), 0);  // recursive: a second lock by the holder does not block
    EXPECT_EQ(UnlockMutex(m), 0);
    EXPECT_EQ(UnlockMutex(m), 0);
    EXPECT_NE(UnlockMutex(m), 0);  // no longer held
}

TEST(RMutex, TryLockByTheHolderSucceedsAndCountsAsALock) {
    RMutex m;
    EXPECT_EQ(TryLockMutex(m.Native()), m.Native());
    EXPECT_EQ(TryLockMutex(0, m.Native()), m.Native());
    EXPECT_EQ(TryLockMutex(10, m.Native()), m.Native());
    // The three tries above, untimed, with 0 and with 10, each took one level, so three unlocks
    // return 0 and the fourth is refused.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(UnlockMutex(m.Native()), 0);
    EXPECT_NE(UnlockMutex(m.Native()), 0);
}

class Counted : public RefCounted {
  public:
    explicit Counted(int* deletions) : deletions_(deletions) {}
    ~Counted() override { ++*deletions_; }

  private:
    int* deletions_;
};

TEST(RefCounted, LastReleaseDeletesAndEarlierReleasesDoNot) {
    int deletions = 0;
    auto* object = new Counted(&deletions);  // starts at 0: the holder adds the first reference
    EXPECT_EQ(object->AddRef(), 1);
    EXPECT_EQ(object->AddRef(), 2);
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(deletions, 1);
}

}  // namespace
}  // namespace Corvanth::Lock
