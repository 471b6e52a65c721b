// Test seam of the transport: the pause after a part's download failed or did
// not start. Only streaming's own code and its tests include this header.
//
// For tests only: set it while no fetch runs.
#pragma once

#include <cstdint>

namespace Corvanth::Streaming::internal {

using TransportPauseFunction = void (*)(uint32_t milliseconds);

// Sleeps, unless a test replaced the pause.
void TransportPause(uint32_t milliseconds);
// Null restores the real sleep.
void SetTransportPauseForTesting(TransportPauseFunction pause);

}  // namespace Corvanth::Streaming::internal
