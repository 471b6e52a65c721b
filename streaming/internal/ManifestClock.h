// Test seams of the manifest code: the time of day of the server choice and the
// pause between manifest download attempts. Only streaming's own code and its
// tests include this header.
//
// For tests only: set them while no other thread uses the manifest code.
#pragma once

#include <cstdint>

namespace Corvanth::Streaming::internal {

using TimeOfDaySource = int64_t (*)();
using PauseFunction = void (*)(uint32_t milliseconds);

// The current UTC time of day on 2000-01-01, unless a test replaced the source.
int64_t ManifestTimeOfDay();
// Sleeps, unless a test replaced the pause.
void ManifestPause(uint32_t milliseconds);

// Null restores the real clock and sleep.
void SetTimeOfDaySourceForTesting(TimeOfDaySource source);
void SetManifestPauseForTesting(PauseFunction pause);

}  // namespace Corvanth::Streaming::internal
