// The compression code's per-thread work area: zlib and the LZMA coder draw
// their working memory from it instead of the heap.
//
// Each thread has its own arena, made on its first use and freed when the
// thread ends (or by DropThreadArena); threads never share one. Its contents
// never outlive one codec call: every zlib or LZMA call starts with
// ArenaReset. A request that does not fit goes to malloc; ArenaFree hands such
// blocks back to free and ignores blocks inside the arena. Call everything
// from the thread that owns the arena.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_SComp {

inline constexpr std::uint32_t kArenaBytes = 300000;

struct CompressionArena {
    // Blocks are handed out at multiples of the strictest fundamental
    // alignment, so the codecs may keep pointers and 64-bit words in them.
    alignas(std::max_align_t) std::uint8_t space[kArenaBytes];
    std::uint32_t fill;  // offset of the next free byte
};

// The calling thread's arena, made on first use; null when it cannot be made
// (then the allocations below go to the heap).
CompressionArena* GetThreadArena();
// Frees the calling thread's arena, if the thread has one.
void DropThreadArena();

void ArenaReset(CompressionArena* arena);
// count x size bytes, rounded up to the arena's alignment; from the arena when
// they fit in the space left, else from malloc. Null on overflow or when the
// heap has no memory. A null arena always uses the heap.
void* ArenaAllocate(CompressionArena* arena, std::size_t count, std::size_t size);
// Ignores null and blocks inside the arena; frees the others.
void ArenaFree(CompressionArena* arena, void* block);

}  // namespace System_SComp
