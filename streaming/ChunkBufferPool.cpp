/*
 * Hands out runs of consecutive fixed-size buffers from one static pool and counts the uses of
 * each slot. An acquire searches the usage map and marks the run under a single hold of the pool
 * mutex; a slot whose count falls back to 0 can be found again. A release that frees a slot also
 * advances a generation counter under a separate mutex, where a fetcher that found no room can
 * sleep. Before Init, acquires answer 0 and releases do nothing.
 */
#include "streaming/ChunkBufferPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "core/thread/Lock.h"
#include "streaming/StreamingSettings.h"

namespace Corvanth::Storage {
namespace {

struct PoolState {
    int state;
    pthread_mutex_t mutex;
    uint8_t* buffers;
    uint8_t* usage;
    uint32_t capacity;
    uint32_t chunkSize;
    ChunkBufferPoolStatistics statistics;
    bool initialized;
};

constinit PoolState g_pool = {};

// The release generation and its waiters, apart from the pool mutex so that a
// waiter never holds the pool. The waiters' records are made on first use and
// never freed: a release at exit still finds them.
constinit std::atomic<uint64_t> g_releases{0};

struct ReleaseWaiters {
    std::mutex mutex;
    std::condition_variable changed;
};
ReleaseWaiters& Waiters() {
    static ReleaseWaiters* waiters = new ReleaseWaiters;
    return *waiters;
}

void NotifyRelease() {
    ReleaseWaiters& w = Waiters();
    {
        std::lock_guard lock(w.mutex);
        // Counted under the mutex because a waiter compares the count and goes to sleep under the
        // same one, so no release can slip unnoticed between those two steps.
        g_releases.fetch_add(1, std::memory_order_relaxed);
    }
    w.changed.notify_all();
}

// Marks a run found free as reserved once, and counts it.
SlotDescriptor Reserve(SlotDescriptor run) {
    uint32_t first = SlotFirst(run);
    uint32_t count = SlotCount(run);
    if (count == 0)
        return 0;
    // The caller holds the pool mutex from its search to this point, so the slots are still at 0
    // and the 1 is the acquirer's own use.
    for (uint32_t s = first; s < first + count; ++s)
        g_pool.usage[s] = 1;
    ChunkBufferPoolStatistics& st = g_pool.statistics;
    st.highWater = std::max(st.highWater, first + count);
    st.longestRun = std::max(st.longestRun, count);
    st.totalReserved += count;
    st.inUse += count;
    st.maxInUse = std::max(st.maxInUse, st.inUse);
    return run;
}

// Stops at the end of the first free run or at maxCount slots. With slots 0 to 2 used, 3 to 6
// free, 7 used and maxCount 8, length ends at 4 and the answer is (4 << 7) | 3 = 515. With no free
// slot both numbers stay 0, which is the empty descriptor.
SlotDescriptor FindFreeRunLocked(uint32_t maxCount, uint32_t from) {
    uint32_t start = 0;
    uint32_t length = 0;
    for (uint32_t s = from; s < g_pool.capacity; ++s) {
        if (g_pool.usage[s] != 0) {
            if (length)
                break;
            continue;
        }
        if (length == 0)
            start = s;
        if (++length == maxCount)
            break;
    }
    // The count has 7 bits: a length of 128 would land in bit 14 and read back as 0, so it is cut
    // to 127.
    return (std::min(g_pool.capacity - 1, length) << 7) | start;
}

}  // namespace

void ChunkBufferPool::Init() {
    if (g_pool.initialized)
        return;
    Corvanth::Lock::InitMutex(&g_pool.mutex);
    g_pool.chunkSize = Corvanth::Streaming::GetStreamingChunkSize();
    g_pool.buffers = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(kCapacity) * g_pool.chunkSize));
    g_pool.usage = static_cast<uint8_t*>(std::calloc(kCapacity, 1));
    g_pool.capacity = kCapacity;
    g_pool.statistics = {};
    g_pool.initialized = true;
}

void ChunkBufferPool::Destroy() {
    if (!g_pool.initialized)
        return;
    {
        Corvanth::Lock::ScopedLock lock(&g_pool.mutex);
        std::free(g_pool.usage);
        std::free(g_pool.buffers);
        g_pool.usage = nullptr;
        g_pool.buffers = nullptr;
        g_pool.initialized = false;
    }
    // Done after the scope above has unlocked it, since destroying a mutex that is still held is
    // undefined.
    Corvanth::Lock::DestroyMutex(&g_pool.mutex);
}

bool ChunkBufferPool::IsInitialized() {
    return g_pool.initialized;
}
uint8_t* ChunkBufferPool::Buffers() {
    return g_pool.buffers;
}
int ChunkBufferPool::ChunkSize() {
    return static_cast<int>(g_pool.chunkSize);
}

uint8_t ChunkBufferPool::UsageOf(int slot) {
    if (!g_pool.initialized || slot < 0 || slot >= static_cast<int>(g_pool.capacity))
        return 0;
    Corvanth::Lock::ScopedLock lock(&g_pool.mutex);
    return g_pool.usage[slot];
}

ChunkBufferPoolStatistics ChunkBufferPool::Statistics() {
    if (!g_pool.initialized)
        return {};
    Corvanth::Lock::ScopedLock lock(&g_pool.mutex);
    return g_pool.statistics;
}

SlotDescriptor ChunkBufferPool::FindFreeRun(uint32_t maxCount, uint32_t from) {
    if (!g_pool.initialized)
        return 0;
    Corvanth::Lock::ScopedLock lock(&g_pool.mutex);
    return FindFreeRunLocked(maxCount, from);
}

SlotDescriptor ChunkBufferPool::AcquireBest(uint32_t maxCount) {
    if (!g_pool.initialized || maxCount == 0)
        return 0;
    Corvanth::Lock::ScopedLock lock(&g_pool.mutex);
    uint32_t from = 0;
    SlotDescriptor best = 0;
    // Goes on only while the slots left could beat the best run. With a best of 5 and `from` at
    // 123, the 5 slots left can at most tie, and a tie keeps the earlier run.
    while (from + SlotCount(best) < g_pool.capacity) {
        SlotDescriptor run = FindFreeRunLocked(maxCount, from);
        if (SlotCount(run) == 0)
            break;
        // Unless the search is about to end, the slot right after the run is a used one, so it can
        // be skipped.
        from = SlotFirst(run) + SlotCount(run) + 1;
        if (SlotCount(run) > SlotCount(best))
            best = run;
        if (SlotCount(run) == maxCount)
            break;
    }
    return Reserve(best);
}

SlotDescriptor ChunkBufferPool::AcquireExact(uint32_t count) {
    if (!g_pool.initialized || count == 0)
        return 0;
    Corvanth::Lock::ScopedLock lock(&g_pool.mutex);
    uint32_t from = 0;
    SlotDescriptor last = 0;
    while (count + from < g_pool.capacity) {
        // Asking for at most `count` slots cuts a longer free stretch down to its first `count`,
        // so a match need not be a gap of that very size.
        SlotDescriptor run = FindFreeRunLocked(count, from);
        if (SlotCount(run) == 0)
            break;
        last = run;
        from = SlotFirst(run) + SlotCount(run) + 1;
        if (SlotCount(run) == count)
            break;
    }
    if (SlotCount(last) != count)
        return 0;
    return Reserve(last);
}

SlotDescriptor ChunkBufferPool::AddReference(SlotDescriptor descriptor, uint32_t byteOffset,
                                             uint32_t length) {
    if (!g_pool.initialized)
        return 0;
    // Rounds the length up to whole slots: with chunks of 1000 bytes, length 2500 gives 3. The
    // 64-bit sum keeps a length near the 32-bit limit from wrapping to a small count.
    uint32_t n =
        static_cast<uint32_t>((static_cast<uint64_t>(length) + g_pool.chunkSize - 1) / g_pool.chunkSize);
    if (n == 0)
        return 0;
    uint32_t first = (SlotFirst(descriptor) + byteOffset / g_pool.chunkSize) % g_pool.capacity;
    Corvanth::Lock::ScopedLock lock(&g_pool.mutex);
    for (uint32_t k = 0; k < n; ++k) {
        // Callers stay inside the pool; the mask only keeps a stray one in bounds.
        uint8_t& use = g_pool.usage[(first + k) % g_pool.capacity];
        if (use++ == 0) {
            g_pool.statistics.inUse += 1;
            g_pool.statistics.maxInUse = std::max(g_pool.statistics.maxInUse, g_pool.statistics.inUse);
        }
    }
    return ((n % g_pool.capacity) << 7) | first;
}

SlotDescriptor ChunkBufferPool::AddSlotReference(SlotDescriptor descriptor, uint32_t byteOffset) {
    return AddReference(descriptor, byteOffset, 1);
}

void ChunkBufferPool::Release(SlotDescriptor descriptor) {
    uint32_t count = SlotCount(descriptor);
    if (!g_pool.initialized || count == 0)
        return;
    bool freed = false;
    {
        Corvanth::Lock::ScopedLock lock(&g_pool.mutex);
        uint32_t first = SlotFirst(descriptor);
        for (uint32_t s = first; s < first + count && s < g_pool.capacity; ++s) {
            // A slot already at 0 is passed over; decrementing it would wrap to 255 and make it
            // look reserved.
            if (g_pool.usage[s] == 0)
                continue;
            if (--g_pool.usage[s] == 0) {
                g_pool.statistics.inUse -= 1;
                freed = true;
            }
        }
    }
    if (freed)
        NotifyRelease();
}

uint64_t ChunkBufferPool::ReleaseGeneration() {
    return g_releases.load(std::memory_order_relaxed);
}

// Read ReleaseGeneration before trying to acquire and pass it as `seen`: a release between the
// failed attempt and this call then shows as a changed count, and the call returns without
// sleeping.
bool ChunkBufferPool::WaitForRelease(uint64_t seen, uint32_t timeoutMs) {
    ReleaseWaiters& w = Waiters();
    std::unique_lock lock(w.mutex);
    // One wait: a wake without a release (WakeReleaseWaiters) ends it too,
    // and the caller looks at its flags again.
    if (g_releases.load(std::memory_order_relaxed) == seen)
        w.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs));
    return g_releases.load(std::memory_order_relaxed) != seen;
}

void ChunkBufferPool::WakeReleaseWaiters() {
    // Passing through the mutex lets a waiter that has already compared the count enter its wait
    // first, so the notify reaches it.
    ReleaseWaiters& w = Waiters();
    { std::lock_guard lock(w.mutex); }
    w.changed.notify_all();
}

uint8_t* ChunkBufferPool::BufferOf(SlotDescriptor descriptor) {
    if (!g_pool.buffers)
        return nullptr;
    // Descriptor 0 gives the start of slot 0, not null, so check for a failed acquire before
    // calling.
    return g_pool.buffers + static_cast<size_t>(SlotFirst(descriptor)) * g_pool.chunkSize;
}

uint32_t GetChunkSizeValue() {
    return Corvanth::Streaming::GetStreamingChunkSize();
}

void SetChunkSizeValue(uint32_t size) {
    Corvanth::Streaming::SetStreamingChunkSize(size);
}

}  // namespace Corvanth::Storage
