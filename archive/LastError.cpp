/*
 * Keeps the process-wide error word in one atomic, accessed with relaxed ordering, so it orders no
 * other memory.
 */
#include "archive/LastError.h"

#include <atomic>

namespace Corvanth::Dunvex {

namespace {
constinit std::atomic<std::uint32_t> lastError{0};
}  // namespace

std::uint32_t SFileGetLastError() {
    return lastError.load(std::memory_order_relaxed);
}

void SFileSetLastError(std::uint32_t code) {
    lastError.store(code, std::memory_order_relaxed);
}

}  // namespace Corvanth::Dunvex
