// Non-cryptographic hashes: the FNV family, Bob Jenkins' lookup2 and lookup3, and
// zlib's Adler-32 and CRC-32 checksums.
//
// Results are bit-exact with the published algorithms: stored data (archive name
// hashes, identifiers) depends on them. Every byte is taken as unsigned. The FNV
// "NoCase" forms upper-case each byte with toupper (C locale); lookup2's NoCase form
// lower-cases ASCII 'A'..'Z' only, so the two folds never agree with each other.
// A null string hashes like the empty one.
//
// Note on overloads: the string forms take (text, start). To hash bytes held in a
// char array with the default start, call the (data, length) form through a
// `const void*` or give the start too, or the string form will be chosen.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanth::Util {

inline constexpr std::uint32_t kFnv32Prime = 16777619u;
inline constexpr std::uint32_t kFnv32OffsetBasis = 0x811c9dc5u;
inline constexpr std::uint64_t kFnv64Prime = 0x100000001b3ull;
inline constexpr std::uint64_t kFnv64OffsetBasis = 0xcbf29ce484222325ull;

// FNV-1 (multiply, then XOR), 32-bit.
std::uint32_t HashFnv1_32(const void* data, std::size_t length, std::uint32_t start);
std::uint32_t HashFnv1_32(const char* text, std::uint32_t start);

// FNV-1a (XOR, then multiply), 32-bit.
std::uint32_t HashFnv1a32(const void* data, std::size_t length, std::uint32_t start = kFnv32OffsetBasis);
std::uint32_t HashFnv1a32(const char* text, std::uint32_t start = kFnv32OffsetBasis);
std::uint32_t HashFnv1a32NoCase(const void* data, std::size_t length);
std::uint32_t HashFnv1a32NoCase(const char* text);

// FNV-1a, 64-bit.
std::uint64_t HashFnv1a64(const void* data, std::size_t length, std::uint64_t start = kFnv64OffsetBasis);
std::uint64_t HashFnv1a64(const char* text, std::uint64_t start = kFnv64OffsetBasis);
std::uint64_t HashFnv1a64NoCase(const void* data, std::size_t length);
std::uint64_t HashFnv1a64NoCase(const char* text);

// lookup2 hash().
std::uint32_t HashLookup2(const void* data, std::size_t length, std::uint32_t start);
// lookup2 over the bytes with ASCII capitals turned into small letters.
std::uint32_t HashLookup2NoCase(const void* data, std::size_t length, std::uint32_t start);
std::uint32_t HashLookup2String(const char* text, std::uint32_t start);

// lookup3 hashword / hashword2 over `count` 32-bit words.
std::uint32_t HashWord(const std::uint32_t* words, std::size_t count, std::uint32_t start);
void HashWord2(const std::uint32_t* words, std::size_t count, std::uint32_t* primary,
               std::uint32_t* secondary);

// lookup3 hashlittle / hashlittle2 / hashbig. Any alignment of the input gives the
// same result.
std::uint32_t HashLittle(const void* data, std::size_t length, std::uint32_t start);
void HashLittle2(const void* data, std::size_t length, std::uint32_t* primary, std::uint32_t* secondary);
std::uint32_t HashBig(const void* data, std::size_t length, std::uint32_t start);

// zlib checksums; `start` is the running value (zlib begins Adler-32 at 1 and
// CRC-32 at 0).
std::uint32_t Adler32(const void* data, std::size_t length, std::uint32_t start);
// The Adler-32 of two pieces joined, from the checksums of each and the second's length.
std::uint32_t Adler32Combine(std::uint32_t first, std::uint32_t second, std::int64_t secondLength);
std::uint32_t Crc32(const void* data, std::size_t length, std::uint32_t start);

}  // namespace Corvanth::Util
