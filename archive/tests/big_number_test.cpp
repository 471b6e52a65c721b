// Fixed cases of the big numbers that the random comparison with Python
// cannot pin down: the exact byte and text forms, the library's own answers
// where they differ from plain mathematics (exponent 0 modulo 1, 2 not
// prime), and the scratch pool given back after every operation.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/BigNumber.h"

namespace {

namespace bn = Corvanth::Dunvex::BigNum;

// Owns one library number for the length of a scope. Copying is deleted because two owners would
// free the same number. A default-built Num counts as zero in the tests below.
struct Num {
    bn::BigNumber* p = bn::New();
    Num() = default;
    explicit Num(std::uint32_t v) { bn::SetSmall(p, v); }
    Num(const Num&) = delete;
    Num& operator=(const Num&) = delete;
    ~Num() { bn::Free(p); }
};

std::vector<std::uint8_t> Bytes(bn::BigNumber* n) {
    std::vector<std::uint8_t> out;
    bn::ToBytes(n, out, false);
    return out;
}

TEST(BigNumber, BytesLeastSignificantFirstRoundTrip) {
    const std::vector<std::uint8_t> in = {0x01, 0x00, 0x00, 0x00, 0x02};
    Num a, expected, two;
    bn::FromBytes(a.p, in.data(), in.size());
    // 2^32 x 2 + 1
    bn::SetPowerOfTwo(expected.p, 33);
    bn::Increment(expected.p, expected.p);
    EXPECT_EQ(bn::Compare(a.p, expected.p), 0);
    // The five bytes come back without being padded to a whole number of 32-bit words.
    EXPECT_EQ(Bytes(a.p), in);
}

TEST(BigNumber, ZeroWithoutWordsHasNoBytesButFixedFormIsZeroFilled) {
    // Starts from 77 so that SetZero has something to clear. The preset length and buffer contents
    // below likewise prove that the calls write them.
    Num a(77);
    bn::SetZero(a.p);
    EXPECT_TRUE(Bytes(a.p).empty());
    std::size_t length = 99;
    bn::ToBytes(a.p, &length);
    EXPECT_EQ(length, 0u);
    std::uint8_t fixed[6] = {1, 2, 3, 4, 5, 6};
    bn::ToBytesFixed(a.p, fixed, sizeof fixed);
    for (std::uint8_t b : fixed)
        EXPECT_EQ(b, 0);
}

TEST(BigNumber, DecimalTextOfZeroAndOfTwoToThe32) {
    Num a;
    EXPECT_STREQ(bn::ToDecimalString(a.p), "0");
    bn::SetPowerOfTwo(a.p, 32);
    EXPECT_STREQ(bn::ToDecimalString(a.p), "4294967296");
    // Room for four digits and the terminator. The return value is the length of the whole text,
    // 10, even when it is cut, so a call with no buffer can measure first.
    char buffer[5];
    EXPECT_EQ(bn::ToDecimalString(a.p, buffer, sizeof buffer), 10u);
    EXPECT_STREQ(buffer, "4294");
    EXPECT_EQ(bn::ToDecimalString(a.p, nullptr, 0), 10u);
}

TEST(BigNumber, ExponentZeroGivesOneEvenModuloOne) {
    Num base(12345), zero, one(1), seven(7), r;
    bn::ModPow(r.p, base.p, zero.p, one.p);
    EXPECT_TRUE(bn::IsOne(r.p));
    bn::ModPow(r.p, base.p, zero.p, seven.p);
    EXPECT_TRUE(bn::IsOne(r.p));
    // With a nonzero exponent the result modulo 1 is 0 as usual; only exponent 0 skips that
    // reduction.
    bn::ModPow(r.p, base.p, seven.p, one.p);
    EXPECT_TRUE(bn::IsZero(r.p));
}

TEST(BigNumber, PrefixedFormOfThreeHundredBytesStartsWithItsLengthInBase255) {
    std::vector<std::uint8_t> value(300, 0xA5);
    Num a, back;
    bn::FromBytes(a.p, value.data(), value.size());
    std::size_t length = 0;
    const std::uint8_t* p = bn::ToPrefixedBytes(a.p, &length);
    ASSERT_EQ(length, 303u);
    // 300 = 1 x 255 + 45, so the digits are 1 and 45, most significant first. Digits stay below
    // 255, which leaves 255 free to end the length. Three prefix bytes and 300 value bytes make
    // 303.
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 45);
    EXPECT_EQ(p[2], 255);
    std::size_t consumed = 0;
    bn::FromPrefixedBytes(back.p, p, length, &consumed);
    EXPECT_EQ(consumed, 303u);
    EXPECT_EQ(bn::Compare(a.p, back.p), 0);

    Num zero;
    std::vector<std::uint8_t> prefixed;
    bn::ToPrefixedBytes(zero.p, prefixed, false);
    // A zero has no value bytes and no length digits, so only the end mark remains.
    EXPECT_EQ(prefixed, std::vector<std::uint8_t>{255});
}

TEST(BigNumber, SmallPrimesAsTheLibraryReportsThem) {
    // 561 = 3 x 11 x 17 is a Carmichael number, which passes a plain Fermat test for every base
    // coprime to it. 1031 x 1031 has no factor below 1031, so trial division by smaller primes
    // cannot expose it.
    const struct {
        std::uint32_t value;
        bool prime;
    } cases[] = {{0, false},   {1, false},   {2, false},    {3, true},    {9, false},
                 {561, false}, {1021, true}, {1023, false}, {1031, true}, {1031 * 1031, false}};
    for (const auto& c : cases) {
        Num a(c.value);
        EXPECT_EQ(bn::IsProbablePrime(a.p), c.prime) << c.value;
    }
}

TEST(BigNumber, DividendShorterThanDivisorIsTheRemainder) {
    Num a(5), b, q, r;
    bn::SetPowerOfTwo(b.p, 100);
    bn::Divide(q.p, a.p, b.p);
    bn::Modulo(r.p, a.p, b.p);
    EXPECT_TRUE(bn::IsZero(q.p));
    EXPECT_EQ(bn::Compare(r.p, a.p), 0);
}

TEST(BigNumber, FindPrimeStaysInItsRange) {
    for (std::uint32_t bits : {8u, 12u, 20u, 33u, 64u}) {
        for (std::uint32_t seedValue : {0u, 1u, 0xFFFFFFFFu, 0x12345u}) {
            // The exponent 65537 goes only with the sizes from 16 bits up; the 8- and 12-bit cases
            // use 1.
            Num seed(seedValue), e(bits >= 16 ? 65537 : 1), r, low, high;
            bn::FindPrime(r.p, bits, seed.p, e.p);
            // The range runs from 3 x 2^(bits-2) to 2^bits - 2, so the two top bits are set. For 8
            // bits that is 192 to 254.
            bn::SetPowerOfTwo(low.p, bits - 2);
            bn::MultiplyBySmall(low.p, low.p, 3);
            bn::SetPowerOfTwo(high.p, bits);
            bn::SubtractSmall(high.p, high.p, 2);
            EXPECT_TRUE(bn::IsProbablePrime(r.p)) << bits;
            EXPECT_GE(bn::Compare(r.p, low.p), 0) << bits;
            EXPECT_LE(bn::Compare(r.p, high.p), 0) << bits;
            // A depth of 0 means that the search has returned every scratch number it took,
            // whichever seed it started from.
            EXPECT_EQ(r.p->depth, 0u);
        }
    }
}

TEST(BigNumber, ScratchPoolIsGivenBackAfterNestedOperations) {
    Num a, e, m, r;
    // 2^2047 + 12345 is an odd modulus of 2048 bits. The prime 65537 does not divide it, so the
    // inverse taken below exists.
    bn::SetPowerOfTwo(m.p, 2047);
    bn::AddSmall(m.p, m.p, 12345);
    bn::SetPowerOfTwo(a.p, 1500);
    bn::SetSmall(e.p, 65537);
    bn::ModPow(r.p, a.p, e.p, m.p);
    EXPECT_EQ(r.p->depth, 0u);
    bn::ModInverse(r.p, e.p, m.p);
    EXPECT_EQ(r.p->depth, 0u);
    // r is both an operand and the result here, so the product must not overwrite it before it has
    // been read.
    bn::ModMul(r.p, r.p, e.p, m.p);
    EXPECT_TRUE(bn::IsOne(r.p));  // the inverse times e is 1
    EXPECT_EQ(r.p->depth, 0u);
}

TEST(BigNumber, RandomStartsFromTheDefaultSeedAndAdvancesItsState) {
    Num limit, stateA, stateB, ra, rb, rc;
    bn::SetPowerOfTwo(limit.p, 200);
    bn::Random(ra.p, limit.p, stateA.p);
    bn::Random(rb.p, limit.p, stateB.p);
    EXPECT_EQ(bn::Compare(ra.p, rb.p), 0);  // both started from the default seed
    EXPECT_LT(bn::Compare(ra.p, limit.p), 0);
    // Uses stateA a second time, so a different value shows that the first call changed the state.
    // Below a limit of 2^200 a chance repeat is no concern.
    bn::Random(rc.p, limit.p, stateA.p);
    EXPECT_NE(bn::Compare(ra.p, rc.p), 0);
}

}  // namespace
