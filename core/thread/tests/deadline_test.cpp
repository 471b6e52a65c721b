/*
 * Brackets each MonotonicDeadline call between two clock readings and compares all three as plain
 * nanosecond counts.
 */
#include "core/thread/internal/Deadline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

namespace Corvanth::Lock::internal {
namespace {

int64_t Nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * kNanosecondsPerSecond + t.tv_nsec;
}

int64_t MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Nanoseconds(now);
}

TEST(MonotonicDeadline, LiesTheTimeoutAheadWithTheNanosecondsCarriedIntoSeconds) {
    // Whole seconds, carries out of the nanoseconds, and the longest timeout.
    for (uint32_t ms : {0u, 1u, 999u, 1000u, 1001u, 1999u, 4294967295u}) {
        const int64_t before = MonotonicNow();
        const timespec deadline = MonotonicDeadline(ms);
        const int64_t after = MonotonicNow();
        EXPECT_GE(deadline.tv_nsec, 0) << ms;
        EXPECT_LT(deadline.tv_nsec, kNanosecondsPerSecond) << ms;
        const int64_t timeout = static_cast<int64_t>(ms) * kNanosecondsPerMillisecond;
        // The deadline's own clock reading falls between `before` and `after`. Measured from
        // `before` the distance is therefore at least the timeout, and from `after` at most; an
        // exact match cannot be asked for, as the clock moves on between the calls.
        EXPECT_GE(Nanoseconds(deadline) - before, timeout) << ms;
        EXPECT_LE(Nanoseconds(deadline) - after, timeout) << ms;
    }
}

}  // namespace
}  // namespace Corvanth::Lock::internal
