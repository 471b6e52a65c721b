/*
 * Checks RC4 against known key streams and a known ciphertext, and checks how its state carries
 * the stream position. Each use starts with Init, which sets the state up from a key; Crypt then
 * transforms a buffer in place and advances the state. Encrypting and decrypting are the same
 * operation, provided both begin from a freshly initialised state.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/util/RC4.h"

namespace {

using Corvanth::Util::RC4;

// The range from + n must lie within v, as it is not checked here.
std::string Hex(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n) {
    std::string s;
    char two[3];
    for (std::size_t i = from; i < from + n; ++i) {
        std::snprintf(two, sizeof two, "%02x", v[i]);
        s += two;
    }
    return s;
}

// Crypt XORs the stream into its buffer, so running it over zeros leaves the key stream itself.
std::vector<std::uint8_t> KeyStream(const std::vector<std::uint8_t>& key, std::size_t n) {
    RC4 state;
    RC4::Init(state, key.data(), key.size());
    std::vector<std::uint8_t> zeros(n, 0);
    RC4::Crypt(state, zeros.data(), zeros.size());
    return zeros;
}

std::vector<std::uint8_t> CountingKey(int bytes) {
    std::vector<std::uint8_t> key;
    for (int i = 1; i <= bytes; ++i) {
        key.push_back(static_cast<std::uint8_t>(i));
    }
    return key;
}

// Key streams of the published RC4 test vectors (keys 0x01 0x02 ... of 40, 64
// and 128 bits) at several offsets.
TEST(RC4Test, PublishedKeyStreams) {
    struct Case {
        int keyBytes;
        std::size_t offset;
        const char* stream;
    };
    const Case kCases[] = {
        {5, 0, "b2396305f03dc027ccc3524a0a1118a8"},     {5, 16, "6982944f18fc82d589c403a47a0d0919"},
        {5, 240, "28cb1132c96ce286421dcaadb8b69eae"},   {5, 4096, "ff25b58995996707e51fbdf08b34d875"},
        {8, 0, "97ab8a1bf0afb96132f2f67258da15a8"},     {8, 4096, "3fb46e2c8f0f068edce8cdcd7dfc5862"},
        {16, 0, "9ac7cc9a609d1ef7b2932899cde41b97"},    {16, 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {16, 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const auto& c : kCases) {
        // The stream can't be entered midway, so it is generated from the start: the rows at
        // offset 4096 produce 4112 bytes and compare the last 16.
        const auto stream = KeyStream(CountingKey(c.keyBytes), c.offset + 16);
        EXPECT_EQ(Hex(stream, c.offset, 16), c.stream) << c.keyBytes * 8 << " bits @" << c.offset;
    }
}

TEST(RC4Test, TextKeyExample) {
    std::string text = "Plaintext";
    RC4 state;
    // The length 3 leaves out the literal's terminator, which would otherwise become part of the
    // key.
    RC4::Init(state, "Key", 3);
    RC4::Crypt(state, text.data(), text.size());
    EXPECT_EQ(Hex(std::vector<std::uint8_t>(text.begin(), text.end()), 0, text.size()), "bbf316e8d940af0ad3");
}

// The stream position lives in the state: pieces of any size continue one stream,
// and a second state from the same key undoes it.
TEST(RC4Test, PiecewiseCryptContinuesTheStreamAndTwiceRestores) {
    std::mt19937 rng(17);
    std::vector<std::uint8_t> data(5000);
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(rng());
    }
    const std::vector<std::uint8_t> key = {0xde, 0xad, 0xbe, 0xef, 0x01};
    std::vector<std::uint8_t> whole = data;
    RC4 one;
    RC4::Init(one, key.data(), key.size());
    RC4::Crypt(one, whole.data(), whole.size());

    std::vector<std::uint8_t> pieces = data;
    RC4 two;
    RC4::Init(two, key.data(), key.size());
    for (std::size_t at = 0; at < pieces.size();) {
        // A piece can be empty or longer than 256 bytes, so the state also has to carry over both
        // cases. The minimum keeps the last piece inside the buffer.
        const std::size_t n = std::min<std::size_t>(rng() % 300, pieces.size() - at);
        RC4::Crypt(two, pieces.data() + at, n);
        at += n;
    }
    EXPECT_EQ(pieces, whole);
    // Without this check a Crypt that changed nothing would pass the other two comparisons.
    EXPECT_NE(whole, data);

    // Decrypting needs a new state, since the other two already stand 5000 bytes into the stream.
    RC4 back;
    RC4::Init(back, key.data(), key.size());
    RC4::Crypt(back, whole.data(), whole.size());
    EXPECT_EQ(whole, data);
}

TEST(RC4Test, EmptyKeyLeavesTheIdentityPermutation) {
    RC4 state;
    // A null key is accepted with length 0, and no key bytes means that nothing gets swapped.
    RC4::Init(state, nullptr, 0);
    for (int n = 0; n < 256; ++n) {
        ASSERT_EQ(state.permutation[n], n);
    }
    EXPECT_EQ(state.i, 0);
    EXPECT_EQ(state.j, 0);
}

}  // namespace
