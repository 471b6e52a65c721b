// BitArray: a fixed-size array of bits over storage that it either owns or
// borrows through an exchangeable release function. Bit n is bit (n % 8) of
// byte n / 8, least significant bit first.
//
// The caller owns the record; Destroy hands the storage to `release`. No bit
// operation checks its index against bitCount: callers keep indices in range.
// A BitArray is not synchronised; one thread at a time may use it.
#pragma once

#include <cstdint>

namespace Corvanth::Util {

struct BitArray {
    uint8_t* data;
    int bitCount;
    int byteCount;  // (bitCount + 7) / 8
    void* releaseArgument;
    void (*release)(void*);

    // Zero-filled storage of byteCount bytes, released with Corvanth::Memory::Free.
    static void Create(BitArray* array, int bits);
    // Storage of byteCount bytes copied from `source`; released as for Create.
    static void CreateCopy(BitArray* array, const void* source, int bits);
    // Uses the caller's storage and release pair; allocates nothing.
    static void Attach(BitArray* array, void* storage, int bits, void* releaseArgument,
                       void (*release)(void*));
    // Calls release(releaseArgument) when there is a release function.
    static void Destroy(BitArray* array);

    static void Set(BitArray* array, int64_t bit);
    static void ClearBit(BitArray* array, int64_t bit);
    // 0 or 1.
    static int Test(const BitArray* array, int64_t bit);
    // Zeroes all byteCount bytes.
    static void ClearAll(BitArray* array);
    // True when bits 0 to n inclusive are all set.
    static bool AreFirstBitsSet(const BitArray* array, int64_t n);
    // Number of set bits over all byteCount bytes; 0 when byteCount <= 0.
    static uint64_t CountSet(const BitArray* array);
    // The bytes holding bits firstBit..lastBit: *firstByte = firstBit / 8,
    // *byteCount = lastBit / 8 - firstBit / 8 + 1; returns data + *firstByte.
    static uint8_t* ByteSpan(const BitArray* array, int64_t firstBit, int64_t lastBit, int64_t* firstByte,
                             int64_t* byteCount);
};

}  // namespace Corvanth::Util
