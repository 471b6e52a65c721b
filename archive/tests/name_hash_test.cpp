/*
 * Checks the name hash, the in-place block cipher and the file key derived from that hash. Hash
 * tests compare two names, or a name with a value worked out from the format constants; cipher
 * tests run a fixed byte pattern through EncryptBlock and DecryptBlock. The file-key test takes
 * its expected values from HashString, so it shows which part of a name is hashed, not whether the
 * hash is right.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/NameHash.h"

namespace Corvanth::Dunvex {
namespace {

// The loops below cover only the types listed here, so a new hash type needs an entry to be
// tested.
constexpr HashType kAllTypes[] = {HashType::kTableIndex, HashType::kNameA, HashType::kNameB,
                                  HashType::kFileKey};

// Byte i is i * 37 + 11 modulo 256: 11, 48, 85 and, past the wrap at i = 7, 14. As 37 is odd, no
// value repeats within 256 bytes, so shifted or swapped bytes show up.
std::vector<std::uint8_t> Pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return out;
}

TEST(NameHash, NamesThatDifferOnlyInCaseOrSeparatorHashEqual) {
    const std::pair<const char*, const char*> same[] = {
        {"data\\art\\sprite.png", "DATA/ART/SPRITE.PNG"},
        {"a/b\\c", "A\\B/C"},
        {"(notes) v2.txt", "(NOTES) V2.TXT"},
        {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    };
    for (const auto& [a, b] : same) {
        for (HashType t : kAllTypes)
            EXPECT_EQ(HashString(a, t), HashString(b, t)) << a << " / " << b << " type " << int(t);
    }
}

TEST(NameHash, OtherBytesAreNotFolded) {
    // Each pair differs in one byte that the fold map must keep apart.
    const std::pair<std::string, std::string> different[] = {
        {"name", "name "},               // one more trailing blank
        {"caf\xC3\xA9", "CAF\xC3\x89"},  // non-ASCII case is not folded
        {"\x80", "\xA0"},                // high bytes hash as themselves
        {"\xE0", "\xC0"},                // Latin-1 letters too
        {"a_b", "a-b"},                  // neither is a separator
        {"[x]", "{x}"},                  // the bytes 32 apart from letters
        {"@", "`"},
    };
    for (const auto& [a, b] : different) {
        for (HashType t : kAllTypes)
            EXPECT_NE(HashString(a.c_str(), t), HashString(b.c_str(), t))
                << a << " / " << b << " type " << int(t);
    }
}

TEST(NameHash, EmptyNameGivesTheStartValueAndTypesDiffer) {
    for (HashType t : kAllTypes)
        EXPECT_EQ(HashString("", t), Format::kHashStart1);
    const char* name = "scripts/main.lua";
    EXPECT_NE(HashString(name, HashType::kNameA), HashString(name, HashType::kNameB));
    EXPECT_NE(HashString(name, HashType::kTableIndex), HashString(name, HashType::kFileKey));
    // The kNameB hash fills the upper half. The braces widen it first, since shifting a 32-bit
    // value by 32 is undefined.
    EXPECT_EQ(HashString64(name),
              std::uint64_t{HashString(name, HashType::kNameB)} << 32 | HashString(name, HashType::kNameA));
}

TEST(NameHash, HashFollowsTheWrittenStep) {
    // One byte worked by hand from the constants: a = (H1 + H2) ^ T[type][fold(c)],
    // the result; and a second byte uses b = f + a + 33 * b + 3.
    const std::uint32_t h1 = Format::kHashStart1, h2 = Format::kHashStart2;
    for (HashType t : kAllTypes) {
        // The type's numeric value picks the row, so enum order and table order must agree.
        const auto* row = Format::kMixingTable[static_cast<int>(t)];
        // The folded byte enters both the table index and the sum: 'q' counts as 'Q' (81), '/' as
        // a backslash.
        constexpr std::uint8_t kFoldedQ = 'Q', kFoldedSlash = '\\';
        const std::uint32_t a1 = (h1 + h2) ^ row[kFoldedQ];
        EXPECT_EQ(HashString("q", t), a1);
        const std::uint32_t b1 = kFoldedQ + a1 + 33 * h2 + 3;
        EXPECT_EQ(HashString("q/", t), (a1 + b1) ^ row[kFoldedSlash]);
    }
}

TEST(TableCipher, EncryptThenDecryptGivesTheInputBackForEveryLength) {
    for (std::uint32_t key : {0u, 1u, kHashTableKey, kBlockTableKey, 0xFFFFFFFFu}) {
        for (std::uint32_t length = 0; length <= 40; ++length) {
            SCOPED_TRACE(testing::Message() << "key " << key << " length " << length);
            const std::vector<std::uint8_t> plain = Pattern(length);
            std::vector<std::uint8_t> buffer = plain;
            EncryptBlock(buffer.data(), length, key);
            if (length >= 4)
                EXPECT_NE(buffer, plain);
            else
                EXPECT_EQ(buffer, plain) << "fewer than four bytes stay as they are";
            // The tail starts at length / 4 * 4: for length 7 that is 4, so bytes 4 to 6 are
            // compared.
            for (std::uint32_t i = length / 4 * 4; i < length; ++i)
                EXPECT_EQ(buffer[i], plain[i]) << "trailing byte " << i;
            DecryptBlock(buffer.data(), length, key);
            EXPECT_EQ(buffer, plain);
        }
    }
}

TEST(TableCipher, EighteenBytesChangeOnlyInTheirFirstSixteen) {
    const std::vector<std::uint8_t> plain = Pattern(18);
    for (auto cipher : {&EncryptBlock, &DecryptBlock}) {
        std::vector<std::uint8_t> buffer = plain;
        cipher(buffer.data(), 18, kHashTableKey);
        for (int word = 0; word < 4; ++word)
            EXPECT_NE(std::vector<std::uint8_t>(buffer.begin() + 4 * word, buffer.begin() + 4 * word + 4),
                      std::vector<std::uint8_t>(plain.begin() + 4 * word, plain.begin() + 4 * word + 4))
                << "word " << word;
        EXPECT_EQ(buffer[16], plain[16]);
        EXPECT_EQ(buffer[17], plain[17]);
    }
}

TEST(TableCipher, DecryptionFeedsTheDecipheredWord) {
    // A change in one ciphertext word spoils the words after it, not those before.
    std::vector<std::uint8_t> buffer = Pattern(16);
    const std::vector<std::uint8_t> plain = buffer;
    EncryptBlock(buffer.data(), 16, kBlockTableKey);
    // Byte 5 lies in the second word (bytes 4 to 7), so the first word must survive, while the
    // last two, deciphered after a wrong word, must not.
    buffer[5] ^= 0x01;
    DecryptBlock(buffer.data(), 16, kBlockTableKey);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 4),
              std::vector<std::uint8_t>(plain.begin(), plain.begin() + 4));
    EXPECT_NE(buffer[5], plain[5]);
    EXPECT_NE(std::vector<std::uint8_t>(buffer.begin() + 8, buffer.end()),
              std::vector<std::uint8_t>(plain.begin() + 8, plain.end()));
}

TEST(TableCipher, WrongKeyGivesOtherBytes) {
    std::vector<std::uint8_t> buffer = Pattern(64);
    const std::vector<std::uint8_t> plain = buffer;
    EncryptBlock(buffer.data(), 64, kHashTableKey);
    DecryptBlock(buffer.data(), 64, kBlockTableKey);
    EXPECT_NE(buffer, plain);
}

TEST(FileKey, BaseNameAfterTheLastSeparatorAndTheAdjustment) {
    const std::uint32_t plain = HashString("sprite.png", HashType::kFileKey);
    struct Case {
        const char* name;
        std::uint32_t expected;
    };
    // A name ending in a separator has an empty base name, and null counts as an empty name.
    const Case names[] = {
        {"sprite.png", plain},
        {"data\\art\\sprite.png", plain},
        {"data/art/SPRITE.PNG", plain},
        {"a\\b/sprite.png", plain},
        {"dir/", HashString("", HashType::kFileKey)},
        {nullptr, HashString("", HashType::kFileKey)},
    };
    // With no flags set, the position, offset and size (111, 222, 333) must not affect the key.
    for (const Case& c : names)
        EXPECT_EQ(FileKey(c.name, 0, 111, 222, 333), c.expected) << (c.name ? c.name : "(null)");

    // (position + key - archive offset) XOR size, on 32 bits with wrap-around.
    const std::uint32_t pos = 0x00001000, offset = 0x00000200, size = 0x0000ABCD;
    // Here pos - offset is 0xE00, so the key is (plain + 0xE00) ^ 0xABCD.
    EXPECT_EQ(FileKey("x\\sprite.png", kBlockFlagKeyAdjusted, pos, offset, size),
              ((pos + plain - offset) ^ size));
    // Subtracting 0xFFFFFFFF modulo 2^32 adds 1 and XOR with 0 changes nothing, which leaves plain
    // + 1.
    EXPECT_EQ(FileKey("sprite.png", kBlockFlagKeyAdjusted | 0x00010000 | 0x200, 0, 0xFFFFFFFF, 0), plain + 1);
    EXPECT_EQ(FileKey("sprite.png", 0x00010000, pos, offset, size), plain) << "only the adjust flag adjusts";
}

}  // namespace
}  // namespace Corvanth::Dunvex
