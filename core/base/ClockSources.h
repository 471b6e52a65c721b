// Test seam of the time base: the tick source (monotonic nanoseconds) and the
// wall-clock source (core time) that the time base is captured from.
//
// For tests only. Call while no other thread uses the clocks.
#pragma once

#include <cstdint>

namespace Corvanth::Time::internal {

using TickSource = uint64_t (*)();
using WallSource = int64_t (*)();

// Replaces the sources (null restores the system's) and forgets the time
// base, so the next clock call captures a new one from the new sources.
void SetClockSourcesForTesting(TickSource ticks, WallSource wall);

// Forgets the time base without changing the sources.
void ResetTimeBaseForTesting();

}  // namespace Corvanth::Time::internal
