/*
 * Checks the memory helpers through results a caller can see, then the counted text type, whose
 * values either point at borrowed characters or share a block by reference count. The count itself
 * is not read: the tests compare block pointers and look at text that must survive, and leave
 * leaks and double frees to the address sanitizer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/thread/CountedText.h"
#include "core/thread/MemoryServices.h"

namespace {

using Corvanth::Memory::CountedText;

TEST(MemoryServices, ContextFormsAllocateZeroFilledAndResize) {
    auto* block = static_cast<unsigned char*>(Corvanth::Memory::Alloc(nullptr, 4096, 1));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(block[i], 0) << i;
    }
    // A mark in the last byte shows that growing from 4096 bytes to 1 MiB keeps the old content up
    // to its end.
    block[4095] = 7;
    block = static_cast<unsigned char*>(Corvanth::Memory::Realloc(nullptr, block, 1 << 20));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[4095], 7);
    Corvanth::Memory::FreeIfNotNull(nullptr, block);
    Corvanth::Memory::FreeIfNotNull(nullptr);
}

TEST(MemoryServices, PhysicalMemoryIsTheMachines) {
    uint64_t bytes = Corvanth::Memory::GetPhysicalMemorySize();
    EXPECT_EQ(bytes, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE));
    EXPECT_GT(bytes, 0u);
}

TEST(MemoryServices, DebugPrintGoesToStandardErrorCutAt4095Characters) {
    testing::internal::CaptureStderr();
    Corvanth::Memory::DebugPrint("value %d, %s\n", 42, "text");
    Corvanth::Memory::DebugPrint("%s", std::string(5000, 'x').c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "value 42, text\n" + std::string(4095, 'x'));
}

TEST(MemoryServices, AutoreleasePoolsAreInert) {
    // Starts as its own address, which is not null, so the null below proves that the call wrote
    // it.
    void* pool = &pool;
    Corvanth::Memory::CreateAutoreleasePool(&pool);
    EXPECT_EQ(pool, nullptr);
    Corvanth::Memory::ReleaseAutoreleasePool(pool);
}

TEST(CountedText, ValuesWithoutABlockPointAtTheirText) {
    CountedText empty;
    EXPECT_STREQ(empty.Text(), "");
    EXPECT_EQ(empty.Block(), nullptr);
    const char* literal = "borrowed";
    CountedText borrowed(literal);
    CountedText copy = borrowed;
    EXPECT_EQ(copy.Text(), literal);
    EXPECT_EQ(copy.Block(), nullptr);
    EXPECT_EQ(copy.Length(), 8);
    EXPECT_EQ(CountedText(nullptr).Length(), 0);
}

TEST(CountedText, CopiesShareTheBlockUntilTheLastGoes) {
    CountedText a = CountedText::WithBlockFor("12345");
    ASSERT_NE(a.Block(), nullptr);
    EXPECT_STREQ(a.Text(), "");  // sized for the text, not filled with it
    // The block was made for five characters and this text has five, so it fits with its
    // terminator.
    std::strcpy(a.Characters(), "hello");
    {
        CountedText b = a;
        CountedText c;
        c = b;
        EXPECT_EQ(c.Block(), a.Block());
        EXPECT_STREQ(c.Text(), "hello");
        c = CountedText("other");  // drops c's reference only
        EXPECT_EQ(c.Block(), nullptr);
    }
    EXPECT_STREQ(a.Text(), "hello");  // still alive after the copies went
    a.AddRef();
    // Takes over the reference added by hand above: the count stays at 2, then a.Release drops a's
    // own, and the one left keeps the block alive for the adopted value.
    CountedText adopted = CountedText::Adopt(a.Block());
    a.Release();
    EXPECT_EQ(a.Block(), nullptr);
    EXPECT_STREQ(adopted.Text(), "hello");
    // asan reports a leak or a double free if the count went wrong.
}

}  // namespace
