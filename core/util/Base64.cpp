/*
 * Converts between bytes and Base64 text in groups of three bytes and four characters. One
 * alphabet string serves both directions: the encoder indexes it directly, while the decoder uses
 * its inverse, built at compile time. Both functions check sizes before they touch the output, so
 * their loops need no bounds checks. The encoder then cannot fail, but the decoder can still stop
 * at a bad character.
 */
#include "core/util/Base64.h"

#include <array>
#include <limits>

namespace Corvanth::Util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

// Every byte value gets an entry, so a lookup needs no range check. '=' is not in the alphabet and
// maps to kInvalid.
constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

bool Base64Encode(char* output, std::size_t* length, const void* input, std::size_t inputLength) {
    if (inputLength > std::numeric_limits<std::size_t>::max() / 4 * 3 - 3) {
        return false;  // the needed capacity would not be representable
    }
    // Rounds up to whole groups: 4 bytes need 4 * (6 / 3) = 8 characters.
    const std::size_t needed = 4 * ((inputLength + 2) / 3);
    if (*length < needed) {
        return false;
    }
    const auto* in = static_cast<const std::uint8_t*>(input);
    char* out = output;
    std::size_t i = 0;
    for (; i + 3 <= inputLength; i += 3) {
        // Bytes 4d 61 6e give 0x4d616e, split into 19, 22, 5, 46: "TWFu". v has 24 bits, so v >>
        // 18 needs no mask.
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    const std::size_t rest = inputLength - i;
    // Two bytes fill 16 of three characters' 18 bits; the low two stay zero.
    if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    } else if (rest == 1) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    }
    *length = needed;
    return true;
}

bool Base64Decode(void* output, std::size_t* count, const char* input, std::size_t inputLength) {
    const std::size_t capacity = *count;
    *count = 0;
    // Padding earns no discount: "TQ==" yields one byte but needs room for three.
    if (inputLength % 4 != 0 || capacity < inputLength / 4 * 3) {
        return false;
    }
    auto* out = static_cast<std::uint8_t*>(output);
    std::size_t written = 0;
    bool ok = true;
    for (std::size_t i = 0; i < inputLength; i += 4) {
        const std::uint8_t a = kDecode[static_cast<unsigned char>(input[i])];
        const std::uint8_t b = kDecode[static_cast<unsigned char>(input[i + 1])];
        // Padding in either of the first two places fails here, as kInvalid.
        if (a == kInvalid || b == kInvalid) {
            ok = false;
            break;
        }
        if (input[i + 2] == '=') {
            ok = input[i + 3] == '=';
            if (ok) {
                // "TQ==" has a = 19, b = 16: 76 | 1 = 0x4d.
                out[written++] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
            }
            break;
        }
        const std::uint8_t c = kDecode[static_cast<unsigned char>(input[i + 2])];
        if (c == kInvalid) {
            ok = false;
            break;
        }
        if (input[i + 3] == '=') {
            out[written++] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
            out[written++] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
            break;
        }
        const std::uint8_t d = kDecode[static_cast<unsigned char>(input[i + 3])];
        if (d == kInvalid) {
            ok = false;
            break;
        }
        out[written++] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        // The cast drops the high bits of b, which went into the previous byte.
        out[written++] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
        out[written++] = static_cast<std::uint8_t>((c << 6) | d);
    }
    *count = written;
    return ok;
}

}  // namespace Corvanth::Util
