/*
 * Serves each thread's codec memory by moving a fill offset through one fixed block kept in a
 * thread-local slot. Single blocks are not reclaimed; ArenaReset takes back the whole space at
 * once, so pointers from before a reset must no longer be used.
 */
#include "archive/CompressionArena.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/thread/ThreadLocalStorage.h"

namespace System_SComp {
namespace {

constinit Corvanth::ThreadLocalStorage::Slot g_arenaSlot;

constexpr std::size_t kGranule = alignof(std::max_align_t);

void* MakeArena(void*) {
    auto* arena = static_cast<CompressionArena*>(std::malloc(sizeof(CompressionArena)));
    if (arena)
        arena->fill = 0;
    return arena;
}

void FreeArena(void* arena) {
    std::free(arena);
}

}  // namespace

CompressionArena* GetThreadArena() {
    return static_cast<CompressionArena*>(
        Corvanth::ThreadLocalStorage::GetOrCreate(&g_arenaSlot, MakeArena, nullptr, FreeArena));
}

void DropThreadArena() {
    if (Corvanth::ThreadLocalStorage::IsSlotCreated(&g_arenaSlot))
        Corvanth::ThreadLocalStorage::Reset(&g_arenaSlot);
}

void ArenaReset(CompressionArena* arena) {
    if (arena)
        arena->fill = 0;
}

void* ArenaAllocate(CompressionArena* arena, std::size_t count, std::size_t size) {
    // Bounds the product so that neither it nor the rounding below can wrap; a size of 0 skips the
    // division.
    if (size != 0 && count > (std::numeric_limits<std::size_t>::max() - kGranule) / size)
        return nullptr;
    // Rounds up to the granule: with a granule of 16, 20 bytes become 32.
    const std::size_t n = (count * size + kGranule - 1) & ~(kGranule - 1);
    // The comparison is strict, so a request for exactly the remaining space goes to the heap.
    if (arena && n < kArenaBytes - arena->fill) {
        void* block = arena->space + arena->fill;
        arena->fill += static_cast<std::uint32_t>(n);
        return block;
    }
    return std::malloc(n);
}

void ArenaFree(CompressionArena* arena, void* block) {
    const auto p = reinterpret_cast<std::uintptr_t>(block);
    const auto start = arena ? reinterpret_cast<std::uintptr_t>(arena->space) : 0;
    if (arena && p >= start && p - start < kArenaBytes)
        return;
    std::free(block);
}

}  // namespace System_SComp
