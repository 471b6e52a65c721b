/*
 * Checks FNV, lookup2, lookup3, CRC-32 and Adler-32 results against fixed values, against each
 * other and, for CRC-32, against a direct zlib call. Tables hold the known answers, while buffers
 * from RandomBytes feed the checks on alignment, byte order, single-bit changes and running
 * values. Several tests pass one call's result in as the next call's start value, so the position
 * and meaning of that argument matter throughout. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/util/Hash.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace Corvanth::Util;
using zn::test::RandomBytes;

// Null and empty text both give the start value back unchanged: 0x811c9dc5 by default for 32 bits,
// and 1234 when 1234 was passed in. Chaining must equal hashing in one go, so "bar" started from
// the hash of "foo" gives the hash of "foobar". The no-case forms fold to upper case: "a" hashes
// as "A" does.
TEST(FnvTest, KnownValues) {
    struct Case {
        const char* what;
        // Both widths share one table, as a 32-bit result widens to 64 bits without loss. The
        // hashes are computed while the table is built, so the loop below only compares.
        std::uint64_t got, want;
    };
    const Case kCases[] = {
        {"1a32 empty", HashFnv1a32(""), 0x811c9dc5u},
        {"1a32 null", HashFnv1a32(static_cast<const char*>(nullptr)), 0x811c9dc5u},
        {"1a32 a", HashFnv1a32("a"), 0xe40c292cu},
        {"1a32 foobar", HashFnv1a32("foobar"), 0xbf9cf968u},
        {"1a32 bytes", HashFnv1a32(static_cast<const void*>("foobar"), 6), 0xbf9cf968u},
        {"1a32 start", HashFnv1a32("bar", HashFnv1a32("foo")), 0xbf9cf968u},
        {"1-32 a", HashFnv1_32("a", 0x811c9dc5u), 0x050c5d7eu},
        {"1-32 foobar", HashFnv1_32("foobar", 0x811c9dc5u), 0x31f0b262u},
        {"1-32 null", HashFnv1_32(nullptr, 1234u), 1234u},
        {"1a64 a", HashFnv1a64("a"), 0xaf63dc4c8601ec8cull},
        {"1a64 A", HashFnv1a64("A"), 0xaf63fc4c860222ecull},
        {"1a64 foobar", HashFnv1a64("foobar"), 0x85944171f73967e8ull},
        {"1a64 null", HashFnv1a64(static_cast<const char*>(nullptr)), 0xcbf29ce484222325ull},
        {"1a64 nocase a", HashFnv1a64NoCase("a"), 0xaf63fc4c860222ecull},
        {"1a32 nocase", HashFnv1a32NoCase("fooBAR"), HashFnv1a32("FOOBAR")},
        {"1a32 nocase bytes", HashFnv1a32NoCase("fooBAR", 3), HashFnv1a32("FOO")},
        {"1a64 nocase bytes", HashFnv1a64NoCase("fooBAR", 6), HashFnv1a64("FOOBAR")},
        {"1a32 nocase null", HashFnv1a32NoCase(nullptr), 0x811c9dc5u},
        // Bytes above 0x7f are unsigned: a sign-extended 0xff would flip the high bits.
        {"1a32 high byte", HashFnv1a32("\xff"), (0x811c9dc5u ^ 0xffu) * 16777619u},
        {"1-32 high byte", HashFnv1_32("\xff", 0u), 0xffu},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
}

// The published lookup3 self-test values.
TEST(Lookup3Test, PublishedSelfTestValues) {
    const char* kText = "Four score and seven years ago";
    struct Case {
        const char* key;
        std::size_t length;
        // The first pair holds the seeds passed in, the second the two hashes expected back.
        std::uint32_t primary, secondary, wantPrimary, wantSecondary;
    };
    const Case kCases[] = {
        {"", 0, 0, 0, 0xdeadbeef, 0xdeadbeef},
        {"", 0, 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
        {"", 0, 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
        {kText, 30, 0, 0, 0x17770551, 0xce7226e6},
        {kText, 30, 0, 1, 0xe3607cae, 0xbd371de4},
        {kText, 30, 1, 0, 0xcd628161, 0x6cbea4b3},
    };
    for (const auto& c : kCases) {
        // HashLittle2 reads its seeds from these variables and overwrites them with the results,
        // so it works on copies and the failure text can still print the seeds.
        std::uint32_t p = c.primary, s = c.secondary;
        HashLittle2(c.key, c.length, &p, &s);
        EXPECT_EQ(p, c.wantPrimary) << c.length << " " << c.primary << " " << c.secondary;
        EXPECT_EQ(s, c.wantSecondary) << c.length << " " << c.primary << " " << c.secondary;
    }
    // The single form matches the rows whose secondary seed is 0: start 1 gives 0xcd628161, not
    // the 0xe3607cae of the row with primary 0 and secondary 1.
    EXPECT_EQ(HashLittle(kText, 30, 0), 0x17770551u);
    EXPECT_EQ(HashLittle(kText, 30, 1), 0xcd628161u);
}

TEST(Lookup3Test, EveryAlignmentGivesTheSameHash) {
    const std::string data = RandomBytes(64, 3);
    // The largest offset, 7, plus the longest key, 40, needs 47 bytes, so the 72 here leave room.
    std::vector<std::uint8_t> shifted(64 + 8);
    for (std::size_t length = 0; length <= 40; ++length) {
        const std::uint32_t want = HashLittle(data.data(), length, 0x1234);
        std::uint32_t wantP = 7, wantS = 9;
        HashLittle2(data.data(), length, &wantP, &wantS);
        const std::uint32_t wantBig = HashBig(data.data(), length, 0x1234);
        // Offsets 1 to 7 reach every misalignment of a 4-byte word, and offset 4 also covers a
        // pointer aligned to 4 but not to 8.
        for (std::size_t offset = 1; offset < 8; ++offset) {
            // Only the key is copied. The bytes behind it are zeros or leftovers of earlier
            // rounds, unlike those that follow the prefix in data, so a hash that mixed in bytes
            // past the length would be likely to show up here.
            std::memcpy(shifted.data() + offset, data.data(), length);
            const std::uint8_t* p = shifted.data() + offset;
            EXPECT_EQ(HashLittle(p, length, 0x1234), want) << length << "@" << offset;
            std::uint32_t gotP = 7, gotS = 9;
            HashLittle2(p, length, &gotP, &gotS);
            EXPECT_EQ(gotP, wantP) << length << "@" << offset;
            EXPECT_EQ(gotS, wantS) << length << "@" << offset;
            EXPECT_EQ(HashBig(p, length, 0x1234), wantBig) << length << "@" << offset;
        }
    }
}

// hashword over words equals hashlittle over their little-endian bytes and
// hashbig over their big-endian bytes; the "2" forms with a zero secondary give
// the single forms as their primary.
TEST(Lookup3Test, WordAndByteFormsAgree) {
    // The standard fixes the mt19937 sequence for a given seed, so a failure repeats with the same
    // words.
    std::mt19937 rng(5);
    for (std::size_t count = 0; count <= 13; ++count) {
        std::vector<std::uint32_t> words(count);
        std::vector<std::uint8_t> little(4 * count), big(4 * count);
        for (std::size_t i = 0; i < count; ++i) {
            words[i] = rng();
            for (int b = 0; b < 4; ++b) {
                // Shifts make the bytes independent of the host's byte order: 0x11223344 is stored
                // as 44 33 22 11 in little and as 11 22 33 44 in big.
                little[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
                big[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (24 - 8 * b));
            }
        }
        const std::uint32_t start = rng();
        const std::uint32_t h = HashWord(words.data(), count, start);
        EXPECT_EQ(HashLittle(little.data(), little.size(), start), h) << count;
        EXPECT_EQ(HashBig(big.data(), big.size(), start), h) << count;
        std::uint32_t p = start, s = 0;
        HashWord2(words.data(), count, &p, &s);
        EXPECT_EQ(p, h) << count;
        std::uint32_t lp = start, ls = 0;
        HashLittle2(little.data(), little.size(), &lp, &ls);
        EXPECT_EQ(lp, h) << count;
        // No single form returns the secondary hash, so the word and byte forms are checked
        // against each other.
        EXPECT_EQ(ls, s) << count;
    }
}

// Dropping the last byte or flipping the lowest bit of one byte must change the hash. A 32-bit
// hash can collide, so this holds for these fixed inputs and not for every possible one; another
// seed for RandomBytes means other inputs.
TEST(Lookup3Test, EveryByteAndLengthMatters) {
    const std::string data = RandomBytes(40, 11);
    for (std::size_t length = 1; length <= data.size(); ++length) {
        const std::uint32_t h = HashLittle(data.data(), length, 0);
        EXPECT_NE(HashLittle(data.data(), length - 1, 0), h) << length;
        for (std::size_t i = 0; i < length; ++i) {
            std::string changed = data.substr(0, length);
            changed[i] ^= 1;
            EXPECT_NE(HashLittle(changed.data(), length, 0), h) << length << " byte " << i;
            EXPECT_NE(HashBig(changed.data(), length, 0), HashBig(data.data(), length, 0)) << length;
            EXPECT_NE(HashLookup2(changed.data(), length, 0), HashLookup2(data.data(), length, 0)) << length;
        }
    }
}

TEST(Lookup2Test, CaseFoldIsAsciiLowerOnly) {
    const char kMixed[] = "Some/Path/FILE_Name.TXT\xC4\xD6";  // two bytes above ASCII, kept as they are
    const char kLower[] = "some/path/file_name.txt\xC4\xD6";
    // The terminator is left out, which gives 25 bytes. kLower has the same length, so n serves
    // both.
    const std::size_t n = sizeof kMixed - 1;
    EXPECT_EQ(HashLookup2NoCase(kMixed, n, 77), HashLookup2(kLower, n, 77));
    EXPECT_NE(HashLookup2(kMixed, n, 77), HashLookup2(kLower, n, 77));
    const char kHigh[] = "\xE4\xF6";  // would equal kMixed's tail only under a locale fold
    // 0xC4 and 0xE4 differ by 0x20, just as 'A' and 'a' do, so a fold that set that bit on every
    // byte would fail here.
    EXPECT_NE(HashLookup2NoCase("\xC4\xD6", 2, 0), HashLookup2(kHigh, 2, 0));
    EXPECT_EQ(HashLookup2String(kLower, 77), HashLookup2(kLower, n, 77));
    // Null hashes as empty text and still takes the start value into account.
    EXPECT_EQ(HashLookup2String(nullptr, 77), HashLookup2("", 0, 77));
}

// The start value chains: zero-length inputs hashed with the previous result
// must keep changing (the published null-string check).
TEST(Lookup2Test, ChainedEmptyHashesAllDiffer) {
    std::vector<std::uint32_t> seen;
    std::uint32_t h = 0;
    for (int i = 0; i < 8; ++i) {
        h = HashLookup2("", 0, h);
        // Comparing with every earlier value, not just the last, also catches a longer cycle. The
        // new value is stored only afterwards, or it would meet itself.
        for (auto s : seen) {
            EXPECT_NE(s, h);
        }
        seen.push_back(h);
    }
}

// The start value comes last in these wrappers: 0 begins a CRC-32 and 1 begins an Adler-32.
TEST(ChecksumTest, ZlibValuesAndArgumentOrder) {
    EXPECT_EQ(Crc32("123456789", 9, 0), 0xcbf43926u);
    EXPECT_EQ(Adler32("Wikipedia", 9, 1), 0x11e60398u);
    const std::string a = RandomBytes(1000, 1), b = RandomBytes(777, 2), ab = a + b;
    // Running values continue where the first piece ended.
    EXPECT_EQ(Crc32(b.data(), b.size(), Crc32(a.data(), a.size(), 0)), Crc32(ab.data(), ab.size(), 0));
    EXPECT_EQ(Adler32(b.data(), b.size(), Adler32(a.data(), a.size(), 1)), Adler32(ab.data(), ab.size(), 1));
    // Here both pieces are summed independently from 1. Combining them takes only the length of
    // the second piece, and the order of the two sums matters.
    EXPECT_EQ(Adler32Combine(Adler32(a.data(), a.size(), 1), Adler32(b.data(), b.size(), 1),
                             static_cast<std::int64_t>(b.size())),
              Adler32(ab.data(), ab.size(), 1));
    // zlib's own function takes the running value first, the reverse of the wrapper's order.
    EXPECT_EQ(Crc32(ab.data(), ab.size(), 0), crc32(0, reinterpret_cast<const Bytef*>(ab.data()), ab.size()));
}

}  // namespace
