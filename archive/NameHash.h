// The archive format's name hash and table cipher, and the key of an
// enciphered file.
//
// Names hash case-insensitively for ASCII letters and with "/" equal to "\";
// tables and enciphered files are ciphered in place over whole little-endian
// words. The cipher is obfuscation only: its keys are fixed and public, so
// nothing may rely on it for secrecy. Everything here is pure computation on
// the caller's buffers (no state, locks or allocation); any thread may call it.
#pragma once

#include <cstdint>

#include "archive/FormatConstants.h"

namespace Corvanth::Dunvex {

enum class HashType : std::uint32_t {
    kTableIndex = 0,  // start index in the classic hash table
    kNameA = 1,       // name hash A of a hash entry
    kNameB = 2,       // name hash B of a hash entry
    kFileKey = 3,     // cipher key of a file, from its base name
};

// The keys of the classic hash table (and the HET table) and of the classic
// block table (and the BET table).
inline constexpr std::uint32_t kHashTableKey = Format::kHashTableKey;
inline constexpr std::uint32_t kBlockTableKey = Format::kBlockTableKey;

// Block flag: the file's key is adjusted by its position and size.
inline constexpr std::uint32_t kBlockFlagKeyAdjusted = 0x00020000;

// Hash of a NUL-terminated name; the empty name gives the same start value for
// every type.
std::uint32_t HashString(const char* name, HashType type);
// Name hash A in the low word, name hash B in the high word.
std::uint64_t HashString64(const char* name);

// Cipher `length / 4` little-endian words in place; the last 0 to 3 bytes stay
// as they are. Decrypting what EncryptBlock made with the same key and length
// gives the original bytes back.
void EncryptBlock(void* buffer, std::uint32_t length, std::uint32_t key);
void DecryptBlock(void* buffer, std::uint32_t length, std::uint32_t key);

// The cipher key of a file: the hash of its base name (after the last "/" or
// "\"; null counts as the empty name). With kBlockFlagKeyAdjusted in
// `blockFlags` it becomes (position + key - archive offset) XOR file size, on
// the low 32 bits of each.
std::uint32_t FileKey(const char* name, std::uint32_t blockFlags, std::uint32_t positionLow,
                      std::uint32_t archiveOffsetLow, std::uint32_t fileSizeLow);

}  // namespace Corvanth::Dunvex
