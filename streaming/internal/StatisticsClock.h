// Test seam of the statistics' millisecond tick. Only streaming's own code and
// its tests include this header.
//
// For tests only: set it while no other thread reads the statistics' clock.
#pragma once

#include <cstdint>

namespace Corvanth::Streaming::internal {

using MillisecondTickSource = uint32_t (*)();

// The tick the statistics read: the core's millisecond tick unless a test
// replaced it.
uint32_t StatisticsTick();
// Replaces the source; null restores the core's tick.
void SetStatisticsTickSourceForTesting(MillisecondTickSource source);

}  // namespace Corvanth::Streaming::internal
