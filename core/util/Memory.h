// Memory: the core's allocation entry points and thin wrappers over the C
// library's byte copies and fills.
//
// Blocks from Alloc are owned by the caller and go back through Free (never
// through delete). Every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanth::Memory {

// Bit 0 of Alloc's flags: the block is zero-filled.
inline constexpr uint32_t kAllocZeroFill = 1u;

// A plain allocation (malloc). Null when there is no memory.
void* Alloc(size_t size);
// Zero-filled when bit 0 of `flags` is set, otherwise the same as Alloc(size).
void* Alloc(size_t size, uint32_t flags);
// Frees a block from Alloc; null does nothing.
void Free(void* pointer);

}  // namespace Corvanth::Memory

namespace Corvanth::Util {

// Copies `length` bytes; overlapping ranges are handled. Returns `destination`.
void* MemMove(void* destination, const void* source, size_t length);
// Fills `length` bytes with `value`. Note the order: length before value.
// Returns `buffer`.
void* MemSet(void* buffer, size_t length, int value);

}  // namespace Corvanth::Util
