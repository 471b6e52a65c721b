// The heap-only byte buffer: resizing keeps the common prefix, 0 frees.
#include <gtest/gtest.h>

#include <cstring>

#include "archive/HeapBuffer.h"

namespace {

using Corvanth::Dunvex::HeapBuffer;

TEST(HeapBuffer, ResizeKeepsThePrefixAndZeroFrees) {
    HeapBuffer b;
    ASSERT_TRUE(HeapBuffer::Resize(&b, 8));
    std::memcpy(b.data, "abcdefgh", 8);
    // Growing may move the storage, so the data is read again through b.data and only the eight
    // bytes written before are compared.
    ASSERT_TRUE(HeapBuffer::Resize(&b, 64));
    EXPECT_EQ(b.size, 64u);
    EXPECT_EQ(std::memcmp(b.data, "abcdefgh", 8), 0);
    ASSERT_TRUE(HeapBuffer::Resize(&b, 3));
    EXPECT_EQ(b.size, 3u);
    EXPECT_EQ(std::memcmp(b.data, "abc", 3), 0);
    // Size 0 must leave a null pointer and a zero size, which is also the state the next call
    // starts from.
    ASSERT_TRUE(HeapBuffer::Resize(&b, 0));
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    ASSERT_TRUE(HeapBuffer::Resize(&b, 0)) << "freeing an empty buffer is harmless";
}

}  // namespace
