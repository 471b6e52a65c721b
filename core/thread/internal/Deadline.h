// Absolute deadlines for the thread folder's timed waits (Event.cpp, Lock.cpp).
// They are taken on CLOCK_MONOTONIC, the clock the core's millisecond tick
// counts, so a wait that reaches its deadline has seen the tick advance by at
// least its timeout.
#pragma once

#include <cstdint>
#include <ctime>

namespace Corvanth::Lock::internal {

inline constexpr long kNanosecondsPerMillisecond = 1000000;
inline constexpr long kNanosecondsPerSecond = 1000000000;

// Now plus `ms` on the monotonic clock.
inline timespec MonotonicDeadline(uint32_t ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000u);
    deadline.tv_nsec += static_cast<long>(ms % 1000u) * kNanosecondsPerMillisecond;
    if (deadline.tv_nsec >= kNanosecondsPerSecond) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= kNanosecondsPerSecond;
    }
    return deadline;
}

}  // namespace Corvanth::Lock::internal
