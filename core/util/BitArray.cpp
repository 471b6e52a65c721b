/*
 * Implements a bit array whose storage is allocated here or supplied by the caller. The three
 * set-up functions each fill in the sizes, the data pointer and a release pair, and Destroy relies
 * on that pair alone, so it needs no knowledge of where the storage came from. Single-bit
 * operations address one byte by index, while the bulk ones work on whole bytes or words.
 */
#include "core/util/BitArray.h"

#include <cstring>

#include "core/util/Memory.h"

namespace Corvanth::Util {

namespace {

struct PopTable {
    uint8_t count[256];
    // Each count builds on a smaller index: 13 is 1 + count[6] = 3. Entry 0 reads itself, which
    // needs the zero initialisation.
    constexpr PopTable() : count() {
        for (int i = 0; i < 256; ++i)
            count[i] = static_cast<uint8_t>((i & 1) + count[i / 2]);
    }
};
constexpr PopTable kPop;

void Sizes(BitArray* array, int bits) {
    array->bitCount = bits;
    // Widened so that adding 7 cannot overflow near the top of int. 9 bits take 2 bytes; zero or
    // negative counts take none.
    array->byteCount = bits > 0 ? static_cast<int>((static_cast<int64_t>(bits) + 7) / 8) : 0;
}

}  // namespace

void BitArray::Create(BitArray* array, int bits) {
    Sizes(array, bits);
    array->data =
        static_cast<uint8_t*>(Memory::Alloc(static_cast<size_t>(array->byteCount), Memory::kAllocZeroFill));
    array->releaseArgument = array->data;
    array->release = Memory::Free;
}

// Copies whole bytes, so `source` must hold byteCount of them. Stray bits past bitCount in the
// last byte come along, and CountSet counts them.
void BitArray::CreateCopy(BitArray* array, const void* source, int bits) {
    Sizes(array, bits);
    array->data = static_cast<uint8_t*>(Memory::Alloc(static_cast<size_t>(array->byteCount)));
    if (array->data != nullptr && array->byteCount > 0)
        std::memcpy(array->data, source, static_cast<size_t>(array->byteCount));
    array->releaseArgument = array->data;
    array->release = Memory::Free;
}

void BitArray::Attach(BitArray* array, void* storage, int bits, void* releaseArgument,
                      void (*release)(void*)) {
    Sizes(array, bits);
    array->data = static_cast<uint8_t*>(storage);
    array->releaseArgument = releaseArgument;
    array->release = release;
}

// The fields stay as they were, so a second call would release the same storage again.
void BitArray::Destroy(BitArray* array) {
    if (array->release != nullptr)
        array->release(array->releaseArgument);
}

// Bit 10 is mask 4 in byte 1. The whole byte is rewritten, so neighbouring bits share the update.
void BitArray::Set(BitArray* array, int64_t bit) {
    array->data[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
}

void BitArray::ClearBit(BitArray* array, int64_t bit) {
    array->data[bit >> 3] &= static_cast<uint8_t>(~(1u << (bit & 7)));
}

int BitArray::Test(const BitArray* array, int64_t bit) {
    return (array->data[bit >> 3] >> (bit & 7)) & 1;
}

void BitArray::ClearAll(BitArray* array) {
    if (array->byteCount > 0)
        std::memset(array->data, 0, static_cast<size_t>(array->byteCount));
}

bool BitArray::AreFirstBitsSet(const BitArray* array, int64_t n) {
    // n is inclusive: n = 77 checks 78 bits, as one word, one byte and 6 bits under mask 0x3f.
    const uint64_t bits = static_cast<uint64_t>(n) + 1;
    const uint8_t* p = array->data;
    // Whole words first; memcpy because the storage need not be 8-byte aligned.
    for (uint64_t w = bits / 64; w > 0; --w, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        // Comparing with all ones gives the same answer in either byte order.
        if (word != ~uint64_t{0})
            return false;
    }
    for (uint64_t b = (bits % 64) / 8; b > 0; --b, ++p) {
        if (*p != 0xff)
            return false;
    }
    const unsigned rest = static_cast<unsigned>(bits % 8);
    // With no bits left over, p may already be past the storage and must not be read.
    if (rest != 0) {
        const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
        if ((*p & mask) != mask)
            return false;
    }
    return true;
}

uint64_t BitArray::CountSet(const BitArray* array) {
    uint64_t total = 0;
    for (int i = 0; i < array->byteCount; ++i)
        total += kPop.count[array->data[i]];
    return total;
}

// Bits 5 to 17 give first byte 0 and count 3. The end bytes may also hold bits outside the range.
uint8_t* BitArray::ByteSpan(const BitArray* array, int64_t firstBit, int64_t lastBit, int64_t* firstByte,
                            int64_t* byteCount) {
    *firstByte = firstBit / 8;
    *byteCount = lastBit / 8 - firstBit / 8 + 1;
    return array->data + *firstByte;
}

}  // namespace Corvanth::Util
