/*
 * Adapts bzlib's one-call buffer functions to the codec signatures, with the length word carrying
 * the room in and the produced size out. Compression that fails, for example because the output
 * exceeds the room, sets the length to the source length so the caller sees no gain. Failed
 * decompression leaves the length as it was.
 */
#include <bzlib.h>

#include "archive/internal/Codecs.h"

namespace System_SComp::internal {
namespace {

constexpr int kBlockSize = 9;  // 900 k
constexpr int kVerbosity = 0;
constexpr int kWorkFactor = 0;  // the library's default
constexpr int kSmallMode = 0;

}  // namespace

bool Bzip2Compress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                   std::uint32_t sourceLength, std::int32_t*, std::uint8_t) {
    // bzlib overwrites this word, so it works on a copy and the caller's length changes only where
    // this function decides.
    unsigned int produced = *length;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(destination), &produced,
                                 const_cast<char*>(reinterpret_cast<const char*>(source)), sourceLength,
                                 kBlockSize, kVerbosity, kWorkFactor) != BZ_OK) {
        *length = sourceLength;
        return false;
    }
    *length = produced;
    return true;
}

bool Bzip2Decompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                     std::uint32_t sourceLength) {
    unsigned int produced = *length;
    if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(destination), &produced,
                                   const_cast<char*>(reinterpret_cast<const char*>(source)), sourceLength,
                                   kSmallMode, kVerbosity) != BZ_OK)
        return false;
    *length = produced;
    return true;
}

}  // namespace System_SComp::internal
