/*
 * Packs a buffer into a block and unpacks it again, with codecs looked up by type in one table and
 * run in one or two steps. Compress tries the list entries one after another, keeps the best
 * candidate in one region while the next is written to another, and moves the winner into the
 * destination at the end. Decompress judges the two lengths first and reads the type byte only
 * when the block is shorter than its expansion. Both take their temporary regions from one scratch
 * buffer per call, which must be reserved before any pointer into it is made.
 */
#include "archive/Compression.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "archive/internal/Codecs.h"
#include "core/debug/ThreadErrorState.h"
#include "core/util/InlineArray.h"

namespace System_SComp {
namespace {

using internal::Codec;
using internal::FindCodec;

constexpr std::int32_t kSeverity = 4;
constexpr std::uint32_t kInlineScratch = 16384;
constexpr const char* kCompressUnknownType = "System_SComp::Compress - Unrecognized Compression Type";
constexpr const char* kDecompressUnknownType = "System_SComp::Decompress - Unrecognized Compression Type";

using Scratch = Corvanth::Util::InlineArray<kInlineScratch>;

// The steps of a type: the sparse coding first for the two-step forms.
struct Steps {
    const Codec* first = nullptr;   // null for a single step
    const Codec* second = nullptr;  // the last (or only) step; null for an unknown type
};

// The two-step types have no row in the codec table, so they must be split here; FindCodec alone
// would report them as unknown.
Steps StepsOf(std::uint8_t type) {
    switch (type) {
        case kTypeSparseZlib:
            return {FindCodec(kTypeSparse), FindCodec(kTypeZlib)};
        case kTypeSparseBzip2:
            return {FindCodec(kTypeSparse), FindCodec(kTypeBzip2)};
        default:
            return {nullptr, FindCodec(type)};
    }
}

// Takes an int, not a byte, so that -1, Compress's mark for data stored as is, stays distinct from
// every type byte.
bool CarriesNoCheck(int type) {
    return type < 0 || type == kTypeImplode || type == kTypeSparse || type == kTypeSparseZlib ||
           type == kTypeSparseBzip2;
}

// Treats the ranges as half-open, so buffers that only touch do not overlap: 10 bytes at 100 and a
// range at 110 fail the test 110 < 110. An empty range overlaps nothing.
bool Overlap(const void* a, std::uint32_t aLength, const void* b, std::uint32_t bLength) {
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return aLength && bLength && x < y + bLength && y < x + aLength;
}

bool Reserve(Scratch& scratch, std::uint64_t bytes) {
    // The size arrives in 64 bits so that a sum of regions cannot wrap. Three regions of
    // 0x60000000 bytes make 0x120000000 and are refused here, where 32 bits would have given
    // 0x20000000.
    if (bytes > UINT32_MAX)
        return false;
    try {
        scratch.Resize(static_cast<std::uint32_t>(bytes));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

bool Compress(void* destination, std::uint32_t* destinationLength, bool* noCheck, const void* source,
              std::uint32_t sourceLength, std::uint32_t listLength, const std::uint16_t* list) {
    *noCheck = false;
    auto* dst = static_cast<std::uint8_t*>(destination);
    const auto* src = static_cast<const std::uint8_t*>(source);
    const std::uint32_t n = sourceLength;
    // Room for the whole source is required up front, because storing it as is must remain
    // possible when no codec gains anything.
    if (*destinationLength < n)
        return false;
    if (listLength == 0) {
        if (dst != src && n)
            std::memmove(dst, src, n);
        *destinationLength = n;
        *noCheck = true;
        return true;
    }

    // The list is scanned before any codec runs so that the scratch buffer can be sized in one go.
    bool twoStep = false;
    for (std::uint32_t i = 0; i < listLength; ++i) {
        const std::uint8_t type = list[i] & 0xFF;
        twoStep = twoStep || type == kTypeSparseZlib || type == kTypeSparseBzip2;
    }
    const bool many = listLength > 1;
    const bool overlap = Overlap(dst, n, src, n);
    Scratch scratch;
    // Each true flag adds one region of n bytes. For n = 1000, an in-place call with several
    // entries, one of them two-step, reserves 3000 bytes: intermediate at 0, spare at 1000 and the
    // source copy at 2000.
    if (!Reserve(scratch, std::uint64_t{n} * (twoStep + many + overlap)))
        return false;
    std::uint8_t* region = scratch.data;
    std::uint8_t* intermediate = twoStep ? std::exchange(region, region + n) : nullptr;
    std::uint8_t* spare = many ? std::exchange(region, region + n) : nullptr;
    if (overlap) {
        // Work from a copy, so that candidates may go straight to the destination.
        std::memcpy(region, src, n);
        src = region;
    }

    // The source itself is the first best, so if no codec wins, the final move stores the data as
    // is and bestType stays -1.
    const std::uint8_t* best = src;
    std::uint32_t bestLength = n;
    int bestType = -1;
    for (std::uint32_t i = 0; i < listLength; ++i) {
        const std::uint8_t type = list[i] & 0xFF;
        const std::uint8_t level = list[i] >> 8;
        const Steps steps = StepsOf(type);
        // Checked before the short-source test below, so an unknown type fails the call even when
        // there is nothing to compress.
        if (!steps.second) {
            Corvanth::Debug::PostError(type, kCompressUnknownType, kSeverity);
            return false;
        }
        // Every step must gain at least two bytes, so a source of 0 or 1 byte
        // is always stored.
        if (n < 2)
            continue;
        const std::uint8_t* input = src;
        std::uint32_t inputLength = n;
        std::int32_t status = 0;
        if (steps.first) {
            // For n = 100 the sparse step has room for 99 bytes and must produce at most 98.
            // Results under 2 bytes are dropped too, since the second step's room is one byte less
            // than its input.
            std::uint32_t m = n - 1;
            if (!steps.first->compress(intermediate, &m, src, n, &status, level) || m >= n - 1 || m < 2)
                continue;
            input = intermediate;
            inputLength = m;
        }
        // Never writes over the best block so far. With a single entry, best is still the source
        // here, so the null spare is not chosen.
        std::uint8_t* candidate = best == dst ? spare : dst;
        // One byte less than the input, because the type byte goes in front. With an input of 100,
        // the payload may have at most 98 bytes and the block 99.
        std::uint32_t m = inputLength - 1;
        if (!steps.second->compress(candidate + 1, &m, input, inputLength, &status, level) ||
            m >= inputLength - 1)
            continue;
        // Compares the payload without its type byte, which is what lets a tie replace the earlier
        // result: with a best of 60, a payload of 59 makes a block of 60 and wins.
        if (m < bestLength) {
            candidate[0] = type;
            best = candidate;
            bestLength = m + 1;
            bestType = type;
        }
    }
    if (best != dst && bestLength)
        std::memmove(dst, best, bestLength);
    *destinationLength = bestLength;
    *noCheck = CarriesNoCheck(bestType);
    return true;
}

bool Decompress(void* destination, std::uint32_t* length, const void* source, std::uint32_t storedLength) {
    auto* dst = static_cast<std::uint8_t*>(destination);
    const auto* src = static_cast<const std::uint8_t*>(source);
    const std::uint32_t e = *length;
    const std::uint32_t s = storedLength;
    // One unsigned comparison catches both bad cases. For e = 100, s = 0 wraps to 4294967295 and s
    // = 101 gives 100, and both are refused; s = 100 gives 99 and passes.
    if (s - 1 >= e) {
        // The third number stands where the caller's length word was once
        // printed; an address has no place in a message.
        char message[96];
        std::snprintf(message, sizeof message, "%s - size error %u %u %u", "Decompress", e, s, 0u);
        Corvanth::Debug::PostError(kErrorSizeMismatch, message, kSeverity);
        return false;
    }
    if (s == e) {
        if (dst != src)
            std::memmove(dst, src, e);
        *length = e;
        return true;
    }
    // The length test above guarantees at least one byte, so the type can be read; the payload is
    // empty when s is 1.
    const std::uint8_t type = src[0];
    const Steps steps = StepsOf(type);
    if (!steps.second) {
        Corvanth::Debug::PostError(type, kDecompressUnknownType, kSeverity);
        return false;
    }
    const std::uint8_t* payload = src + 1;
    const std::uint32_t payloadLength = s - 1;
    const bool overlap = Overlap(dst, e, src, s);
    Scratch scratch;
    // A two-step block needs no extra region for overlap: its first decoder writes only to the
    // scratch buffer, and by the time the destination is written the source has been read.
    if ((steps.first || overlap) && !Reserve(scratch, e))
        return false;

    // Decoding runs in the opposite order: the general codec first, the
    // sparse coding last.
    if (steps.first) {
        std::uint32_t m = e;
        if (!steps.second->decompress(scratch.data, &m, payload, payloadLength))
            return false;
        std::uint32_t produced = e;
        if (!steps.first->decompress(dst, &produced, scratch.data, m))
            return false;
        *length = produced;
        return true;
    }
    std::uint8_t* out = overlap ? scratch.data : dst;
    std::uint32_t produced = e;
    if (!steps.second->decompress(out, &produced, payload, payloadLength))
        return false;
    if (out != dst)
        std::memcpy(dst, out, produced);
    *length = produced;
    return true;
}

namespace internal {

const Codec kCodecs[5] = {
    {kTypeSparse, SparseCompress, SparseDecompress},    {kTypeZlib, ZlibCompress, ZlibDecompress},
    {kTypeImplode, ImplodeCompress, ImplodeDecompress}, {kTypeBzip2, Bzip2Compress, Bzip2Decompress},
    {kTypeLzma, LzmaCompress, LzmaDecompress},
};

const Codec* FindCodec(std::uint8_t type) {
    for (const Codec& codec : kCodecs) {
        if (codec.type == type)
            return &codec;
    }
    return nullptr;
}

}  // namespace internal
}  // namespace System_SComp
