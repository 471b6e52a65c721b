/*
 * Each public function turns its input into unsigned bytes or words and hands it to a template or
 * shared body in the unnamed namespace, or to zlib. FNV and the zlib checksums carry their whole
 * state in the returned value, so a result can be passed back as `start` to continue over the next
 * piece. The lookup2 and lookup3 functions put the total length into their state, so hashing in
 * pieces does not equal hashing the whole. Case folding is a compile-time parameter applied to
 * each byte as it is read; the input is never modified.
 */
#include "core/util/Hash.h"

#include <zlib.h>

#include <bit>
#include <cctype>
#include <cstring>

#include "core/util/internal/DigestBytes.h"

namespace Corvanth::Util {
namespace {

inline const std::uint8_t* Bytes(const void* p) {
    return static_cast<const std::uint8_t*>(p);
}
// strlen may not be given null. A length of 0 keeps the hash loops from ever reading the null
// pointer.
inline std::size_t Length(const char* text) {
    return text != nullptr ? std::strlen(text) : 0;
}
// toupper accepts only unsigned char values and EOF, which the unsigned parameter guarantees even
// for bytes of 0x80 and above.
inline std::uint8_t Upper(std::uint8_t c) {
    return static_cast<std::uint8_t>(std::toupper(c));
}
// The explicit range keeps this independent of the locale: 'Q' (0x51) becomes 'q' (0x71), while
// 0xC4 passes through unchanged.
inline std::uint8_t AsciiLower(std::uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
}
inline std::uint8_t Same(std::uint8_t c) {
    return c;
}

// H sets the width, and the unsigned multiplication wraps at that width by design. An empty input
// returns `h` itself. For "a" in 32 bits, 0x811c9dc5 ^ 0x61 is 0x811c9da4, and multiplying by the
// prime gives 0xe40c292c.
template <typename H, H kPrime, std::uint8_t (*Fold)(std::uint8_t)>
H Fnv1a(const std::uint8_t* p, std::size_t n, H h) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= Fold(p[i]);
        h *= kPrime;
    }
    return h;
}

// ---- lookup2 ----

#define ZN_LOOKUP2_MIX(a, b, c) \
    do {                        \
        a -= b;                 \
        a -= c;                 \
        a ^= (c >> 13);         \
        b -= c;                 \
        b -= a;                 \
        b ^= (a << 8);          \
        c -= a;                 \
        c -= b;                 \
        c ^= (b >> 13);         \
        a -= b;                 \
        a -= c;                 \
        a ^= (c >> 12);         \
        b -= c;                 \
        b -= a;                 \
        b ^= (a << 16);         \
        c -= a;                 \
        c -= b;                 \
        c ^= (b >> 5);          \
        a -= b;                 \
        a -= c;                 \
        a ^= (c >> 3);          \
        b -= c;                 \
        b -= a;                 \
        b ^= (a << 10);         \
        c -= a;                 \
        c -= b;                 \
        c ^= (b >> 15);         \
    } while (0)

// Blocks of 12 bytes are added to a, b and c as little-endian words and mixed; the last 0 to 11
// bytes join the length in one closing mix.
template <std::uint8_t (*Fold)(std::uint8_t)>
std::uint32_t Lookup2(const std::uint8_t* k, std::size_t length, std::uint32_t start) {
    // `k` is captured by reference, so the same offsets address the next block once `k` advances.
    // The cast comes before the shift so that a byte of 0x80 or more never reaches the sign bit of
    // an int.
    auto at = [&k](std::size_t i, int shift) { return static_cast<std::uint32_t>(Fold(k[i])) << shift; };
    std::uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = start;
    std::size_t len = length;
    // The bound is >= here, unlike the lookup3 loops: a tail has at most 11 bytes, which leaves
    // one byte of c free for the length.
    while (len >= 12) {
        a += at(0, 0) + at(1, 8) + at(2, 16) + at(3, 24);
        b += at(4, 0) + at(5, 8) + at(6, 16) + at(7, 24);
        c += at(8, 0) + at(9, 8) + at(10, 16) + at(11, 24);
        ZN_LOOKUP2_MIX(a, b, c);
        k += 12;
        len -= 12;
    }
    // This adds the full length, not the remainder in `len`. For 14 bytes, one block is mixed, c
    // gains 14, and the switch enters at case 2 to add k[1] << 8 and then k[0] to a.
    c += static_cast<std::uint32_t>(length);
    switch (len) {  // every case falls through
        case 11:
            c += at(10, 24);
            [[fallthrough]];
        case 10:
            c += at(9, 16);
            [[fallthrough]];
        case 9:
            c += at(8, 8);  // the low byte of c carries the length
            [[fallthrough]];
        case 8:
            b += at(7, 24);
            [[fallthrough]];
        case 7:
            b += at(6, 16);
            [[fallthrough]];
        case 6:
            b += at(5, 8);
            [[fallthrough]];
        case 5:
            b += at(4, 0);
            [[fallthrough]];
        case 4:
            a += at(3, 24);
            [[fallthrough]];
        case 3:
            a += at(2, 16);
            [[fallthrough]];
        case 2:
            a += at(1, 8);
            [[fallthrough]];
        case 1:
            a += at(0, 0);
            break;
        default:
            break;
    }
    // The closing mix runs even with no tail, so an empty input still gives a mixed value.
    ZN_LOOKUP2_MIX(a, b, c);
    return c;
}

#undef ZN_LOOKUP2_MIX

// ---- lookup3 ----

#define ZN_LOOKUP3_MIX(a, b, c) \
    do {                        \
        a -= c;                 \
        a ^= std::rotl(c, 4);   \
        c += b;                 \
        b -= a;                 \
        b ^= std::rotl(a, 6);   \
        a += c;                 \
        c -= b;                 \
        c ^= std::rotl(b, 8);   \
        b += a;                 \
        a -= c;                 \
        a ^= std::rotl(c, 16);  \
        c += b;                 \
        b -= a;                 \
        b ^= std::rotl(a, 19);  \
        a += c;                 \
        c -= b;                 \
        c ^= std::rotl(b, 4);   \
        b += a;                 \
    } while (0)

// Closes a lookup3 hash after the last words are added. c is written last and b just before it,
// which are the two values the callers hand out.
#define ZN_LOOKUP3_FINAL(a, b, c) \
    do {                          \
        c ^= b;                   \
        c -= std::rotl(b, 14);    \
        a ^= c;                   \
        a -= std::rotl(c, 11);    \
        b ^= a;                   \
        b -= std::rotl(a, 25);    \
        c ^= b;                   \
        c -= std::rotl(b, 16);    \
        a ^= c;                   \
        a -= std::rotl(c, 4);     \
        b ^= a;                   \
        b -= std::rotl(a, 14);    \
        c ^= b;                   \
        c -= std::rotl(b, 24);    \
    } while (0)

// The body shared by hashword and hashword2; a, b and c are already initialised.
// A count of 0 leaves them unmixed.
void WordBody(const std::uint32_t* k, std::size_t count, std::uint32_t& a, std::uint32_t& b,
              std::uint32_t& c) {
    // Stops with 1 to 3 words in hand, so that the closing step has input. Six words give one mix
    // and then case 3, not two mixes.
    while (count > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        ZN_LOOKUP3_MIX(a, b, c);
        count -= 3;
        k += 3;
    }
    switch (count) {
        case 3:
            c += k[2];
            [[fallthrough]];
        case 2:
            b += k[1];
            [[fallthrough]];
        case 1:
            a += k[0];
            // Cases 3 and 2 fall through to here, so each non-zero count is finalised exactly
            // once.
            ZN_LOOKUP3_FINAL(a, b, c);
            break;
        default:
            break;
    }
}

// The body shared by hashlittle, hashlittle2 and hashbig, reading words little- or
// big-endian; a, b and c are already initialised. A length of 0 leaves them unmixed.
template <bool kBig>
void ByteBody(const std::uint8_t* k, std::size_t length, std::uint32_t& a, std::uint32_t& b,
              std::uint32_t& c) {
    auto word = [](const std::uint8_t* p) { return kBig ? internal::LoadBE32(p) : internal::LoadLE32(p); };
    // The first n (1..4) bytes of a word, placed as a full load would place them.
    auto partial = [](const std::uint8_t* p, std::size_t n) {
        // Bytes that are absent stay zero, and nothing past `n` is read. The bytes 0x11 0x22 give
        // 0x2211 little-endian and 0x11220000 big-endian.
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            v |= static_cast<std::uint32_t>(p[i]) << (kBig ? 24 - 8 * i : 8 * i);
        }
        return v;
    };
    // A final group of exactly 12 bytes is left for the code below: 24 bytes take one mix here and
    // one closing step.
    while (length > 12) {
        a += word(k);
        b += word(k + 4);
        c += word(k + 8);
        ZN_LOOKUP3_MIX(a, b, c);
        length -= 12;
        k += 12;
    }
    // Only an input that was empty from the start gets here with 0, since the loop leaves at least
    // one byte.
    if (length == 0) {
        return;
    }
    // The 1 to 12 bytes left fill a, then b, then c. With 10 left, a and b take full words and c
    // takes the last 2 bytes.
    if (length > 8) {
        a += word(k);
        b += word(k + 4);
        c += partial(k + 8, length - 8);
    } else if (length > 4) {
        a += word(k);
        b += partial(k + 4, length - 4);
    } else {
        a += partial(k, length);
    }
    ZN_LOOKUP3_FINAL(a, b, c);
}

#undef ZN_LOOKUP3_MIX
#undef ZN_LOOKUP3_FINAL

}  // namespace

// The XOR comes after the multiplication, so the last byte changes only the low eight bits of the
// result. That order is why the Fnv1a template cannot serve here.
std::uint32_t HashFnv1_32(const void* data, std::size_t length, std::uint32_t start) {
    const std::uint8_t* p = Bytes(data);
    std::uint32_t h = start;
    for (std::size_t i = 0; i < length; ++i) {
        h *= kFnv32Prime;
        h ^= p[i];
    }
    return h;
}

std::uint32_t HashFnv1_32(const char* text, std::uint32_t start) {
    return HashFnv1_32(text, Length(text), start);
}

std::uint32_t HashFnv1a32(const void* data, std::size_t length, std::uint32_t start) {
    return Fnv1a<std::uint32_t, kFnv32Prime, Same>(Bytes(data), length, start);
}

std::uint32_t HashFnv1a32(const char* text, std::uint32_t start) {
    return HashFnv1a32(static_cast<const void*>(text), Length(text), start);
}

// Gives the same value as HashFnv1a32 over text already upper-cased, so "File" and "FILE" agree.
// It takes no start value and therefore cannot continue an earlier hash.
std::uint32_t HashFnv1a32NoCase(const void* data, std::size_t length) {
    return Fnv1a<std::uint32_t, kFnv32Prime, Upper>(Bytes(data), length, kFnv32OffsetBasis);
}

std::uint32_t HashFnv1a32NoCase(const char* text) {
    return HashFnv1a32NoCase(text, Length(text));
}

// Hashing "a" and passing the result as `start` for "b" equals hashing "ab" at once.
std::uint64_t HashFnv1a64(const void* data, std::size_t length, std::uint64_t start) {
    return Fnv1a<std::uint64_t, kFnv64Prime, Same>(Bytes(data), length, start);
}

std::uint64_t HashFnv1a64(const char* text, std::uint64_t start) {
    return HashFnv1a64(static_cast<const void*>(text), Length(text), start);
}

std::uint64_t HashFnv1a64NoCase(const void* data, std::size_t length) {
    return Fnv1a<std::uint64_t, kFnv64Prime, Upper>(Bytes(data), length, kFnv64OffsetBasis);
}

std::uint64_t HashFnv1a64NoCase(const char* text) {
    return HashFnv1a64NoCase(text, Length(text));
}

std::uint32_t HashLookup2(const void* data, std::size_t length, std::uint32_t start) {
    return Lookup2<Same>(Bytes(data), length, start);
}

std::uint32_t HashLookup2NoCase(const void* data, std::size_t length, std::uint32_t start) {
    return Lookup2<AsciiLower>(Bytes(data), length, start);
}

std::uint32_t HashLookup2String(const char* text, std::uint32_t start) {
    return HashLookup2(text, Length(text), start);
}

// Words are taken by value, so the bytes in memory matter only through the machine's byte order;
// on a little-endian machine the result equals HashLittle over the same memory.
std::uint32_t HashWord(const std::uint32_t* words, std::size_t count, std::uint32_t start) {
    std::uint32_t a, b, c;
    // The count is turned into a byte length. With no words, the result is just 0xdeadbeef +
    // start.
    a = b = c = 0xdeadbeefu + (static_cast<std::uint32_t>(count) << 2) + start;
    WordBody(words, count, a, b, c);
    return c;
}

// Both pointers are read as seeds before they are overwritten, so the caller must set them first.
// With *secondary at 0, *primary ends up equal to HashWord started from the old *primary.
void HashWord2(const std::uint32_t* words, std::size_t count, std::uint32_t* primary,
               std::uint32_t* secondary) {
    std::uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<std::uint32_t>(count << 2) + *primary;
    c += *secondary;
    WordBody(words, count, a, b, c);
    *primary = c;
    *secondary = b;
}

std::uint32_t HashLittle(const void* data, std::size_t length, std::uint32_t start) {
    std::uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<std::uint32_t>(length) + start;
    ByteBody<false>(Bytes(data), length, a, b, c);
    return c;
}

// Takes its seeds from, and returns its results through, the same two pointers, as HashWord2 does.
// An empty input leaves *secondary at 0xdeadbeef plus the old *primary.
void HashLittle2(const void* data, std::size_t length, std::uint32_t* primary, std::uint32_t* secondary) {
    std::uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<std::uint32_t>(length) + *primary;
    c += *secondary;
    ByteBody<false>(Bytes(data), length, a, b, c);
    *primary = c;
    *secondary = b;
}

// Differs from HashLittle only in how bytes are placed into words, so the two generally disagree
// on the same input.
std::uint32_t HashBig(const void* data, std::size_t length, std::uint32_t start) {
    std::uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<std::uint32_t>(length) + start;
    ByteBody<true>(Bytes(data), length, a, b, c);
    return c;
}

// The _z form takes a size_t length, so large buffers need no splitting. zlib answers a null
// buffer with its initial value 1, whatever `start` was.
std::uint32_t Adler32(const void* data, std::size_t length, std::uint32_t start) {
    return static_cast<std::uint32_t>(adler32_z(start, Bytes(data), length));
}

// `second` must have been computed from a start of 1, not continued from `first`. Its length is
// needed because each byte of the first piece counts once more in the upper sum for every byte
// that follows.
std::uint32_t Adler32Combine(std::uint32_t first, std::uint32_t second, std::int64_t secondLength) {
    return static_cast<std::uint32_t>(adler32_combine64(first, second, secondLength));
}

// zlib inverts the value on entry and again on exit, so a returned checksum can be passed back as
// `start` unchanged.
std::uint32_t Crc32(const void* data, std::size_t length, std::uint32_t start) {
    return static_cast<std::uint32_t>(crc32_z(start, Bytes(data), length));
}

}  // namespace Corvanth::Util
