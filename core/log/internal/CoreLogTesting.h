// Test seam of the core's dated log: a fresh start inside one process, so that
// each test finds the log as on its first use.
//
// For tests only. Call while no other thread uses the log.
#pragma once

namespace Corvanth::Log::internal {

// Shuts the log down if it ran and starts it again: a new start time (read from
// the time base now), empty tables, every slot unused, a new flush thread.
void RestartForTesting();

}  // namespace Corvanth::Log::internal
