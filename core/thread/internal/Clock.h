// Private monotonic clock readings of the thread folder, until the core time
// module is in place. Callable from any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace Corvanth::Lock::internal {

inline uint64_t MonotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The millisecond tick: wraps at 32 bits; compare by unsigned differences.
inline uint32_t TickMilliseconds() {
    return static_cast<uint32_t>(MonotonicNanoseconds() / 1000000u);
}

inline void SleepOneMillisecond() {
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
}

}  // namespace Corvanth::Lock::internal
