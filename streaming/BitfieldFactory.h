// Chunk bitfields of partial files and the factories that make them.
//
// A ChunkBitfield records which chunks of a partial file are on disk: chunk i
// is bit (i mod 8) of byte (i div 8), least significant first, 1 = local. Its
// bytes belong to its owner and go back through `release`; the record itself
// is freed by the factory's Free.
//
// One factory is installed at a time. From process start it is the static
// process-local factory (built by the core start-up, never destroyed), which
// keeps bitfields in ordinary memory. The shared factory places them in named
// shared memory, so that every process of the user that opens the same file
// sees one bitfield; nothing in the program installs it. Factories have no
// state; any thread may call them. The installed-factory pointer is written
// only by the selection functions, which must not race with users.
//
// Bit updates go through SetChunkBit / ClearChunkBit / TestChunkBit: relaxed
// atomic byte operations, so that readers on other threads (and other
// processes, for shared bitfields) never lose or tear a bit set meanwhile.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace Corvanth::Memory {
class SharedMemorySegment;
}

namespace Corvanth::Storage {

struct ChunkBitfield {
    uint8_t* bits;
    uint32_t bitCount;
    uint32_t byteCount;
    void* owner;
    void (*release)(void* owner);
};

inline bool TestChunkBit(const ChunkBitfield* bitfield, uint32_t i) {
    uint8_t byte = std::atomic_ref<uint8_t>(bitfield->bits[i >> 3]).load(std::memory_order_relaxed);
    return (byte >> (i & 7)) & 1;
}
inline void SetChunkBit(ChunkBitfield* bitfield, uint32_t i) {
    std::atomic_ref<uint8_t>(bitfield->bits[i >> 3])
        .fetch_or(static_cast<uint8_t>(1u << (i & 7)), std::memory_order_relaxed);
}
inline void ClearChunkBit(ChunkBitfield* bitfield, uint32_t i) {
    std::atomic_ref<uint8_t>(bitfield->bits[i >> 3])
        .fetch_and(static_cast<uint8_t>(~(1u << (i & 7))), std::memory_order_relaxed);
}
inline uint8_t LoadChunkByte(const ChunkBitfield* bitfield, uint32_t byte) {
    return std::atomic_ref<uint8_t>(bitfield->bits[byte]).load(std::memory_order_relaxed);
}
inline void StoreChunkByte(ChunkBitfield* bitfield, uint32_t byte, uint8_t value) {
    std::atomic_ref<uint8_t>(bitfield->bits[byte]).store(value, std::memory_order_relaxed);
}

class IBitfieldFactory {
  public:
    virtual ~IBitfieldFactory() = default;
    // Hands `local` over to the factory: the result replaces it (null when the
    // bitfield could not be shared; `local` is gone then).
    virtual ChunkBitfield* Share(const char* path, uint64_t bitCount, ChunkBitfield* local) = 0;
    // A zeroed bitfield of `bitCount` bits.
    virtual ChunkBitfield* Create(uint64_t bitCount) = 0;
    // Null does nothing.
    virtual void Free(ChunkBitfield* bitfield) = 0;
};

}  // namespace Corvanth::Storage

// Keeps every bitfield in the process's own memory; Share answers `local` itself.
class LocalBitfieldFactory final : public Corvanth::Storage::IBitfieldFactory {
  public:
    Corvanth::Storage::ChunkBitfield* Share(const char* path, uint64_t bitCount,
                                            Corvanth::Storage::ChunkBitfield* local) override;
    Corvanth::Storage::ChunkBitfield* Create(uint64_t bitCount) override;
    void Free(Corvanth::Storage::ChunkBitfield* bitfield) override;
};

namespace Corvanth::Storage {

// Places bitfields in a shared-memory segment named after the file's canonical
// path and byte count, with a table of the attached processes.
class SharedLocalityFactory final : public IBitfieldFactory {
  public:
    ChunkBitfield* Share(const char* path, uint64_t bitCount, ChunkBitfield* local) override;
    ChunkBitfield* Create(uint64_t bitCount) override;
    void Free(ChunkBitfield* bitfield) override;
};

// Header words of a shared bitfield's segment.
inline constexpr int kSharedLockWord = 0;
inline constexpr int kSharedAttachCount = 1;
inline constexpr int kSharedFirstPidSlot = 2;
inline constexpr int kSharedPidSlots = 64;

// Answers of AttachSharedBitfield.
inline constexpr int kAttachFailed = 0;
inline constexpr int kAttachFirstUser = 1;  // the caller fills the data
inline constexpr int kAttachInUse = 2;      // the caller keeps the data

// Builds the static process-local factory and installs it (idempotent).
void InitLocalBitfieldFactory();
// The installed factory (null before start-up or after ClearBitfieldFactory).
IBitfieldFactory* GetBitfieldFactory();
// The static process-local factory (null before start-up).
IBitfieldFactory* GetLocalBitfieldFactory();
// Installs `factory` (owned from now on unless it is the static one); the
// previous factory is deleted unless it is the static one.
void SetBitfieldFactory(IBitfieldFactory* factory);
// Deletes the current factory unless it is the static one and installs none.
void ClearBitfieldFactory();
IBitfieldFactory* NewSharedLocalityFactory();
// 1 does nothing; anything else raises the open-file limit and installs a new
// shared factory.
void SelectBitfieldFactory(int argument);
// The soft open-file limit becomes the hard limit, at most 10240.
bool RaiseOpenFileLimit();

// Attaches the shared bitfield of `path` (canonical) and `byteCount` bytes;
// answers kAttachFailed, kAttachFirstUser or kAttachInUse, and the segment.
int AttachSharedBitfield(const char* path, uint32_t byteCount, Memory::SharedMemorySegment** segment);
// The release function of a shared bitfield: the last user unlinks the name.
void DetachSharedBitfield(void* segment);
void* SegmentData(Memory::SharedMemorySegment* segment);

}  // namespace Corvanth::Storage
