// The single codecs behind System_SComp. For use by the archive library only.
//
// Compress functions: in *length = the room, out = the bytes produced; a
// codec that cannot gain reports failure or a length at or above the room, and
// never writes past the room. Decompress functions: in *length = the room, out
// = the bytes produced; they never write past the room nor read past the
// source. `status` is the codec's own word, which the dispatcher never reads.
// All of them run on the caller's thread with its arena.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace System_SComp::internal {

using CompressFunction = bool (*)(std::uint8_t* destination, std::uint32_t* length,
                                  const std::uint8_t* source, std::uint32_t sourceLength,
                                  std::int32_t* status, std::uint8_t level);
using DecompressFunction = bool (*)(std::uint8_t* destination, std::uint32_t* length,
                                    const std::uint8_t* source, std::uint32_t sourceLength);

struct Codec {
    std::uint8_t type;
    CompressFunction compress;
    DecompressFunction decompress;
};

// In the order 32, 2, 8, 16, 18.
extern const Codec kCodecs[5];
// The codec of a single type, or null.
const Codec* FindCodec(std::uint8_t type);

bool SparseCompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                    std::uint32_t sourceLength, std::int32_t* status, std::uint8_t level);
bool SparseDecompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                      std::uint32_t sourceLength);
bool ZlibCompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                  std::uint32_t sourceLength, std::int32_t* status, std::uint8_t level);
bool ZlibDecompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                    std::uint32_t sourceLength);
bool ImplodeCompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                     std::uint32_t sourceLength, std::int32_t* status, std::uint8_t level);
bool ImplodeDecompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                       std::uint32_t sourceLength);
bool Bzip2Compress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                   std::uint32_t sourceLength, std::int32_t* status, std::uint8_t level);
bool Bzip2Decompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                     std::uint32_t sourceLength);
bool LzmaCompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                  std::uint32_t sourceLength, std::int32_t* status, std::uint8_t level);
bool LzmaDecompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                    std::uint32_t sourceLength);

// zlib's window bits for a source of `length` bytes (8 up to 256 ... 15 above 16384).
int ZlibWindowBits(std::uint32_t length);
// The LZMA dictionary for a source of `length` bytes: the smallest power of
// two above it, at most 2^26; 1 for an empty source.
std::uint32_t LzmaDictionarySize(std::uint32_t length);

// The process-wide record through which the LZMA coder allocates, frees and
// moves memory. Empty at start; the first LZMA compression fills every empty
// slot with the arena's functions and keeps slots already set. With no hook,
// allocation gives null, and free and move do nothing (move gives null).
struct LzmaAllocHooks {
    std::atomic<void* (*)(std::size_t size)> allocate{nullptr};
    std::atomic<void (*)(void* block)> free{nullptr};
    std::atomic<void* (*)(void* destination, const void* source, std::size_t size)> move{nullptr};
};
LzmaAllocHooks& GetLzmaAllocHooks();
void InstallArenaLzmaHooks();

}  // namespace System_SComp::internal
