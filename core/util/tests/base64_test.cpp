/*
 * Runs Base64Encode and Base64Decode over fixed vectors, tight capacities, malformed text and
 * random data. In both calls the length argument carries the capacity in and the bytes written
 * out, so a test sets it again before the next call. Buffers filled with '#' show whether a call
 * wrote where it should not.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/util/Base64.h"

namespace {

using Corvanth::Util::Base64Decode;
using Corvanth::Util::Base64Encode;

// Gives the encoder exactly the room it needs, four characters per started group of three bytes: 4
// bytes give 4 * ((4 + 2) / 3) = 8. No room is left for a terminator, so the encoder must not ask
// for one.
std::string Encode(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3), '#');
    std::size_t length = out.size();
    EXPECT_TRUE(Base64Encode(out.data(), &length, in.data(), in.size()));
    EXPECT_EQ(length, out.size());
    return out;
}

// The reference vectors of the standard alphabet.
TEST(Base64Test, ReferenceVectorsBothWays) {
    const std::pair<const char*, const char*> kVectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : kVectors) {
        EXPECT_EQ(Encode(plain), encoded) << plain;
        std::string text = encoded;
        std::vector<char> out(text.size() / 4 * 3 + 1, '#');
        // The decoder wants three bytes of capacity per group even if padding yields fewer: "Zg=="
        // needs 3, and count comes back as 1. The extra byte in the buffer is the guard checked
        // below.
        std::size_t count = text.size() / 4 * 3;
        ASSERT_TRUE(Base64Decode(out.data(), &count, text.data(), text.size())) << encoded;
        EXPECT_EQ(std::string(out.data(), count), plain);
        EXPECT_EQ(out[text.size() / 4 * 3], '#');  // nothing beyond the capacity
    }
}

TEST(Base64Test, EncodeChecksCapacityBeforeWriting) {
    char out[8];
    std::size_t length = 0;
    // Empty input needs no room, so a null destination with capacity 0 succeeds.
    EXPECT_TRUE(Base64Encode(nullptr, &length, "", 0));
    EXPECT_EQ(length, 0u);

    std::memset(out, '#', sizeof out);
    // Four bytes need eight characters. One short must fail with the length and the buffer
    // untouched.
    length = 7;
    EXPECT_FALSE(Base64Encode(out, &length, "abcd", 4));
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(std::string(out, 8), "########");

    length = 8;
    EXPECT_TRUE(Base64Encode(out, &length, "abcd", 4));
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(std::string(out, 8), "YWJjZA==");
}

TEST(Base64Test, DecodeFailures) {
    struct Case {
        const char* text;
        std::size_t capacity;
        bool ok;
        // The count expected after the call, also on failure: whole groups decoded before the bad
        // one still count, while a wrong size or capacity gives 0.
        std::size_t written;
        const char* bytes;
    };
    const Case kCases[] = {
        {"Zm9", 3, false, 0, ""},           // not a multiple of 4
        {"Zm9v", 2, false, 0, ""},          // capacity below 3 per group
        {"Zm9vYmFy", 5, false, 0, ""},      // the same for two groups
        {"Zm=v", 3, false, 0, ""},          // '=' third but not fourth
        {"Z===", 3, false, 0, ""},          // padding in the second place
        {"Zm9vYm*y", 6, false, 3, "foo"},   // bad character: the bytes before it count
        {"Zm9vY\nFy", 6, false, 3, "foo"},  // no line breaks
        {"Zg==!!!!", 6, true, 1, "f"},      // stops after the padded group
        {"Zm8=Zm9v", 6, true, 2, "fo"},
        {"Zm9v====", 6, false, 3, "foo"},  // a group of padding alone is invalid
    };
    for (const auto& c : kCases) {
        char out[16];
        std::memset(out, '#', sizeof out);
        std::size_t count = c.capacity;
        EXPECT_EQ(Base64Decode(out, &count, c.text, std::strlen(c.text)), c.ok) << c.text;
        EXPECT_EQ(count, c.written) << c.text;
        EXPECT_EQ(std::string(out, count), c.bytes) << c.text;
        // The byte after the counted ones is untouched, so a bad group leaves no partial output
        // behind: for "Zm9vYm*y" out[3] is still '#'.
        EXPECT_EQ(out[count], '#') << c.text;
    }
}

// Lengths 0 to 299 meet each remainder modulo 3, hence texts with no, one and two padding
// characters.
TEST(Base64Test, RandomRoundTrips) {
    std::mt19937 rng(42);
    for (std::size_t n = 0; n < 300; ++n) {
        std::string data(n, '\0');
        for (auto& c : data) {
            c = static_cast<char>(rng());
        }
        const std::string text = Encode(data);
        std::string back(text.size() / 4 * 3, '\0');
        std::size_t count = back.size();
        ASSERT_TRUE(Base64Decode(back.data(), &count, text.data(), text.size()));
        // Drops the room that padding left unused: 4 bytes encode to 8 characters, the capacity is
        // 6 and count is 4.
        back.resize(count);
        ASSERT_EQ(back, data) << n;
    }
}

}  // namespace
