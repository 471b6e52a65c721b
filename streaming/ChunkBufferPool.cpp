#include "streaming/ChunkBufferPool.h"

#include <cstdlib>

#include "core/thread/Lock.h"
#include "streaming/StreamingSettings.h"

namespace Corvanth::Storage {
namespace {

struct PoolState {
    int state;
    pthread_mutex_t mutex;
    uint8_t* buffers;
    uint8_t* usage;
    int capacity;
    int chunkSize;
    bool initialized;
};

constinit PoolState g_pool = {};

}  // namespace

void ChunkBufferPool::Init() {
    if (g_pool.initialized)
        return;
    Corvanth::Lock::InitMutex(&g_pool.mutex);
    g_pool.chunkSize = Corvanth::Streaming::GetStreamingChunkSize();
    g_pool.buffers = static_cast<uint8_t*>(
        std::malloc(static_cast<size_t>(kCapacity) * static_cast<size_t>(g_pool.chunkSize)));
    g_pool.usage = static_cast<uint8_t*>(std::calloc(kCapacity, 1));
    g_pool.capacity = kCapacity;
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
    Corvanth::Lock::DestroyMutex(&g_pool.mutex);
}

bool ChunkBufferPool::IsInitialized() {
    return g_pool.initialized;
}
uint8_t* ChunkBufferPool::Buffers() {
    return g_pool.buffers;
}
int ChunkBufferPool::ChunkSize() {
    return g_pool.chunkSize;
}

uint8_t ChunkBufferPool::UsageOf(int slot) {
    if (!g_pool.initialized || slot < 0 || slot >= g_pool.capacity)
        return 0;
    Corvanth::Lock::ScopedLock lock(&g_pool.mutex);
    return g_pool.usage[slot];
}

}  // namespace Corvanth::Storage
