// Chunk bitfields of partial files and the factory that makes them.
//
// One factory is installed at a time; from process start it is the static
// process-local factory, which keeps bitfields in ordinary memory. The static
// factory is built by the core start-up and never destroyed. Factories have no
// state; any thread may call them.
#pragma once

#include <cstdint>

namespace Corvanth::Storage {

struct ChunkBitfield {
    uint8_t* bits;
    uint32_t bitCount;
    uint32_t byteCount;
    void* owner;
    void (*release)(void* owner);
};

class IBitfieldFactory {
  public:
    virtual ~IBitfieldFactory() = default;
    virtual ChunkBitfield* Share(const char* path, uint64_t bitCount, ChunkBitfield* local) = 0;
    virtual ChunkBitfield* Create(uint64_t bitCount) = 0;
    virtual void Free(ChunkBitfield* bitfield) = 0;
};

}  // namespace Corvanth::Storage

// Keeps every bitfield in the process's own memory.
class LocalBitfieldFactory final : public Corvanth::Storage::IBitfieldFactory {
  public:
    Corvanth::Storage::ChunkBitfield* Share(const char* path, uint64_t bitCount,
                                            Corvanth::Storage::ChunkBitfield* local) override;
    Corvanth::Storage::ChunkBitfield* Create(uint64_t bitCount) override;
    void Free(Corvanth::Storage::ChunkBitfield* bitfield) override;
};

namespace Corvanth::Storage {

// Builds the static process-local factory and installs it (idempotent).
void InitLocalBitfieldFactory();
// The installed factory (null before start-up).
IBitfieldFactory* GetBitfieldFactory();

}  // namespace Corvanth::Storage
