/*
 * Computes MD5 over a message given in pieces or at once. Init sets the chaining state, Update
 * passes input and the context's fields to UpdateBlocks with Transform as the block function, and
 * Final sends the padding and length through that same Update before writing out the state. The
 * one-shot functions run this sequence on a local context, and the remaining forms only adapt the
 * argument or the return type.
 */
#include "core/util/MD5.h"

#include <bit>
#include <cstring>

#include "core/util/internal/DigestBytes.h"

namespace Corvanth::Util {
namespace {

using internal::LoadLE32;
using internal::StoreLE32;
using internal::UpdateBlocks;

// Selects bit by bit: where x is 1 the result is y, where x is 0 it is z. This form takes three
// operations where (x & y) | (~x & z) takes four.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return z ^ (x & (y ^ z));
}
// The two terms of G share no bits, so they may be added, which shortens the dependency chain.
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & z) + (y & ~z);
}
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return x ^ y ^ z;
}
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return y ^ (x | ~z);
}

// One step changes only `a`; sums wrap modulo 2^32. Callers rotate the argument names (a, b, c, d,
// then d, a, b, c) instead of moving values between variables, so the order of arguments in each
// line is part of the algorithm.
#define ZN_MD5_STEP(f, a, b, c, d, x, s, t)  \
    do {                                     \
        (a) += f((b), (c), (d)) + (x) + (t); \
        (a) = std::rotl((a), (s)) + (b);     \
    } while (0)

// Processes `blocks` consecutive 64-byte blocks.
void Transform(std::uint32_t state[4], const std::uint8_t* p, std::size_t blocks) {
    // The state lives in locals across all blocks and is stored once at the end. With zero blocks
    // it is written back unchanged.
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, p += 64) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = LoadLE32(p + 4 * i);
        }
        // Kept for the additions at the end of the block, since all four variables are overwritten
        // by the steps.
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;

        // Round 1 takes the words in order, 0 to 15, with rotations 7, 12, 17 and 22.
        ZN_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
        ZN_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
        ZN_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
        ZN_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
        ZN_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
        ZN_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
        ZN_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
        ZN_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
        ZN_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
        ZN_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
        ZN_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
        ZN_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
        ZN_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
        ZN_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
        ZN_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
        ZN_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

        // Round 2 starts at word 1 and advances by 5 modulo 16: 1, 6, 11, 0 and so on.
        ZN_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
        ZN_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
        ZN_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
        ZN_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
        ZN_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
        ZN_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
        ZN_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
        ZN_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
        ZN_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
        ZN_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
        ZN_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
        ZN_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
        ZN_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
        ZN_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
        ZN_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
        ZN_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

        // Round 3 starts at word 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
        ZN_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
        ZN_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
        ZN_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
        ZN_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
        ZN_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
        ZN_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
        ZN_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
        ZN_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
        ZN_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
        ZN_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
        ZN_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
        ZN_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
        ZN_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
        ZN_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
        ZN_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
        ZN_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

        // Round 4 starts at word 0 and advances by 7 modulo 16: 0, 7, 14, 5.
        ZN_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
        ZN_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
        ZN_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
        ZN_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
        ZN_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
        ZN_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
        ZN_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
        ZN_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
        ZN_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
        ZN_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
        ZN_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
        ZN_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
        ZN_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
        ZN_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
        ZN_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
        ZN_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

        // Adding the values from before the block chains it to its predecessors. Without this the
        // 64 steps could be run backwards from the result.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef ZN_MD5_STEP

}  // namespace

// The buffer is not cleared: a count of 0 already says that none of it is in use.
void MD5::Init(MD5& context) {
    context.count[0] = context.count[1] = 0;
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
}

void MD5::Update(MD5& context, const void* data, std::size_t length) {
    UpdateBlocks(context.count, context.buffer, context.state, data, length, Transform);
}

// The terminator is not hashed, so this matches Update over the characters alone.
void MD5::UpdateString(MD5& context, const char* text) {
    if (text != nullptr) {
        Update(context, text, std::strlen(text));
    }
}

void MD5::Final(MD5& context, std::uint8_t out[16]) {
    std::uint8_t lengthBytes[8];
    // The length must be saved before padding, because the Update calls below also advance
    // `count`.
    StoreLE32(lengthBytes, context.count[0]);
    StoreLE32(lengthBytes + 4, context.count[1]);
    // Pad with 0x80 and zeros up to 56 bytes modulo 64, then the bit count.
    static constexpr std::uint8_t kPadding[64] = {0x80};
    // Bytes waiting in the partial block. The shift turns bits into bytes, and the mask needs only
    // low bits, so count[1] plays no part.
    const std::size_t used = (context.count[0] >> 3) & 63;
    // The result is between 1 and 64, so the 0x80 byte is always sent and kPadding is long enough.
    // With 3 bytes used, 53 are added to reach 56; with 60 used there is no room for the length,
    // so 60 are added to reach 120, in a further block.
    const std::size_t padLength = used < 56 ? 56 - used : 120 - used;
    Update(context, kPadding, padLength);
    // These 8 bytes complete the last block, so the state read below covers the whole message.
    Update(context, lengthBytes, 8);
    for (int i = 0; i < 4; ++i) {
        StoreLE32(out + 4 * i, context.state[i]);
    }
    // This also zeroes the state words, which are not valid starting values; the context needs
    // Init before it is used again.
    std::memset(&context, 0, sizeof context);
}

// `out` is written only after all of `data` has been consumed, so the two may overlap.
void MD5::Compute(std::uint8_t out[16], const void* data, std::size_t length) {
    MD5 context;
    Init(context);
    Update(context, data, length);
    Final(context, out);
}

void MD5::ComputeString(std::uint8_t out[16], const char* text) {
    Compute(out, text, text != nullptr ? std::strlen(text) : 0);
}

MD5Digest MD5::Digest(const void* data, std::size_t length) {
    MD5Digest digest;
    Compute(digest.data(), data, length);
    return digest;
}

MD5Digest MD5::DigestString(const char* text) {
    MD5Digest digest;
    ComputeString(digest.data(), text);
    return digest;
}

}  // namespace Corvanth::Util
