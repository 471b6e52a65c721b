/*
 * Tests the per-thread arena that serves compression with memory, and the codecs running on top of
 * it. An arena hands out blocks from one fixed space by advancing a fill mark, turns to the heap
 * when the space runs short, and starts over on a reset. Tests that run on the same thread share
 * that thread's arena, so those that depend on the fill mark reset or drop it first. The later
 * tests compress on many threads at once and check the allocation hooks that an LZMA compression
 * installs.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include "archive/Compression.h"
#include "archive/CompressionArena.h"
#include "archive/internal/Codecs.h"
#include "archive/tests/CodecCorpus.h"

namespace System_SComp {
namespace {

// Compares addresses as integers, because ordering pointers into unrelated blocks is not defined
// by the language. Testing at >= start first keeps the unsigned subtraction from wrapping.
bool Inside(const CompressionArena* arena, const void* p) {
    const auto start = reinterpret_cast<std::uintptr_t>(arena->space);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return at >= start && at - start < kArenaBytes;
}

TEST(CompressionArena, HandsOutAlignedBlocksInOrderAndFallsBackToTheHeap) {
    CompressionArena* arena = GetThreadArena();
    ASSERT_NE(arena, nullptr);
    ArenaReset(arena);
    auto* a = static_cast<std::uint8_t*>(ArenaAllocate(arena, 1, 1));
    auto* b = static_cast<std::uint8_t*>(ArenaAllocate(arena, 3, 7));
    // A request for zero bytes still gets a usable position, the one right after b.
    auto* c = static_cast<std::uint8_t*>(ArenaAllocate(arena, 0, 5));
    EXPECT_EQ(a, arena->space);
    // With 16-byte alignment a sits at offset 0, b at 16 and c at 48. The 32 expected below
    // depends on that alignment; rounding 21 up to a multiple of 8 would give 24.
    EXPECT_EQ(b - a, static_cast<std::ptrdiff_t>(alignof(std::max_align_t)));
    EXPECT_EQ(c - b, 32);  // 21 bytes rounded up
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(std::max_align_t), 0u);

    // What fits strictly inside the space left comes from the arena; an exact
    // fit or more goes to the heap, and free releases only those.
    const std::uint32_t left = kArenaBytes - arena->fill;
    // Leaves exactly 16 bytes, so the next request for 16 is the exact fit that must go to the
    // heap.
    void* big = ArenaAllocate(arena, 1, left - 16);
    EXPECT_TRUE(Inside(arena, big));
    void* heap = ArenaAllocate(arena, 1, 16);
    ASSERT_NE(heap, nullptr);
    EXPECT_FALSE(Inside(arena, heap));
    ArenaFree(arena, heap);  // a leak here would fail the asan run
    ArenaFree(arena, big);   // ignored
    ArenaFree(arena, nullptr);

    // The product does not fit in size_t, so the call must return null and not a block of the
    // wrapped size.
    EXPECT_EQ(ArenaAllocate(arena, SIZE_MAX / 2, 4), nullptr) << "count x size overflows";

    ArenaReset(arena);
    EXPECT_EQ(ArenaAllocate(arena, 1, 1), arena->space) << "a reset starts over";

    // Without an arena the block comes from the heap, and it must be freed with a null arena as
    // well.
    void* orphan = ArenaAllocate(nullptr, 1, 64);
    ASSERT_NE(orphan, nullptr);
    ArenaFree(nullptr, orphan);
}

TEST(CompressionArena, EachThreadHasItsOwnAndDropMakesANewOne) {
    CompressionArena* mine = GetThreadArena();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetThreadArena(), mine);

    constexpr int kThreads = 4;
    std::vector<CompressionArena*> seen(kThreads);
    // If a thread ended early, its freed arena's address could be handed to a later thread, and
    // two distinct arenas would then compare equal below.
    std::barrier allHaveOne(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // The vector has its full size before the threads start and each thread writes only
            // its own element, so no lock is needed.
            seen[i] = GetThreadArena();
            // No thread ends (and frees its arena) before every thread has one.
            allHaveOne.arrive_and_wait();
        });
    }
    for (auto& t : threads)
        t.join();
    seen.push_back(mine);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_NE(seen[i], nullptr);
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(seen[i], seen[j]) << i << " and " << j;
    }

    // Moves the fill mark off zero, so that a fill of 0 afterwards shows a new arena. Addresses
    // are not compared, since the new arena may land where the old one was; mine must not be used
    // after the drop.
    ArenaAllocate(mine, 1, 100);
    DropThreadArena();
    CompressionArena* fresh = GetThreadArena();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->fill, 0u);
}

TEST(CompressionArena, CodecsOnManyThreadsAtOnceStayCorrect) {
    const test::Bytes data = test::Islands(30000);
    const std::vector<std::uint16_t> lists[] = {{kTypeZlib}, {kTypeLzma}, {kTypeSparseZlib}, {kTypeBzip2}};
    constexpr int kThreads = 8;
    std::vector<int> faults(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Eight threads over four lists put each codec on two threads, for example zlib on
            // threads 0 and 4.
            const auto& list = lists[i % 4];
            for (int round = 0; round < 5; ++round) {
                test::Bytes block(data.size());
                // Goes in as the room in block and comes back as the compressed size. A result no
                // shorter than the input also counts as a fault, so the test data must be
                // compressible.
                std::uint32_t length = static_cast<std::uint32_t>(block.size());
                bool noCheck = false;
                if (!Compress(block.data(), &length, &noCheck, data.data(),
                              static_cast<std::uint32_t>(data.size()),
                              static_cast<std::uint32_t>(list.size()), list.data()) ||
                    length >= data.size()) {
                    ++faults[i];
                    continue;
                }
                test::Bytes out(data.size());
                std::uint32_t expanded = static_cast<std::uint32_t>(out.size());
                if (!Decompress(out.data(), &expanded, block.data(), length) || out != data)
                    ++faults[i];
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(faults[i], 0) << "thread " << i;
}

// Copies nothing, as the test needs only a recognisable address. The block compressed while it is
// installed is never expanded again.
void* KeptMove(void* destination, const void*, std::size_t) {
    return destination;
}

TEST(LzmaAllocHooks, CompressionFillsEmptySlotsAndKeepsSetOnes) {
    internal::LzmaAllocHooks& hooks = internal::GetLzmaAllocHooks();
    auto* previousMove = hooks.move.load();
    hooks.move.store(&KeptMove);

    const test::Bytes text = test::Text(5000);
    test::Bytes block(text.size());
    std::uint32_t length = static_cast<std::uint32_t>(block.size());
    bool noCheck = false;
    const std::uint16_t list[] = {kTypeLzma};
    ASSERT_TRUE(Compress(block.data(), &length, &noCheck, text.data(),
                         static_cast<std::uint32_t>(text.size()), 1, list));
    EXPECT_LT(length, text.size());
    EXPECT_NE(hooks.allocate.load(), nullptr);
    EXPECT_NE(hooks.free.load(), nullptr);
    EXPECT_EQ(hooks.move.load(), &KeptMove) << "a slot already set is kept";

    // The installed functions serve from the calling thread's arena.
    CompressionArena* arena = GetThreadArena();
    // Makes room for the 64 bytes; in a nearly full arena the request would go to the heap and the
    // Inside check would fail.
    ArenaReset(arena);
    void* p = hooks.allocate.load()(64);
    EXPECT_TRUE(Inside(arena, p));
    hooks.free.load()(p);
    // The slots outlive this test, so the earlier function goes back in; otherwise later LZMA work
    // would find a move that moves nothing.
    hooks.move.store(previousMove);
}

}  // namespace
}  // namespace System_SComp
