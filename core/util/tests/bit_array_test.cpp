/*
 * Tests bit arrays on storage they create, copy or borrow, and then the raw memory helpers. The
 * check for leading set bits is compared with a bit-by-bit loop, and the other tests fix the bit
 * order, the byte counts and who releases the storage. An array from Create or CreateCopy is
 * passed to Destroy at the end of its test.
 */
#include "core/util/BitArray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/util/Memory.h"

namespace Corvanth::Util {
namespace {

// The reference for AreFirstBitsSet. The second argument is the index of the last bit, not a
// count, so 0 asks about one bit and 63 about 64.
bool NaiveFirstBitsSet(const BitArray& a, int64_t n) {
    for (int64_t i = 0; i <= n; ++i) {
        if (!BitArray::Test(&a, i))
            return false;
    }
    return true;
}

TEST(BitArray, FirstBitsSetAgreesWithANaiveLoopOnRandomArrays) {
    std::mt19937 rng(7);
    // The largest index asked about is 1024, which takes 1025 bits; 64 more bits lie beyond it.
    // The array covers 137 bytes, and the storage has 152, enough for a shift of up to 7.
    constexpr int kBits = 1025 + 64;
    for (int round = 0; round < 40; ++round) {
        // Misaligned storage: the word reads must not depend on alignment.
        std::vector<uint8_t> storage(kBits / 8 + 16);
        BitArray a;
        // With no release function the vector stays the owner of the bytes, so the array is not
        // destroyed here.
        BitArray::Attach(&a, storage.data() + (round % 8), kBits, nullptr, nullptr);
        // Arrays whose leading run of set bits ends at a random place.
        int run = static_cast<int>(rng() % kBits);
        // Bits past the run are still set one time in four, so the true leading run can be longer
        // than run. The expected value therefore comes from the loop and not from run.
        for (int i = 0; i < kBits; ++i) {
            if (i < run || rng() % 4 == 0)
                BitArray::Set(&a, i);
        }
        for (int64_t n = 0; n <= 1024; ++n)
            ASSERT_EQ(BitArray::AreFirstBitsSet(&a, n), NaiveFirstBitsSet(a, n))
                << "n=" << n << " run=" << run;
    }
}

// Index 63 ends the first 64 bits and 64 is the first bit after them, so an off-by-one in either
// direction shows. Clearing bit 3 later must fail index 3 but not index 2.
TEST(BitArray, FirstBitsSetTestsExactlyTheBitsAskedFor) {
    BitArray a;
    BitArray::Create(&a, 128);
    for (int i = 0; i < 64; ++i)
        BitArray::Set(&a, i);
    EXPECT_TRUE(BitArray::AreFirstBitsSet(&a, 63));
    EXPECT_FALSE(BitArray::AreFirstBitsSet(&a, 64));
    BitArray::Set(&a, 64);
    EXPECT_TRUE(BitArray::AreFirstBitsSet(&a, 64));
    EXPECT_FALSE(BitArray::AreFirstBitsSet(&a, 65));
    BitArray::ClearBit(&a, 3);
    EXPECT_TRUE(BitArray::AreFirstBitsSet(&a, 2));
    EXPECT_FALSE(BitArray::AreFirstBitsSet(&a, 3));
    BitArray::Destroy(&a);
}

// Bit i lies in byte i / 8 under the mask 1 << (i % 8): bit 9 is 0x02 in byte 1, and bit 19 is
// 0x08 in byte 2. Twenty bits round up to three bytes.
TEST(BitArray, BitsAreLeastSignificantFirst) {
    BitArray a;
    BitArray::Create(&a, 20);
    EXPECT_EQ(a.byteCount, 3);
    EXPECT_EQ(BitArray::CountSet(&a), 0u);
    BitArray::Set(&a, 0);
    BitArray::Set(&a, 9);
    BitArray::Set(&a, 19);
    EXPECT_EQ(a.data[0], 0x01);
    EXPECT_EQ(a.data[1], 0x02);
    EXPECT_EQ(a.data[2], 0x08);
    EXPECT_EQ(BitArray::Test(&a, 9), 1);
    EXPECT_EQ(BitArray::Test(&a, 8), 0);
    EXPECT_EQ(BitArray::CountSet(&a), 3u);
    BitArray::ClearBit(&a, 9);
    EXPECT_EQ(BitArray::Test(&a, 9), 0);
    BitArray::ClearAll(&a);
    EXPECT_EQ(BitArray::CountSet(&a), 0u);
    BitArray::Destroy(&a);
}

TEST(BitArray, CountSetCountsEveryByte) {
    const uint8_t bytes[] = {0xff, 0x0f, 0x80, 0x00, 0xa5};
    BitArray a;
    // 33 bits: byteCount 5, and all five bytes are counted, also bits past bitCount.
    BitArray::CreateCopy(&a, bytes, 33);
    EXPECT_EQ(a.byteCount, 5);
    // The sum is 17. Only the lowest bit of 0xa5 belongs to the 33 bits; its other three set bits
    // are counted too, so a count limited to bitCount would give 14.
    EXPECT_EQ(BitArray::CountSet(&a), 8u + 4 + 1 + 0 + 4);
    EXPECT_EQ(std::memcmp(a.data, bytes, 5), 0);
    BitArray::Destroy(&a);

    BitArray empty;
    // An array of zero bits may have null storage, and both counting and destroying it must cope
    // with that.
    BitArray::Attach(&empty, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(empty.byteCount, 0);
    EXPECT_EQ(BitArray::CountSet(&empty), 0u);
    BitArray::Destroy(&empty);
}

TEST(BitArray, ByteSpanCoversTheBytesOfTheRange) {
    BitArray a;
    BitArray::Create(&a, 64);
    int64_t first = -1, count = -1;
    // Both ends of the range are inclusive: bits 7 and 8 lie on either side of a byte boundary, so
    // the span is two bytes. Bits 16 to 63 are bytes 2 to 7, hence six.
    EXPECT_EQ(BitArray::ByteSpan(&a, 7, 8, &first, &count), a.data);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(BitArray::ByteSpan(&a, 16, 63, &first, &count), a.data + 2);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(count, 6);
    BitArray::Destroy(&a);
}

int gReleased = 0;
// Adds the value behind the argument instead of 1, so the total of 5 shows both that the release
// ran once and that it received the caller's token.
void CountingRelease(void* argument) {
    gReleased += *static_cast<int*>(argument);
}

TEST(BitArray, AttachedStorageGoesBackThroughTheCallersRelease) {
    uint8_t storage[4] = {};
    int token = 5;
    BitArray a;
    BitArray::Attach(&a, storage, 32, &token, CountingRelease);
    BitArray::Set(&a, 31);
    EXPECT_EQ(storage[3], 0x80);
    BitArray::Destroy(&a);
    EXPECT_EQ(gReleased, 5);
}

TEST(Memory, AllocZeroFillsOnRequestAndFreeAcceptsNull) {
    auto* p = static_cast<unsigned char*>(Memory::Alloc(4096, Memory::kAllocZeroFill));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(p[i], 0);
    Memory::Free(p);
    Memory::Free(nullptr);
    void* q = Memory::Alloc(16);
    ASSERT_NE(q, nullptr);
    Memory::Free(q);
}

// Moving up needs a copy from the end and moving down one from the start; the wrong direction
// would read bytes already overwritten. The third move has no overlap.
TEST(Memory, MemMoveHandlesOverlapBothWays) {
    char text[] = "abcdefgh";
    EXPECT_EQ(MemMove(text + 2, text, 5), text + 2);
    EXPECT_STREQ(text, "ababcdeh");
    char text2[] = "abcdefgh";
    MemMove(text2, text2 + 3, 5);
    EXPECT_STREQ(text2, "defghfgh");
    char out[4] = {};
    MemMove(out, "xyz", 3);
    EXPECT_STREQ(out, "xyz");
}

// The order differs from memset. Read in memset's order, these arguments would mean 122 bytes of
// value 3, far past the six-byte buffer.
TEST(Memory, MemSetTakesTheLengthBeforeTheValue) {
    char buffer[6] = "aaaaa";
    EXPECT_EQ(MemSet(buffer, 3, 'z'), buffer);
    EXPECT_STREQ(buffer, "zzzaa");
}

}  // namespace
}  // namespace Corvanth::Util
