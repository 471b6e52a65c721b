// Test seam of the synchronous request: the length of one of its waits. Only
// streaming's own code and its tests include this header.
#pragma once

#include <cstdint>

namespace Corvanth::Streaming::internal {

// 0 restores the real slice (an hour). For tests only: set it while no
// request waits.
void SetRangeWaitSliceForTesting(uint32_t milliseconds);

}  // namespace Corvanth::Streaming::internal
