/*
 * Checks an array that keeps its elements inside the object up to a fixed capacity, moves them to
 * the heap beyond it and returns when it shrinks. Fill writes a pattern derived from the index,
 * Resize may move the storage, and ExpectPrefix confirms that the elements common to both sizes
 * survived.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "core/util/InlineArray.h"

namespace {

using Corvanth::Util::InlineArray;

// data can point into the object itself, so a memberwise copy or move would leave the new object
// pointing at the old one's storage.
static_assert(!std::is_copy_constructible_v<InlineArray<4>>);
static_assert(!std::is_copy_assignable_v<InlineArray<4>>);
static_assert(!std::is_move_constructible_v<InlineArray<4>>);
static_assert(!std::is_move_assignable_v<InlineArray<4>>);

bool PointsInside(const void* object, std::size_t objectSize, const void* p) {
    auto* base = static_cast<const char*>(object);
    auto* q = static_cast<const char*>(p);
    return q >= base && q < base + objectSize;
}

// The pattern starts at 1 and, as 7 is odd, repeats only after 256 elements, so zeroed or shifted
// bytes are noticed.
void Fill(InlineArray<16>& a, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) {
        a.data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
}

void ExpectPrefix(const InlineArray<16>& a, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(a.data[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
    }
}

TEST(InlineArrayTest, SmallSizesStayInline) {
    InlineArray<16> a;
    EXPECT_EQ(a.size, 0u);
    EXPECT_TRUE(PointsInside(&a, sizeof a, a.data));
    // The capacity itself still fits inline; 17 is the first size that goes to the heap.
    a.Resize(16);
    EXPECT_TRUE(a.IsInline());
    EXPECT_TRUE(PointsInside(&a, sizeof a, a.data));
}

TEST(InlineArrayTest, EveryResizeKeepsTheCommonPrefix) {
    InlineArray<16> a;
    a.Resize(10);
    Fill(a, 0, 10);
    a.Resize(17);  // inline -> heap
    EXPECT_FALSE(a.IsInline());
    EXPECT_FALSE(PointsInside(&a, sizeof a, a.data));
    ExpectPrefix(a, 10);
    Fill(a, 10, 17);
    a.Resize(1000);  // heap -> larger heap
    EXPECT_EQ(a.size, 1000u);
    ExpectPrefix(a, 17);
    Fill(a, 17, 1000);
    a.Resize(40);  // heap -> smaller heap
    ExpectPrefix(a, 40);
    a.Resize(12);  // heap -> inline
    EXPECT_TRUE(a.IsInline());
    EXPECT_EQ(a.size, 12u);
    ExpectPrefix(a, 12);
    a.Resize(0);
    EXPECT_TRUE(a.IsInline());
    EXPECT_EQ(a.size, 0u);
}

TEST(InlineArrayTest, SameSizeKeepsTheBlock) {
    InlineArray<16> a;
    a.Resize(100);
    Fill(a, 0, 100);
    const std::uint8_t* block = a.data;
    a.Resize(100);
    EXPECT_EQ(a.data, block);
    ExpectPrefix(a, 100);
}

TEST(InlineArrayTest, HeapArrayResizedToZeroIsEmptyAndInline) {
    InlineArray<16> a;
    a.Resize(5000);
    a.Resize(0);
    EXPECT_EQ(a.size, 0u);
    EXPECT_TRUE(a.IsInline());
    a.Resize(20);  // and it can grow again
    EXPECT_FALSE(a.IsInline());
}

TEST(InlineArrayTest, RecordElements) {
    struct Record {
        std::uint64_t a, b;
    };
    // The first template argument counts elements, not bytes: one 16-byte Record fits inline and
    // three do not.
    InlineArray<1, Record> r;
    r.Resize(1);
    r.data[0] = {1, 2};
    EXPECT_TRUE(r.IsInline());
    r.Resize(3);
    r.data[2] = {5, 6};
    EXPECT_EQ(r.data[0].b, 2u);
    r.Resize(1);
    EXPECT_EQ(r.data[0].a, 1u);
    EXPECT_TRUE(r.IsInline());
}

}  // namespace
