/*
 * Checks a pool of 128 slots that callers share through static calls, so a slot one test fails to
 * hand back counts as used in the next. A reservation returns a descriptor with the run length
 * shifted left by seven bits and the first slot in the low seven; 0 means no run. The tests put
 * the pool in a known state, take runs, compare descriptors and usage counts, and release what
 * they took.
 */
#include <gtest/gtest.h>

#include <vector>

#include "streaming/ChunkBufferPool.h"

namespace Corvanth::Storage {
namespace {

using Pool = ChunkBufferPool;

// Takes every slot, then frees the given runs: the pool then has exactly those
// free. Gives everything back at the end.
class PoolWithFreeRuns {
  public:
    explicit PoolWithFreeRuns(const std::vector<SlotDescriptor>& freeRuns) {
        // A run holds at most 127 slots, so the first call takes slots 0 to 126 and the second the
        // one left. This fills the pool only if every slot was free before.
        all_ = {Pool::AcquireBest(127), Pool::AcquireBest(127)};
        for (SlotDescriptor run : freeRuns)
            Pool::Release(run);
    }
    ~PoolWithFreeRuns() {
        for (int s = 0; s < Pool::kCapacity; ++s) {
            // Goes by the usage counts instead of all_, whose runs were partly freed in the
            // constructor; a slot held twice takes two rounds.
            while (Pool::UsageOf(s) != 0)
                Pool::Release(MakeSlotDescriptor(s, 1));
        }
    }

  private:
    std::vector<SlotDescriptor> all_;
};

TEST(ChunkBufferPool, ReservationsTakeTheBestOrTheExactRun) {
    ASSERT_TRUE(Pool::IsInitialized());
    PoolWithFreeRuns pool({MakeSlotDescriptor(0, 2), MakeSlotDescriptor(10, 4)});
    ASSERT_EQ(Pool::Statistics().inUse, 128u - 6);
    struct Case {
        bool exact;
        uint32_t count;
        SlotDescriptor expected;
    } cases[] = {
        {false, 3, (3 << 7) | 10},  // the longest run, cut to the count
        {false, 0, 0},
        {true, 4, (4 << 7) | 10},
        {true, 5, 0},
        {true, 2, (2 << 7) | 0},
        {false, 127, (4 << 7) | 10},  // the first of the longest runs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        SlotDescriptor d = c.exact ? Pool::AcquireExact(c.count) : Pool::AcquireBest(c.count);
        EXPECT_EQ(d, c.expected);
        Pool::Release(d);
    }
    EXPECT_EQ(Pool::Statistics().inUse, 128u - 6);
}

TEST(ChunkBufferPool, RunsNeverWrapAndStopAtOneHundredTwentySeven) {
    {
        PoolWithFreeRuns pool({});
        EXPECT_EQ(Pool::AcquireBest(1), 0u) << "nothing free";
    }
    SlotDescriptor longest = Pool::AcquireBest(200);
    EXPECT_EQ(longest, (127u << 7) | 0) << "128 free slots give a run of 127";
    SlotDescriptor last = Pool::AcquireBest(2);
    EXPECT_EQ(last, (1u << 7) | 127);
    Pool::Release(longest);
    Pool::Release(last);
    {
        // Free slots 126, 127 and 0: no run of 3 across the end.
        PoolWithFreeRuns pool({MakeSlotDescriptor(126, 2), MakeSlotDescriptor(0, 1)});
        EXPECT_EQ(Pool::AcquireExact(3), 0u);
        SlotDescriptor two = Pool::AcquireExact(2);
        EXPECT_EQ(two, (2u << 7) | 126);
    }
    ChunkBufferPoolStatistics st = Pool::Statistics();
    EXPECT_EQ(st.inUse, 0u);
    EXPECT_EQ(st.highWater, 128u);
    EXPECT_EQ(st.longestRun, 127u);
    EXPECT_GE(st.maxInUse, 128u);
}

TEST(ChunkBufferPool, ASlotReferencedTwiceIsFreeOnlyAfterTheSecondRelease) {
    const uint32_t c = static_cast<uint32_t>(Pool::ChunkSize());
    SlotDescriptor run = Pool::AcquireExact(3);
    ASSERT_EQ(run, (3u << 7) | 0);
    // A queued write of the second and third slot's bytes.
    SlotDescriptor write = Pool::AddReference(run, c, 2 * c - 1);
    // The bytes run from c to 3c - 2, from the start of slot 1 into slot 2, so the result is (2 <<
    // 7) | 1 = 257.
    EXPECT_EQ(write, (2u << 7) | 1);
    EXPECT_EQ(Pool::AddReference(run, 0, 0), 0u);
    EXPECT_EQ(Pool::UsageOf(1), 2);
    EXPECT_EQ(Pool::Statistics().inUse, 3u) << "a slot counts once";
    EXPECT_EQ(Pool::BufferOf(write), Pool::Buffers() + c);
    Pool::Release(run);
    EXPECT_EQ(Pool::UsageOf(0), 0);
    EXPECT_EQ(Pool::UsageOf(1), 1);
    EXPECT_EQ(Pool::Statistics().inUse, 2u);
    // Slot 0 is free again but stands alone, so the first run of three starts at slot 3.
    EXPECT_EQ(Pool::AcquireExact(3), (3u << 7) | 3) << "slots 1 and 2 are still in use";
    Pool::Release((3u << 7) | 3);
    Pool::Release(write);
    EXPECT_EQ(Pool::UsageOf(1), 0);
    EXPECT_EQ(Pool::Statistics().inUse, 0u);
    Pool::Release(0);
}

}  // namespace
}  // namespace Corvanth::Storage
