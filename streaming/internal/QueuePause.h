// Test seams of the request queue: the pause before a refused request is
// offered again, and a count of the offers made to the storage side. Only
// streaming's own code and its tests include this header.
//
// For tests only: set the pause while no queue works.
#pragma once

#include <cstdint>

namespace Corvanth::Streaming::internal {

// Receives the back-off in milliseconds; answers at once in tests.
using QueuePauseFunction = void (*)(uint32_t milliseconds);
// Null restores the real pause (a wait on the worker's event, cut short by a stop).
void SetQueuePauseForTesting(QueuePauseFunction pause);
QueuePauseFunction GetQueuePauseForTesting();

// The back-off before the next offer of a request refused `refusals` times in
// a row: 10 ms doubling, at most 1 s.
uint32_t QueueBackoffMs(int32_t refusals);

// Offers made to the storage side (ProcessRequest calls) since the process started.
uint64_t QueueOfferCount();
void CountQueueOffer();

}  // namespace Corvanth::Streaming::internal
