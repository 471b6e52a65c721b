// The archive library's one entry point for compressed blocks: archive tables,
// file sectors, sector checksum tables and single-unit files.
//
// A block is described by its stored length s and the length e it expands to,
// which the caller knows from elsewhere. s = e: the block is the data, stored
// as is. s < e: byte 0 names the codec and the payload follows. Compress tries
// the codecs of a list in turn and keeps the shortest result (a later one of
// equal length wins), so a block is always shorter than its source or stored
// as is. Decompress never writes outside the destination's e bytes and never
// reads outside the source's s bytes, whatever the block holds.
//
// Both are reentrant: their state is on the caller's stack and in the calling
// thread's arena (CompressionArena.h). Source and destination may be the same
// buffer or overlap. Failures are reported by the result; only an unknown type
// and a size mismatch are also posted to the thread's error trace.
#pragma once

#include <cstdint>

namespace System_SComp {

// Codec types, the low byte of a list entry and byte 0 of a block.
enum CompressionType : std::uint8_t {
    kTypeZlib = 2,
    kTypeImplode = 8,  // decoded only; asking to compress it stores the data
    kTypeBzip2 = 16,
    kTypeLzma = 18,
    kTypeSparse = 32,
    kTypeSparseZlib = 34,   // sparse, then zlib over the sparse bytes
    kTypeSparseBzip2 = 48,  // sparse, then bzip2 over the sparse bytes
};

// Level bytes of a zlib entry (the high byte of a list entry); any other value
// means zlib's default level.
inline constexpr std::uint8_t kZlibLevelBest = 1;
inline constexpr std::uint8_t kZlibLevelFast = 2;

// A list entry: low byte the type, high byte the level byte.
constexpr std::uint16_t ListEntry(std::uint8_t type, std::uint8_t level = 0) {
    return static_cast<std::uint16_t>(type | level << 8);
}

// Error codes posted besides the type values themselves.
inline constexpr std::int32_t kErrorSizeMismatch = 87;

// Compresses `sourceLength` bytes into `destination`, whose room
// `*destinationLength` must be at least `sourceLength`. On success
// *destinationLength is the block's stored length, and *noCheck tells whether
// the block carries no integrity check of its own (stored as is, or types 8,
// 32, 34 and 48). An empty list stores the data as is. An unknown type in the
// list posts the type as the error code and fails at once, leaving
// *destinationLength alone (the destination may already hold a candidate).
bool Compress(void* destination, std::uint32_t* destinationLength, bool* noCheck, const void* source,
              std::uint32_t sourceLength, std::uint32_t listLength, const std::uint16_t* list);

// Expands a block of `storedLength` bytes into `destination`. In:
// *length = the expanded length e. Out: the bytes the last decoder produced,
// which the caller compares with e. A stored length of 0 or above e posts
// kErrorSizeMismatch; an unknown type byte posts its value. The destination's
// contents are unspecified after a failure.
bool Decompress(void* destination, std::uint32_t* length, const void* source, std::uint32_t storedLength);

}  // namespace System_SComp
