/*
 * Checks MD5 and SHA1 against published digests, against the system's tools, and against
 * themselves when the same data arrives in pieces or at odd addresses. A context goes through
 * Init, then its updates, then Final, while the one-shot calls take the whole message. The last
 * group of tests compares the two SHA-1 block functions, first by forcing SHA1 to use each one and
 * then by calling them directly. That forced choice is shared by the whole process, so the fixture
 * undoes it after each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/util/MD5.h"
#include "core/util/SHA1.h"
#include "core/util/internal/SHA1Blocks.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using Corvanth::Util::MD5;
using Corvanth::Util::SHA1;
using zn::test::RandomBytes;

// Two lower-case digits per byte, the same form as the expected strings and the output of md5sum
// and sha1sum, so digests compare as text. The small buffer holds two digits and the terminator.
std::string Hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

std::string Md5Hex(const std::string& data) {
    auto d = MD5::Digest(data.data(), data.size());
    return Hex(d.data(), d.size());
}

// Passes the size explicitly, so zero bytes inside random data are hashed like the rest; the
// string forms of the calls would stop at the first one.
std::string Sha1Hex(const std::string& data) {
    std::uint8_t d[20];
    SHA1::Compute(d, data.data(), data.size());
    return Hex(d, sizeof d);
}

// A message here is a terminated string without inner zeros, because the reference tests also feed
// it to the calls that take no length.
struct Vector {
    const char* message;
    const char* digest;
};

// The last two messages need a second block: 62 characters leave no room for the padding byte and
// the eight-byte length, and 80 are longer than one block.
TEST(MD5Test, MatchesTheReferenceSuite) {
    const Vector kSuite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : kSuite) {
        std::uint8_t out[16];
        MD5::ComputeString(out, v.message);
        EXPECT_EQ(Hex(out, 16), v.digest) << '"' << v.message << '"';
        auto d = MD5::DigestString(v.message);
        EXPECT_EQ(Hex(d.data(), 16), v.digest);
    }
}

// The third message has 56 bytes. With the padding byte and the eight-byte length that makes 65,
// one more than a block, so the padding spills into a second one.
TEST(SHA1Test, MatchesTheStandardExamples) {
    const Vector kExamples[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const auto& v : kExamples) {
        std::uint8_t out[20];
        SHA1::ComputeString(out, v.message);
        EXPECT_EQ(Hex(out, 20), v.digest) << '"' << v.message << '"';
    }
}

TEST(SHA1Test, MillionTimesA) {
    // A piece of 1000 bytes is 15 blocks and 40 bytes, so successive updates start at changing
    // places in the partial block: 0, 40, 16 and so on.
    const std::string block(1000, 'a');
    SHA1 context;
    SHA1::Init(context);
    for (int i = 0; i < 1000; ++i) {
        SHA1::UpdateString(context, block.c_str());
    }
    std::uint8_t out[20];
    SHA1::Final(context, out);
    EXPECT_EQ(Hex(out, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // The same message in one call must give the same digest as the thousand updates.
    EXPECT_EQ(Sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(DigestTest, NullStringIsTheEmptyMessage) {
    std::uint8_t md5[16], sha1[20];
    MD5::ComputeString(md5, nullptr);
    EXPECT_EQ(Hex(md5, 16), "d41d8cd98f00b204e9800998ecf8427e");
    SHA1::ComputeString(sha1, nullptr);
    EXPECT_EQ(Hex(sha1, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    MD5 m;
    MD5::Init(m);
    MD5::UpdateString(m, nullptr);
    // A length of 0 adds nothing even though the pointer leads to text, so the digest stays that
    // of the empty message.
    MD5::Update(m, "ignored", 0);
    MD5::Final(m, md5);
    EXPECT_EQ(Hex(md5, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

// Pieces of random sizes, crossing block boundaries in every way, must give the
// one-shot digest.
TEST(DigestTest, RandomSplitUpdatesEqualOneShot) {
    std::mt19937 rng(20240611);
    // The sizes sit around the padding limits: 55 bytes plus 9 of padding and length fill one
    // block exactly, 56 spill into the next, and 119 and 120 do the same one block later.
    for (std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 65537u}) {
        const std::string data = RandomBytes(length, static_cast<unsigned>(length) + 1);
        const std::string md5 = Md5Hex(data), sha1 = Sha1Hex(data);
        for (int round = 0; round < 20; ++round) {
            MD5 m;
            SHA1 s;
            MD5::Init(m);
            SHA1::Init(s);
            std::size_t at = 0;
            while (at < data.size()) {
                // A piece may be empty, which tests an update of length 0 in mid-message, or up to
                // 149 bytes, which can complete a partial block and still hold a whole one. The
                // minimum stops the last piece at the end of the data.
                std::size_t piece = std::min<std::size_t>(rng() % 150, data.size() - at);
                MD5::Update(m, data.data() + at, piece);
                SHA1::Update(s, data.data() + at, piece);
                at += piece;
            }
            std::uint8_t mo[16], so[20];
            MD5::Final(m, mo);
            SHA1::Final(s, so);
            ASSERT_EQ(Hex(mo, 16), md5) << "length " << length;
            ASSERT_EQ(Hex(so, 20), sha1) << "length " << length;
        }
    }
}

TEST(DigestTest, UnalignedInputGivesTheSameDigest) {
    const std::string data = RandomBytes(4096 + 16, 7);
    const std::string md5 = Md5Hex(data.substr(0, 4096)), sha1 = Sha1Hex(data.substr(0, 4096));
    // Sixteen spare bytes let the 4096 bytes start at offsets up to 15 without leaving the buffer.
    std::vector<char> shifted(4096 + 16);
    for (std::size_t offset = 1; offset < 16; ++offset) {
        std::copy_n(data.data(), 4096, shifted.data() + offset);
        auto d = MD5::Digest(shifted.data() + offset, 4096);
        EXPECT_EQ(Hex(d.data(), 16), md5);
        std::uint8_t s[20];
        SHA1::Compute(s, shifted.data() + offset, 4096);
        EXPECT_EQ(Hex(s, 20), sha1);
    }
}

// The system's own tools are an independent reference for arbitrary data.
TEST(DigestTest, AgreesWithMd5sumAndSha1sum) {
    zn::test::TempDir dir;
    for (std::size_t length : {0u, 3u, 56u, 64u, 111u, 4095u, 1048579u}) {
        const std::string data = RandomBytes(length, static_cast<unsigned>(length) * 31 + 5);
        const std::string path = dir / "data";
        ASSERT_TRUE(zn::test::WriteFile(path, data));
        std::string md5sum, sha1sum;
        ASSERT_TRUE(zn::test::RunCommand({"md5sum", path}, false, &md5sum).ExitedWith(0));
        ASSERT_TRUE(zn::test::RunCommand({"sha1sum", path}, false, &sha1sum).ExitedWith(0));
        // Both tools print the digest first and the file name after it, so only the leading 32 or
        // 40 digits are compared.
        EXPECT_EQ(md5sum.substr(0, 32), Md5Hex(data)) << "length " << length;
        EXPECT_EQ(sha1sum.substr(0, 40), Sha1Hex(data)) << "length " << length;
    }
}

// Each test runs SHA1 on a forced block function and gives the processor's
// choice back afterwards.
class SHA1BlocksTest : public ::testing::Test {
  protected:
    using Blocks = Corvanth::Util::internal::SHA1BlockFunction;

    void SetUp() override {
        portable_ = Corvanth::Util::internal::PortableSHA1Blocks();
        fast_ = Corvanth::Util::internal::ShaExtensionSHA1Blocks();
        // A skip in SetUp keeps the test body from running, so the tests below may call fast_
        // without checking it for null.
        if (!fast_)
            GTEST_SKIP() << "this processor has no SHA extensions; only the portable form runs here";
    }
    // Runs after a failed or skipped test as well, so a forced function never reaches the tests
    // that follow. Null is also fine when nothing was forced.
    void TearDown() override { Corvanth::Util::internal::UseSHA1BlocksForTesting(nullptr); }

    // The digest of `data` fed in pieces of random sizes through `blocks`.
    static std::string DigestThrough(Blocks blocks, const std::string& data, std::mt19937& rng) {
        // The choice stays in force after the return, so each call sets its own before the context
        // is started; one message must not be hashed by a mix of both functions.
        Corvanth::Util::internal::UseSHA1BlocksForTesting(blocks);
        SHA1 context;
        SHA1::Init(context);
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t piece = std::min<std::size_t>(rng() % 200, data.size() - at);
            SHA1::Update(context, data.data() + at, piece);
            at += piece;
        }
        std::uint8_t out[20];
        SHA1::Final(context, out);
        return Hex(out, 20);
    }

    Blocks portable_ = nullptr;
    Blocks fast_ = nullptr;
};

TEST_F(SHA1BlocksTest, BothFormsGiveTheStandardDigests) {
    const Vector kExamples[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    std::string tenTimes;
    // Ten times 64 characters are exactly ten blocks, so the padding has to form a block of its
    // own.
    for (int i = 0; i < 10; ++i)
        tenTimes += "0123456701234567012345670123456701234567012345670123456701234567";
    for (const Blocks blocks : {portable_, fast_}) {
        const char* form = blocks == fast_ ? "fast" : "portable";
        Corvanth::Util::internal::UseSHA1BlocksForTesting(blocks);
        // Sha1Hex goes through the public SHA1 calls, which is how the function forced above comes
        // into use.
        for (const auto& v : kExamples)
            EXPECT_EQ(Sha1Hex(v.message), v.digest) << form << " \"" << v.message << '"';
        EXPECT_EQ(Sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f") << form;
        EXPECT_EQ(Sha1Hex(tenTimes), "dea356a2cddd90c7a7ecedc5ebb563934f460452") << form;
    }
}

TEST_F(SHA1BlocksTest, PortableAndFastFormsAgreeOnRandomInputsOfEveryLength) {
    std::mt19937 rng(61);
    std::vector<std::size_t> lengths;
    // Lengths 0 to 300 pass each position within a block several times, so the end of the message
    // and its padding fall everywhere in it. The longer lengths below add long runs of whole
    // blocks.
    for (std::size_t length = 0; length <= 300; ++length)
        lengths.push_back(length);
    for (std::size_t length : {511u, 512u, 1000u, 4095u, 4096u, 65549u, 1048583u})
        lengths.push_back(length);
    for (const std::size_t length : lengths) {
        const std::string data = RandomBytes(length, static_cast<unsigned>(length) * 7 + 3);
        // Both calls draw from the same generator, so the two forms see different splits of the
        // same data. The digests must agree regardless, and a mismatch may therefore come from the
        // buffering as well as from a block function.
        ASSERT_EQ(DigestThrough(fast_, data, rng), DigestThrough(portable_, data, rng))
            << "length " << length;
    }
}

// The block functions themselves, from states other than the initial one and
// on input at every alignment: the state after any run of blocks is the same.
TEST_F(SHA1BlocksTest, BlockFunctionsAgreeFromAnyStateAtAnyAlignment) {
    std::mt19937 rng(2024);
    // Room for the largest case: 40 blocks of 64 bytes starting at offset 15 end at byte 2575 of
    // 2576.
    const std::string data = RandomBytes(64 * 40 + 16, 11);
    for (int round = 0; round < 200; ++round) {
        std::uint32_t start[5];
        // Random words stand for the state in the middle of a message, which a test through Init
        // would reach only after earlier blocks.
        for (auto& word : start)
            word = static_cast<std::uint32_t>(rng());
        const std::size_t offset = rng() % 16;
        const std::size_t count = 1 + rng() % 40;
        const auto* input = reinterpret_cast<const std::uint8_t*>(data.data()) + offset;
        std::uint32_t portable[5], fast[5];
        // A block function updates the state in place, so each one gets its own copy of the start.
        std::copy_n(start, 5, portable);
        std::copy_n(start, 5, fast);
        // Called directly, with no padding or buffering in between, so a difference here lies in
        // the block functions alone.
        portable_(portable, input, count);
        fast_(fast, input, count);
        ASSERT_TRUE(std::equal(portable, portable + 5, fast))
            << "round " << round << ", offset " << offset << ", " << count << " blocks";
    }
}

}  // namespace
