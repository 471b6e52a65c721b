/*
 * Routes the manifest code's clock and sleep through two replaceable function pointers, using the
 * core's own functions while a pointer is null.
 */
#include "streaming/internal/ManifestClock.h"

#include <atomic>

#include "core/base/Time.h"
#include "core/thread/Thread.h"

namespace Corvanth::Streaming::internal {
namespace {

// Constant initialization makes the null hold even for calls during static initialization.
constinit std::atomic<TimeOfDaySource> g_timeOfDay{nullptr};
constinit std::atomic<PauseFunction> g_pause{nullptr};

}  // namespace

int64_t ManifestTimeOfDay() {
    // One load serves both test and call, so a reset in between cannot lead to a null call.
    if (TimeOfDaySource source = g_timeOfDay.load(std::memory_order_acquire))
        return source();
    return Time::NowTimeOfDay();
}

void ManifestPause(uint32_t milliseconds) {
    if (PauseFunction pause = g_pause.load(std::memory_order_acquire)) {
        pause(milliseconds);
        return;
    }
    Thread::Sleep(milliseconds);
}

void SetTimeOfDaySourceForTesting(TimeOfDaySource source) {
    g_timeOfDay.store(source, std::memory_order_release);
}

void SetManifestPauseForTesting(PauseFunction pause) {
    g_pause.store(pause, std::memory_order_release);
}

}  // namespace Corvanth::Streaming::internal
