/*
 * Sleeps through the core's thread call unless a replacement function is stored in one
 * process-wide atomic pointer.
 */
#include "streaming/internal/TransportPause.h"

#include <atomic>

#include "core/thread/Thread.h"

namespace Corvanth::Streaming::internal {
namespace {

constinit std::atomic<TransportPauseFunction> g_pause{nullptr};

}  // namespace

void TransportPause(uint32_t milliseconds) {
    // The local copy keeps the pointer tested and the pointer called the same.
    if (TransportPauseFunction pause = g_pause.load(std::memory_order_acquire)) {
        pause(milliseconds);
        return;
    }
    Thread::Sleep(milliseconds);
}

void SetTransportPauseForTesting(TransportPauseFunction pause) {
    g_pause.store(pause, std::memory_order_release);
}

}  // namespace Corvanth::Streaming::internal
