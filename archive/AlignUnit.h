// The two layers that loose files opened for verified writing get: the
// align-unit layer turns reads and writes at any offset into reads and writes
// of whole 1 MiB units through a cache of four unit buffers (the most recent
// first), sending runs of whole units straight through; the chunk-verify layer
// below it reads back every chunk written and compares its Adler-32 with that
// of the bytes written, so that a write the disk did not keep fails.
//
// Both keep their state in the record they run on, from Open to Close; unit
// memory exists from the first unit lookup until Close or Discard. One caller
// at a time per record (the mutex layer serializes more).
#pragma once

#include <cstdint>
#include <vector>

#include "archive/IOStack.h"

namespace Corvanth::Dunvex {

struct AlignUnitSlot {
    std::uint64_t unit = ~std::uint64_t{0};  // all ones = empty
    bool dirty = false;
    std::uint8_t* buffer = nullptr;
};

struct AlignUnitState {
    std::uint64_t baseOffset = 0;
    std::uint64_t logicalSize = 0;
    std::uint64_t storedSize = 0;
    std::uint32_t unitSize = 0x100000;
    bool wholeUnitTransfer = true;
    bool tailDirect = true;
    std::uint32_t alignment = 0x10000;
    bool noFlushBeforeDirectWrite = true;
    AlignUnitSlot slots[4];
    void* memory = nullptr;
};

struct ChunkVerifyState {
    // Per 32 chunks: a mask word (bit 31 - i % 32 for chunk i: written, not yet
    // confirmed by the read-back) and 32 Adler-32 values.
    std::vector<std::uint32_t> records;
    std::uint64_t dataStart = 0;
    std::uint32_t chunkSize = 0x100000;
    std::uint64_t end = 0;
};

const System_Dunvex::IOLayer* AlignUnitLayerTemplate();
const System_Dunvex::IOLayer* ChunkVerifyLayerTemplate();

// Chunk records of a chunk-verify state: the next written but unconfirmed
// chunk at or after `from` (-1 when none), a chunk's stored Adler-32, and
// clearing a chunk's bit.
std::int64_t NextUnconfirmedChunk(const ChunkVerifyState* state, std::uint32_t from);
std::uint32_t StoredChunkAdler(const ChunkVerifyState* state, std::uint32_t chunk);
void ClearChunkBit(ChunkVerifyState* state, std::uint32_t chunk);

}  // namespace Corvanth::Dunvex
