/*
 * Checks conversions between numbers, digests and text in both directions. The parsers take null
 * and malformed input without failing, the buffer forms either write the whole text with its
 * terminator or return null, and the string forms have no length limit to respect. Digest text is
 * written and read back to show that the two directions agree.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/util/NumberText.h"

namespace {

using namespace Corvanth::Util;

TEST(NumberTextTest, Parsing) {
    // Leading blanks are skipped and parsing stops at the first character that is not a digit.
    EXPECT_EQ(StringToInt("  -42xyz"), -42);
    EXPECT_EQ(StringToInt(std::string("1234")), 1234);
    EXPECT_EQ(StringToInt(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(StringToInt64("9000000000"), 9000000000LL);
    // The smallest value has no positive counterpart in 64 bits, so parsing the digits first and
    // negating afterwards would overflow.
    EXPECT_EQ(StringToInt64(std::string("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(StringToInt64(static_cast<const char*>(nullptr)), 0);

    struct Case {
        const char* text;
        std::uint64_t value;
    };
    // Each character shifts the value left by four bits and adds its digit. One that is not a hex
    // digit adds 0 instead of ending the parse, so "1g" gives 0x10, which is 16.
    const Case kHex[] = {
        {"", 0},
        {"ff", 255},
        {"FF", 255},
        {"1g", 16},
        {"0x10", 16},  // 'x' counts as 0
        {"ffffffffffffffff", 0xffffffffffffffffull},
        {"123456789abcdef0", 0x123456789abcdef0ull},
        {"77123456789abcdef0", 0x123456789abcdef0ull},  // digits past 16 fall outside
    };
    for (const auto& c : kHex) {
        EXPECT_EQ(HexStringToUInt64(c.text), c.value) << c.text;
        EXPECT_EQ(HexStringToUInt64(std::string(c.text)), c.value) << c.text;
    }
    EXPECT_EQ(HexStringToUInt64(static_cast<const char*>(nullptr)), 0u);
}

TEST(NumberTextTest, TextFormsCopyOnlyWhenTheTerminatorFits) {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    // The size counts the terminator, so five digits need six bytes. A refused call leaves the
    // buffer as it was.
    EXPECT_EQ(Int64ToText(12345, buffer, 5), nullptr);
    EXPECT_EQ(std::string(buffer, 8), "########");
    EXPECT_EQ(Int64ToText(12345, buffer, 6), buffer);
    EXPECT_STREQ(buffer, "12345");
    EXPECT_EQ(Int64ToText(1, nullptr, 6), nullptr);
    EXPECT_EQ(Int64ToText(1, buffer, 0), nullptr);

    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(Hex64ToText(255, buffer, 2), nullptr);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_STREQ(Hex64ToText(255, buffer, 3), "ff");
    EXPECT_EQ(DoubleToText(2.5, buffer, 4), nullptr);
    EXPECT_STREQ(DoubleToText(2.5, buffer, 5), "2.50");

    char wide[32];
    EXPECT_STREQ(Int64ToText(std::numeric_limits<std::int64_t>::min(), wide, sizeof wide),
                 "-9223372036854775808");
    EXPECT_STREQ(Hex64ToText(0xffffffffffffffffull, wide, sizeof wide), "ffffffffffffffff");
    // The double nearest to 0.005 lies slightly above it, so two decimals round away from zero.
    EXPECT_STREQ(DoubleToText(-0.005, wide, sizeof wide), "-0.01");
}

TEST(NumberTextTest, StringForms) {
    EXPECT_EQ(Int64ToString(-7), "-7");
    EXPECT_EQ(Hex64ToString(0xabcdef), "abcdef");
    EXPECT_EQ(DoubleToString(2.5), "2.50");
    // A value longer than any small buffer is formatted whole, never cut.
    const std::string huge = DoubleToString(1e300);
    // 1e300 has 301 digits before the point, and ".00" adds three. With the terminator that makes
    // 305 bytes, so 305 is accepted below and 304 refused.
    EXPECT_EQ(huge.size(), 301u + 3u);
    EXPECT_EQ(huge.substr(0, 2), "10");
    EXPECT_EQ(huge.substr(huge.size() - 3), ".00");
    std::string buffer(400, '#');
    EXPECT_EQ(DoubleToText(1e300, buffer.data(), 305), buffer.data());
    EXPECT_EQ(std::string(buffer.c_str()), huge);
    EXPECT_EQ(DoubleToText(1e300, buffer.data(), 304), nullptr);
}

TEST(NumberTextTest, ThousandsSeparators) {
    // The sign does not count towards a group of three, so -123456 gets no comma after the minus.
    // The two limits check the longest texts.
    const std::pair<std::int64_t, const char*> kCases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {-1000, "-1,000"},
        {-999, "-999"},
        {1234567, "1,234,567"},
        {-123456, "-123,456"},
        {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
        {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
    };
    for (const auto& [value, text] : kCases) {
        EXPECT_EQ(Int64ToStringWithSeparators(value), text) << value;
    }
}

TEST(NumberTextTest, DigestTextRoundTrip) {
    std::uint8_t digest[16];
    for (int i = 0; i < 16; ++i) {
        // Each byte is 0x11 above the last, which gives 0A, 1B, 2C and so on; the final one, 265,
        // wraps to 09. Both nibbles therefore vary, and swapped digits or bytes would show.
        digest[i] = static_cast<std::uint8_t>(i * 17 + 0x0a);
    }
    char text[33];
    std::memset(text, '#', sizeof text);
    // 32 digits need 33 bytes. The digits come out in upper case, while reading accepts either
    // case.
    EXPECT_FALSE(DigestToHex(digest, text, 32));
    EXPECT_EQ(text[0], '#');
    ASSERT_TRUE(DigestToHex(digest, text, 33));
    EXPECT_STREQ(text, "0A1B2C3D4E5F708192A3B4C5D6E7F809");

    std::uint8_t back[16] = {};
    EXPECT_EQ(HexToDigest(back, text), back);
    EXPECT_EQ(std::memcmp(back, digest, 16), 0);
    std::uint8_t lower[16] = {};
    HexToDigest(lower, "0a1b2c3d4e5f708192a3b4c5d6e7f809");
    EXPECT_EQ(std::memcmp(lower, digest, 16), 0);

    std::uint8_t untouched[16];
    std::memset(untouched, 0x5a, 16);
    // Null text leaves the digest alone, unlike text that ends early, which sets the remaining
    // bytes to zero.
    HexToDigest(untouched, nullptr);
    EXPECT_EQ(untouched[0], 0x5a);
    EXPECT_EQ(untouched[15], 0x5a);
}

// A text that ends early is not read past its terminator (under asan the heap
// copy below has no byte after it).
TEST(NumberTextTest, ShortDigestTextIsNotReadPastItsEnd) {
    const std::string shortText = "ABC";
    auto* heap = new char[shortText.size() + 1];
    std::memcpy(heap, shortText.c_str(), shortText.size() + 1);
    std::uint8_t digest[16];
    std::memset(digest, 0x5a, 16);
    HexToDigest(digest, heap);
    delete[] heap;
    EXPECT_EQ(digest[0], 0xab);
    // The lone 'C' becomes the high nibble and the missing digit counts as 0.
    EXPECT_EQ(digest[1], 0xc0);
    for (int i = 2; i < 16; ++i) {
        EXPECT_EQ(digest[i], 0) << i;
    }
}

}  // namespace
