// The chunk buffer pool: 128 chunk-sized buffers into which downloaded data is
// fetched before it is written to disk, allocated once so that downloads need no
// per-chunk allocation. A reservation of consecutive slots travels as a
// SlotDescriptor: (count << 7) | first, 0 for none; a count is at most 127.
//
// A reservation is shared by counting uses: the acquire gives each slot one
// use, AddReference adds one for every further holder (a queued write), and
// each holder releases its descriptor when done; a slot is free again when its
// count falls to 0.
//
// One static pool, set up by the core start-up (`Init`) and destroyed at exit
// (`Destroy`). Its slot size is the chunk size in force at Init and never
// changes. Its state is guarded by its own recursive mutex, which may be taken
// inside the storage mutex or alone (never the reverse); any thread may call it
// between Init and Destroy.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace Corvanth::Storage {

using SlotDescriptor = uint32_t;

inline constexpr SlotDescriptor MakeSlotDescriptor(uint32_t first, uint32_t count) {
    return ((count & 0x7F) << 7) | (first & 0x7F);
}
inline constexpr uint32_t SlotFirst(SlotDescriptor d) {
    return d & 0x7F;
}
inline constexpr uint32_t SlotCount(SlotDescriptor d) {
    return (d >> 7) & 0x7F;
}

struct ChunkBufferPoolStatistics {
    uint32_t highWater;      // largest first slot + count ever reserved
    uint32_t longestRun;     // largest count ever reserved
    uint64_t totalReserved;  // slots reserved so far
    uint32_t inUse;          // slots with a use
    uint32_t maxInUse;       // largest inUse seen
};

class ChunkBufferPool {
  public:
    static constexpr int kCapacity = 128;

    // Allocates the buffers with the chunk size in force now; idempotent.
    static void Init();
    // Frees the buffers and usage map and destroys the mutex.
    static void Destroy();

    static bool IsInitialized();
    static uint8_t* Buffers();
    static int ChunkSize();
    // Use count of one slot (0 = free).
    static uint8_t UsageOf(int slot);
    static ChunkBufferPoolStatistics Statistics();

    // The longest free run up to `maxCount` slots (the first of equally long
    // runs); 0 when nothing is free or maxCount is 0.
    static SlotDescriptor AcquireBest(uint32_t maxCount);
    // The first free run of exactly `count` slots; 0 when there is none.
    static SlotDescriptor AcquireExact(uint32_t count);
    // One more use of the slots that hold `length` bytes from `byteOffset` of
    // the reservation; answers their descriptor (0 for length 0).
    static SlotDescriptor AddReference(SlotDescriptor descriptor, uint32_t byteOffset, uint32_t length);
    static SlotDescriptor AddSlotReference(SlotDescriptor descriptor, uint32_t byteOffset);
    // Drops one use of every slot of the descriptor.
    static void Release(SlotDescriptor descriptor);
    static uint8_t* BufferOf(SlotDescriptor descriptor);
    // The first free run from slot `from` on, at most `maxCount` long; never
    // wraps past the last slot.
    static SlotDescriptor FindFreeRun(uint32_t maxCount, uint32_t from);

    // Counts the releases that freed a slot, so that a fetcher that found the
    // pool full can wait for room instead of asking again and again.
    static uint64_t ReleaseGeneration();
    // Waits until the generation differs from `seen`, at most `timeoutMs`
    // (monotonic clock); answers whether it does.
    static bool WaitForRelease(uint64_t seen, uint32_t timeoutMs);
    // Wakes every waiter of WaitForRelease without a release (a stop).
    static void WakeReleaseWaiters();
};

// The streaming chunk size (the same value as GetStreamingChunkSize).
uint32_t GetChunkSizeValue();
void SetChunkSizeValue(uint32_t size);

}  // namespace Corvanth::Storage
