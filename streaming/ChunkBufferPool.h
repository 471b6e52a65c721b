// The chunk buffer pool: 128 chunk-sized buffers into which downloaded data is
// fetched before it is written to disk, allocated once so that downloads need no
// per-chunk allocation.
//
// One static pool, set up by the core start-up (`Init`) and destroyed at exit
// (`Destroy`). Its state is guarded by its own recursive mutex; any thread may
// call it between the two.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace Corvanth::Storage {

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
};

}  // namespace Corvanth::Storage
