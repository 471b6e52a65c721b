/*
 * Checks that the chunk pool, the bitfield factory, the saved chunk fill and the download
 * statistics stand ready when the tests begin, and that the local factory makes zeroed bitfields.
 * The first test reads state shared by the whole process, so its zero counts hold only while
 * nothing earlier in the run has reserved a slot or counted a byte.
 */
#include <gtest/gtest.h>

#include "streaming/BitfieldFactory.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/SavedChunkFill.h"
#include "streaming/StreamingSettings.h"

namespace Corvanth::Storage {
namespace {

// The core start-up prepares these before main; they are usable at once.
TEST(StreamingStatics, PreparedBeforeMain) {
    ASSERT_TRUE(ChunkBufferPool::IsInitialized());
    EXPECT_EQ(ChunkBufferPool::ChunkSize(), 16384);
    ASSERT_NE(ChunkBufferPool::Buffers(), nullptr);
    for (int slot = 0; slot < ChunkBufferPool::kCapacity; ++slot)
        EXPECT_EQ(ChunkBufferPool::UsageOf(slot), 0);
    ChunkBufferPoolStatistics pool = ChunkBufferPool::Statistics();
    EXPECT_EQ(pool.inUse, 0u);
    EXPECT_EQ(pool.totalReserved, 0u);
    EXPECT_EQ(pool.highWater, 0u);
    ASSERT_NE(GetLocalBitfieldFactory(), nullptr);
    EXPECT_EQ(GetBitfieldFactory(), GetLocalBitfieldFactory()) << "the process-local factory is installed";
    ASSERT_NE(GetSavedChunkFill(), nullptr);
    EXPECT_TRUE(GetSavedChunkFill()->empty());
    const Corvanth::Streaming::DownloadStatistics& statistics = Corvanth::Streaming::GetDownloadStatistics();
    EXPECT_EQ(statistics.callback, nullptr);
    EXPECT_FALSE(statistics.enabled);
    EXPECT_EQ(statistics.bytesDownloaded, 0u);
    EXPECT_NE(statistics.startTick, 0u) << "the start-up takes the start tick";
}

TEST(LocalBitfieldFactory, CreatesZeroedBitfieldsAndSharesTheSameRecord) {
    IBitfieldFactory* factory = GetBitfieldFactory();
    ASSERT_NE(factory, nullptr);
    ChunkBitfield* b = factory->Create(17);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->bitCount, 17u);
    // Bits are rounded up to whole bytes: 17 bits need three.
    EXPECT_EQ(b->byteCount, 3u);
    EXPECT_EQ(b->bits[0] | b->bits[1] | b->bits[2], 0);
    // Share hands back the very record it was given, so a single Free ends it; Free also accepts
    // null.
    EXPECT_EQ(factory->Share("/any/path", 17, b), b);
    factory->Free(b);
    factory->Free(nullptr);
}

}  // namespace
}  // namespace Corvanth::Storage
