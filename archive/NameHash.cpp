/*
 * Hashes file names for table lookup and derives the keys for the block cipher, which encrypts and
 * decrypts buffers in place. Hashes and cipher draw on different rows of one mixing table. FileKey
 * turns a name into the key that EncryptBlock and DecryptBlock take.
 */
#include "archive/NameHash.h"

#include <array>

namespace Corvanth::Dunvex {
namespace {

// Folds ASCII letters to upper case and slash to backslash, so "a/b" and "A\B" hash alike. Bytes
// above 127 stay as they are.
constexpr std::array<std::uint8_t, 256> MakeFoldMap() {
    std::array<std::uint8_t, 256> map{};
    for (int c = 0; c < 256; ++c)
        map[c] = static_cast<std::uint8_t>(c);
    for (int c = 'a'; c <= 'z'; ++c)
        map[c] = static_cast<std::uint8_t>(c - 'a' + 'A');
    map['/'] = '\\';
    return map;
}

constexpr std::array<std::uint8_t, 256> kFold = MakeFoldMap();
constexpr int kCipherRow = 4;

std::uint32_t LoadLE32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void StoreLE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t NextKey(std::uint32_t key) {
    return ((~key << 21) + Format::kKeyUpdate) | (key >> 11);
}

}  // namespace

// The type picks one of the rows 0 to 3, giving independent hashes of one name. The name must not
// be null.
std::uint32_t HashString(const char* name, HashType type) {
    const std::uint32_t* row = Format::kMixingTable[static_cast<std::uint32_t>(type) & 3];
    std::uint32_t a = Format::kHashStart1;
    std::uint32_t b = Format::kHashStart2;
    for (const auto* p = reinterpret_cast<const std::uint8_t*>(name); *p; ++p) {
        const std::uint32_t f = kFold[*p];
        a = (a + b) ^ row[f];
        b = f + a + 33 * b + 3;
    }
    return a;
}

std::uint64_t HashString64(const char* name) {
    return std::uint64_t{HashString(name, HashType::kNameB)} << 32 | HashString(name, HashType::kNameA);
}

// Works on whole 32-bit words; with a length of 10, the last 2 bytes stay unencrypted.
void EncryptBlock(void* buffer, std::uint32_t length, std::uint32_t key) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::uint32_t s = Format::kHashStart2;
    for (std::uint32_t i = 0; i < length / 4; ++i, p += 4) {
        const std::uint32_t plain = LoadLE32(p);
        s += Format::kMixingTable[kCipherRow][key & 0xFF];
        StoreLE32(p, plain ^ (key + s));
        // The running sum takes in the plain word, so each word depends on those before it, and
        // DecryptBlock must recover the plain word before this step.
        s = plain + 33 * s + 3;
        key = NextKey(key);
    }
}

void DecryptBlock(void* buffer, std::uint32_t length, std::uint32_t key) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::uint32_t s = Format::kHashStart2;
    for (std::uint32_t i = 0; i < length / 4; ++i, p += 4) {
        s += Format::kMixingTable[kCipherRow][key & 0xFF];
        const std::uint32_t plain = LoadLE32(p) ^ (key + s);
        StoreLE32(p, plain);
        s = plain + 33 * s + 3;
        key = NextKey(key);
    }
}

std::uint32_t FileKey(const char* name, std::uint32_t blockFlags, std::uint32_t positionLow,
                      std::uint32_t archiveOffsetLow, std::uint32_t fileSizeLow) {
    // Only the part after the last separator counts, so a file keeps its base key when its
    // directory changes. Null is treated as an empty name.
    const char* base = name ? name : "";
    for (const char* p = base; *p; ++p) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    std::uint32_t key = HashString(base, HashType::kFileKey);
    // Binds the key to place and size, so moving such a file requires encrypting it again. Key
    // 0x1000, position 0x300, archive offset 0x100 and size 0x10 give 0x1200 ^ 0x10 = 0x1210.
    if (blockFlags & kBlockFlagKeyAdjusted)
        key = (positionLow + key - archiveOffsetLow) ^ fileSizeLow;
    return key;
}

}  // namespace Corvanth::Dunvex
