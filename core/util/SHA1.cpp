/*
 * Computes SHA-1 by passing whole 64-byte blocks to one of two interchangeable transforms: plain
 * C++ or the x86 SHA instructions. Update hands the context's count, buffer and state to the
 * shared UpdateBlocks helper together with Transform, which picks an implementation on first use
 * and remembers it in an atomic pointer shared by all digests. Final sends padding and the message
 * length through that same path, then writes the state out. Both transforms take and leave the
 * state in the same five-word layout, so they can be exchanged between calls.
 */
#include "core/util/SHA1.h"

#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/util/internal/DigestBytes.h"
#include "core/util/internal/SHA1Blocks.h"
#include "platform/Processor.h"

namespace Corvanth::Util {
namespace {

using internal::LoadBE32;
using internal::StoreBE32;
using internal::UpdateBlocks;

// The message schedule is kept as a rolling window of 16 words.
#define ZN_SHA1_W(t) \
    (w[(t)&15] = std::rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))

// `x` must be expanded exactly once, because ZN_SHA1_W stores into the window as a side effect.
// Only e and b change; the callers permute the arguments instead of moving five values each round.
#define ZN_SHA1_ROUND(a, b, c, d, e, f, k, x)       \
    do {                                            \
        (e) += std::rotl((a), 5) + (f) + (k) + (x); \
        (b) = std::rotl((b), 30);                   \
    } while (0)

// Takes the bit of c where b is 1 and the bit of d where b is 0, without needing a NOT.
#define ZN_SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define ZN_SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
// Each result bit is the value held by at least two of the inputs: 1, 0, 1 gives 1.
#define ZN_SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// Five rounds rotate the roles of a..e back to where they started.
#define ZN_SHA1_FIVE_FIRST(t, f)                                       \
    ZN_SHA1_ROUND(a, b, c, d, e, f(b, c, d), 0x5a827999u, w[(t)]);     \
    ZN_SHA1_ROUND(e, a, b, c, d, f(a, b, c), 0x5a827999u, w[(t) + 1]); \
    ZN_SHA1_ROUND(d, e, a, b, c, f(e, a, b), 0x5a827999u, w[(t) + 2]); \
    ZN_SHA1_ROUND(c, d, e, a, b, f(d, e, a), 0x5a827999u, w[(t) + 3]); \
    ZN_SHA1_ROUND(b, c, d, e, a, f(c, d, e), 0x5a827999u, w[(t) + 4])

// The five steps must run in ascending t, since each new schedule word is built from words stored
// by earlier steps.
#define ZN_SHA1_FIVE(t, f, k)                                        \
    ZN_SHA1_ROUND(a, b, c, d, e, f(b, c, d), k, ZN_SHA1_W(t));       \
    ZN_SHA1_ROUND(e, a, b, c, d, f(a, b, c), k, ZN_SHA1_W((t) + 1)); \
    ZN_SHA1_ROUND(d, e, a, b, c, f(e, a, b), k, ZN_SHA1_W((t) + 2)); \
    ZN_SHA1_ROUND(c, d, e, a, b, f(d, e, a), k, ZN_SHA1_W((t) + 3)); \
    ZN_SHA1_ROUND(b, c, d, e, a, f(c, d, e), k, ZN_SHA1_W((t) + 4))

// Handles `blocks` consecutive 64-byte blocks, carrying a to e from one to the next in locals;
// zero blocks leave the state as it was.
void PortableTransform(std::uint32_t state[5], const std::uint8_t* p, std::size_t blocks) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (; blocks > 0; --blocks, p += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBE32(p + 4 * i);
        }
        // The chaining value from before this block, added back after the 80 rounds.
        const std::uint32_t aa = a, bb = b, cc = c, dd = d, ee = e;

        ZN_SHA1_FIVE_FIRST(0, ZN_SHA1_CH);
        ZN_SHA1_FIVE_FIRST(5, ZN_SHA1_CH);
        ZN_SHA1_FIVE_FIRST(10, ZN_SHA1_CH);
        // Word 15 is the last one read straight from the message. From round 16 on each word is
        // computed and overwrites the oldest: ZN_SHA1_W(16) combines w[13], w[8], w[2] and w[0]
        // and stores into w[0].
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

#if defined(__x86_64__)

// Lets these functions use the SHA and SSE4.1 instructions without building the whole file for
// them, so they may run only on a processor that has both.
#define ZN_SHA_TARGET __attribute__((target("sha,sse4.1")))

// Four rounds of group `kGroup` (rounds 4k to 4k+3). `w` holds the message
// words of the last four groups, the first word of each in the high lane;
// `previous` holds the state the previous group started from (for the first
// group: e in the high lane), from which the instructions take this group's e.
template <int kGroup>
ZN_SHA_TARGET __attribute__((always_inline)) inline void FourRounds(__m128i& abcd, __m128i& previous,
                                                                    __m128i (&w)[4]) {
    // The slot still holds the words of four groups ago, which the schedule needs as input before
    // they are replaced. Group 4 reuses w[0] and reads w[1] to w[3], the words of groups 1 to 3.
    __m128i& words = w[kGroup % 4];
    if constexpr (kGroup >= 4) {
        // W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), four at a time.
        words = _mm_sha1msg2_epu32(
            _mm_xor_si128(_mm_sha1msg1_epu32(words, w[(kGroup + 1) % 4]), w[(kGroup + 2) % 4]),
            w[(kGroup + 3) % 4]);
    }
    // Group 0 has e itself at hand and only adds it. Later groups derive e by rotating the a of
    // the earlier state left by 30, which sha1nexte does while adding the words.
    __m128i withE;
    if constexpr (kGroup == 0)
        withE = _mm_add_epi32(previous, words);
    else
        withE = _mm_sha1nexte_epu32(previous, words);
    // Must be saved before abcd is overwritten, as the next group takes its e from it.
    previous = abcd;
    // The immediate selects round function and constant, changing every 20 rounds: groups 0 to 4
    // use 0, groups 5 to 9 use 1, up to 3 for group 19.
    abcd = _mm_sha1rnds4_epu32(abcd, withE, kGroup / 5);
}

// Same contract as PortableTransform, with a to d packed in one register and e in the high lane of
// another.
ZN_SHA_TARGET void ShaExtensionTransform(std::uint32_t state[5], const std::uint8_t* p, std::size_t blocks) {
    // Loads reverse all 16 bytes: each big-endian word comes out in host order,
    // the first word in the high lane, where the instructions want it.
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607, 0x08090a0b0c0d0e0f);
    // 0x1b reverses the four lanes, putting state[0] in the high lane; the same shuffle undoes
    // this before the final store.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
    __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, p += 64) {
        const __m128i abcdBefore = abcd;
        const __m128i eBefore = e;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), reverse);
        __m128i previous = e;
        FourRounds<0>(abcd, previous, w);
        FourRounds<1>(abcd, previous, w);
        FourRounds<2>(abcd, previous, w);
        FourRounds<3>(abcd, previous, w);
        FourRounds<4>(abcd, previous, w);
        FourRounds<5>(abcd, previous, w);
        FourRounds<6>(abcd, previous, w);
        FourRounds<7>(abcd, previous, w);
        FourRounds<8>(abcd, previous, w);
        FourRounds<9>(abcd, previous, w);
        FourRounds<10>(abcd, previous, w);
        FourRounds<11>(abcd, previous, w);
        FourRounds<12>(abcd, previous, w);
        FourRounds<13>(abcd, previous, w);
        FourRounds<14>(abcd, previous, w);
        FourRounds<15>(abcd, previous, w);
        FourRounds<16>(abcd, previous, w);
        FourRounds<17>(abcd, previous, w);
        FourRounds<18>(abcd, previous, w);
        FourRounds<19>(abcd, previous, w);
        // e after the last group comes from the state that group started from.
        e = _mm_sha1nexte_epu32(previous, eBefore);
        abcd = _mm_add_epi32(abcd, abcdBefore);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

#undef ZN_SHA_TARGET

#endif  // __x86_64__

using internal::SHA1BlockFunction;

// Constant-initialised: a digest made during static initialisation still
// finds it. Set once by whichever caller comes first; every caller would pick
// the same.
constinit std::atomic<SHA1BlockFunction> g_transform{nullptr};

// Falls back to the portable code when the processor lacks the instructions, so the result is
// never null.
SHA1BlockFunction ChosenTransform() {
    const SHA1BlockFunction fast = internal::ShaExtensionSHA1Blocks();
    return fast ? fast : PortableTransform;
}

// Threads that race on the first call each compute and store a usable pointer. Relaxed order is
// enough because no other data is published through it.
void Transform(std::uint32_t state[5], const std::uint8_t* p, std::size_t blocks) {
    SHA1BlockFunction transform = g_transform.load(std::memory_order_relaxed);
    if (!transform) {
        transform = ChosenTransform();
        g_transform.store(transform, std::memory_order_relaxed);
    }
    transform(state, p, blocks);
}

}  // namespace

namespace internal {

SHA1BlockFunction PortableSHA1Blocks() {
    return PortableTransform;
}

SHA1BlockFunction ShaExtensionSHA1Blocks() {
#if defined(__x86_64__)
    if (zn::platform::HasShaExtensions())
        return ShaExtensionTransform;
#endif
    return nullptr;
}

// Affects every later block in the process, not one context; null goes back to the automatic
// choice.
void UseSHA1BlocksForTesting(SHA1BlockFunction blocks) {
    g_transform.store(blocks ? blocks : ChosenTransform(), std::memory_order_relaxed);
}

}  // namespace internal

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

// Padding is 0x80, then zeros until 8 bytes remain in a block, then the bit count as a big-endian
// 64-bit number. The count is saved first because the padding itself passes through Update.
void SHA1::Final(SHA1& context, std::uint8_t out[20]) {
    std::uint8_t lengthBytes[8];
    StoreBE32(lengthBytes, context.count[1]);
    StoreBE32(lengthBytes + 4, context.count[0]);
    static constexpr std::uint8_t kPadding[64] = {0x80};
    // The low word alone suffices: a block is 512 bits, which divides 2^32, so the carry into the
    // high word never alters the remainder.
    const std::size_t used = (context.count[0] >> 3) & 63;
    // With 3 bytes used, 53 more reach 56 and the length completes the block. With 60 used the
    // length no longer fits, so 60 bytes of padding run on to 56 in the next block. The longest
    // case, 56 used, takes all 64 bytes of kPadding.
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

// The terminator is not hashed, and null gives the digest of the empty message.
void SHA1::ComputeString(std::uint8_t out[20], const char* text) {
    Compute(out, text, text != nullptr ? std::strlen(text) : 0);
}

}  // namespace Corvanth::Util
