#include "core/util/SHA1.h"

#include <bit>
#include <cstring>

#include "core/util/internal/DigestBytes.h"

namespace Corvanth::Util {
namespace {

using internal::LoadBE32;
using internal::StoreBE32;
using internal::UpdateBlocks;

// The message schedule is kept as a rolling window of 16 words.
#define ZN_SHA1_W(t) \
    (w[(t)&15] = std::rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))

#define ZN_SHA1_ROUND(a, b, c, d, e, f, k, x)       \
    do {                                            \
        (e) += std::rotl((a), 5) + (f) + (k) + (x); \
        (b) = std::rotl((b), 30);                   \
    } while (0)

#define ZN_SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define ZN_SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define ZN_SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// Five rounds rotate the roles of a..e back to where they started.
#define ZN_SHA1_FIVE_FIRST(t, f)                                       \
    ZN_SHA1_ROUND(a, b, c, d, e, f(b, c, d), 0x5a827999u, w[(t)]);     \
    ZN_SHA1_ROUND(e, a, b, c, d, f(a, b, c), 0x5a827999u, w[(t) + 1]); \
    ZN_SHA1_ROUND(d, e, a, b, c, f(e, a, b), 0x5a827999u, w[(t) + 2]); \
    ZN_SHA1_ROUND(c, d, e, a, b, f(d, e, a), 0x5a827999u, w[(t) + 3]); \
    ZN_SHA1_ROUND(b, c, d, e, a, f(c, d, e), 0x5a827999u, w[(t) + 4])

#define ZN_SHA1_FIVE(t, f, k)                                        \
    ZN_SHA1_ROUND(a, b, c, d, e, f(b, c, d), k, ZN_SHA1_W(t));       \
    ZN_SHA1_ROUND(e, a, b, c, d, f(a, b, c), k, ZN_SHA1_W((t) + 1)); \
    ZN_SHA1_ROUND(d, e, a, b, c, f(e, a, b), k, ZN_SHA1_W((t) + 2)); \
    ZN_SHA1_ROUND(c, d, e, a, b, f(d, e, a), k, ZN_SHA1_W((t) + 3)); \
    ZN_SHA1_ROUND(b, c, d, e, a, f(c, d, e), k, ZN_SHA1_W((t) + 4))

void Transform(std::uint32_t state[5], const std::uint8_t* p, std::size_t blocks) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (; blocks > 0; --blocks, p += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBE32(p + 4 * i);
        }
        const std::uint32_t aa = a, bb = b, cc = c, dd = d, ee = e;

        ZN_SHA1_FIVE_FIRST(0, ZN_SHA1_CH);
        ZN_SHA1_FIVE_FIRST(5, ZN_SHA1_CH);
        ZN_SHA1_FIVE_FIRST(10, ZN_SHA1_CH);
        ZN_SHA1_ROUND(a, b, c, d, e, ZN_SHA1_CH(b, c, d), 0x5a827999u, w[15]);
        ZN_SHA1_ROUND(e, a, b, c, d, ZN_SHA1_CH(a, b, c), 0x5a827999u, ZN_SHA1_W(16));
        ZN_SHA1_ROUND(d, e, a, b, c, ZN_SHA1_CH(e, a, b), 0x5a827999u, ZN_SHA1_W(17));
        ZN_SHA1_ROUND(c, d, e, a, b, ZN_SHA1_CH(d, e, a), 0x5a827999u, ZN_SHA1_W(18));
        ZN_SHA1_ROUND(b, c, d, e, a, ZN_SHA1_CH(c, d, e), 0x5a827999u, ZN_SHA1_W(19));

        ZN_SHA1_FIVE(20, ZN_SHA1_PARITY, 0x6ed9eba1u);
        ZN_SHA1_FIVE(25, ZN_SHA1_PARITY, 0x6ed9eba1u);
        ZN_SHA1_FIVE(30, ZN_SHA1_PARITY, 0x6ed9eba1u);
        ZN_SHA1_FIVE(35, ZN_SHA1_PARITY, 0x6ed9eba1u);

        ZN_SHA1_FIVE(40, ZN_SHA1_MAJ, 0x8f1bbcdcu);
        ZN_SHA1_FIVE(45, ZN_SHA1_MAJ, 0x8f1bbcdcu);
        ZN_SHA1_FIVE(50, ZN_SHA1_MAJ, 0x8f1bbcdcu);
        ZN_SHA1_FIVE(55, ZN_SHA1_MAJ, 0x8f1bbcdcu);

        ZN_SHA1_FIVE(60, ZN_SHA1_PARITY, 0xca62c1d6u);
        ZN_SHA1_FIVE(65, ZN_SHA1_PARITY, 0xca62c1d6u);
        ZN_SHA1_FIVE(70, ZN_SHA1_PARITY, 0xca62c1d6u);
        ZN_SHA1_FIVE(75, ZN_SHA1_PARITY, 0xca62c1d6u);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
        e += ee;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#undef ZN_SHA1_W
#undef ZN_SHA1_ROUND
#undef ZN_SHA1_CH
#undef ZN_SHA1_PARITY
#undef ZN_SHA1_MAJ
#undef ZN_SHA1_FIVE_FIRST
#undef ZN_SHA1_FIVE

}  // namespace

void SHA1::Init(SHA1& context) {
    context.count[0] = context.count[1] = 0;
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    context.state[4] = 0xc3d2e1f0;
}

void SHA1::Update(SHA1& context, const void* data, std::size_t length) {
    UpdateBlocks(context.count, context.buffer, context.state, data, length, Transform);
}

void SHA1::UpdateString(SHA1& context, const char* text) {
    if (text != nullptr) {
        Update(context, text, std::strlen(text));
    }
}

void SHA1::Final(SHA1& context, std::uint8_t out[20]) {
    std::uint8_t lengthBytes[8];
    StoreBE32(lengthBytes, context.count[1]);
    StoreBE32(lengthBytes + 4, context.count[0]);
    static constexpr std::uint8_t kPadding[64] = {0x80};
    const std::size_t used = (context.count[0] >> 3) & 63;
    const std::size_t padLength = used < 56 ? 56 - used : 120 - used;
    Update(context, kPadding, padLength);
    Update(context, lengthBytes, 8);
    for (int i = 0; i < 5; ++i) {
        StoreBE32(out + 4 * i, context.state[i]);
    }
    std::memset(&context, 0, sizeof context);
}

void SHA1::Compute(std::uint8_t out[20], const void* data, std::size_t length) {
    SHA1 context;
    Init(context);
    Update(context, data, length);
    Final(context, out);
}

void SHA1::ComputeString(std::uint8_t out[20], const char* text) {
    Compute(out, text, text != nullptr ? std::strlen(text) : 0);
}

}  // namespace Corvanth::Util
