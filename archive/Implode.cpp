#include "archive/Implode.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "archive/internal/Codecs.h"

namespace System_SComp {
namespace {

constexpr std::uint8_t kPlainLiterals = 0;
constexpr std::uint8_t kCodedLiterals = 1;
constexpr std::uint8_t kMinDictionaryBits = 4;
constexpr std::uint8_t kMaxDictionaryBits = 6;
constexpr std::uint32_t kEndOfStream = 519;
constexpr int kShortDistanceLowBits = 2;  // the low distance bits of a length-2 match

// The format's code lengths, compacted: each byte is (count - 1) << 4 | length
// for the next `count` symbols. The codes are canonical (shorter first, then by
// symbol) and go into the stream most significant bit first, every bit inverted.
constexpr std::uint8_t kLiteralLengths[] = {
    11, 124, 8,  7,  28, 7,  188, 13,  76,  4,   10,  8,   12, 10, 12, 10, 8,  23, 8,  9,  7,  6,  7,  8,  7,
    6,  55,  8,  23, 24, 12, 11,  7,   9,   11,  12,  6,   7,  22, 5,  7,  24, 6,  11, 9,  6,  7,  22, 7,  11,
    38, 7,   9,  8,  25, 11, 8,   11,  9,   12,  8,   12,  5,  38, 5,  38, 5,  11, 7,  5,  6,  21, 6,  10, 53,
    8,  7,   24, 10, 27, 44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
constexpr std::uint8_t kLengthLengths[] = {2, 35, 36, 53, 38, 23};
constexpr std::uint8_t kDistanceLengths[] = {2, 20, 53, 230, 247, 151, 248};

constexpr std::uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr std::uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

struct Entry {
    std::uint8_t symbol = 0;
    std::uint8_t length = 0;  // 0: no code starts with these bits
};

template <std::size_t N>
constexpr std::size_t CountSymbols(const std::uint8_t (&compact)[N]) {
    std::size_t n = 0;
    for (std::uint8_t b : compact)
        n += (b >> 4) + 1u;
    return n;
}

// A table indexed by the next `Bits` stream bits (first bit lowest): every
// index whose low bits are a symbol's code names that symbol and its length.
template <std::size_t Symbols, int Bits, std::size_t N>
constexpr std::array<Entry, std::size_t{1} << Bits> BuildTable(const std::uint8_t (&compact)[N]) {
    static_assert(Bits <= 16);
    std::array<std::uint8_t, Symbols> lengths{};
    std::size_t n = 0;
    for (std::uint8_t b : compact)
        for (int i = 0; i <= b >> 4; ++i)
            lengths[n++] = static_cast<std::uint8_t>(b & 0x0F);
    std::array<Entry, std::size_t{1} << Bits> table{};
    std::uint32_t code = 0;
    for (int length = 1; length <= Bits; ++length) {
        for (std::size_t s = 0; s < Symbols; ++s) {
            if (lengths[s] != length)
                continue;
            // The stream's first bit is the code's top bit, inverted.
            std::uint32_t reversed = 0;
            for (int i = 0; i < length; ++i)
                reversed |= ((code >> (length - 1 - i) & 1) ^ 1) << i;
            for (std::uint32_t j = reversed; j < table.size(); j += 1u << length)
                table[j] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(length)};
            ++code;
        }
        code <<= 1;
    }
    return table;
}

constexpr int kLiteralBits = 13;
constexpr int kLengthBits = 7;
constexpr int kDistanceBits = 8;
constexpr auto kLiteralTable = BuildTable<256, kLiteralBits>(kLiteralLengths);
constexpr auto kLengthTable = BuildTable<16, kLengthBits>(kLengthLengths);
constexpr auto kDistanceTable = BuildTable<64, kDistanceBits>(kDistanceLengths);

// Every index names a code: no bit pattern is left undecodable.
template <std::size_t Size>
constexpr bool Complete(const std::array<Entry, Size>& table) {
    for (const Entry& e : table)
        if (e.length == 0)
            return false;
    return true;
}

static_assert(CountSymbols(kLiteralLengths) == 256 && CountSymbols(kLengthLengths) == 16 &&
              CountSymbols(kDistanceLengths) == 64);
static_assert(Complete(kLiteralTable) && Complete(kLengthTable) && Complete(kDistanceTable));

// The payload as a bit stream, least significant bit of each byte first. Bits
// of `held_` above `count_` are always zero.
class BitReader {
  public:
    BitReader(const std::uint8_t* begin, const std::uint8_t* end) : next_(begin), end_(end) {}

    // False when the payload ends first.
    bool Take(int bits, std::uint32_t* value) {
        if (count_ < bits && (Refill(), count_ < bits))
            return false;
        *value = static_cast<std::uint32_t>(held_ & ((std::uint64_t{1} << bits) - 1));
        held_ >>= bits;
        count_ -= bits;
        return true;
    }

    // The code tables are complete, so every index names a symbol; near the
    // payload's end the missing bits read as zeros, and a code longer than
    // the bits left means the payload ended inside it.
    template <std::size_t Size>
    bool Decode(const std::array<Entry, Size>& table, std::uint32_t* symbol) {
        if (count_ < 16)
            Refill();
        const Entry e = table[held_ & (Size - 1)];
        if (e.length == 0 || e.length > count_)
            return false;
        *symbol = e.symbol;
        held_ >>= e.length;
        count_ -= e.length;
        return true;
    }

  private:
    void Refill() {
        while (count_ <= 56 && next_ < end_) {
            held_ |= std::uint64_t{*next_++} << count_;
            count_ += 8;
        }
    }

    const std::uint8_t* next_;
    const std::uint8_t* end_;
    std::uint64_t held_ = 0;
    int count_ = 0;
};

}  // namespace

ImplodeResult Explode(void* destination, std::uint32_t room, std::uint32_t* produced, const void* payload,
                      std::uint32_t payloadLength) {
    *produced = 0;
    const auto* in = static_cast<const std::uint8_t*>(payload);
    if (payloadLength < 1)
        return kImplodeShortStream;
    if (in[0] != kPlainLiterals && in[0] != kCodedLiterals)
        return kImplodeBadLiteralMode;
    if (payloadLength < 2)
        return kImplodeShortStream;
    if (in[1] < kMinDictionaryBits || in[1] > kMaxDictionaryBits)
        return kImplodeBadDictionaryBits;
    const bool coded = in[0] == kCodedLiterals;
    const int dictionaryBits = in[1];

    // The destination is the whole window: every earlier byte of output stays
    // in it, so a match reads there directly.
    auto* out = static_cast<std::uint8_t*>(destination);
    std::uint32_t at = 0;
    BitReader bits(in + 2, in + payloadLength);
    ImplodeResult result = kImplodeOk;
    for (;;) {
        std::uint32_t isMatch = 0;
        if (!bits.Take(1, &isMatch)) {
            result = kImplodeShortStream;
            break;
        }
        if (!isMatch) {
            std::uint32_t literal = 0;
            if (!(coded ? bits.Decode(kLiteralTable, &literal) : bits.Take(8, &literal))) {
                result = kImplodeShortStream;
                break;
            }
            if (at == room) {
                result = kImplodeOutputRefused;
                break;
            }
            out[at++] = static_cast<std::uint8_t>(literal);
            continue;
        }
        std::uint32_t symbol = 0;
        std::uint32_t extra = 0;
        if (!bits.Decode(kLengthTable, &symbol) || !bits.Take(kLengthExtra[symbol], &extra)) {
            result = kImplodeShortStream;
            break;
        }
        const std::uint32_t length = kLengthBase[symbol] + extra;
        if (length == kEndOfStream)
            break;
        const int lowBits = length == 2 ? kShortDistanceLowBits : dictionaryBits;
        std::uint32_t high = 0;
        std::uint32_t low = 0;
        if (!bits.Decode(kDistanceTable, &high) || !bits.Take(lowBits, &low)) {
            result = kImplodeShortStream;
            break;
        }
        const std::uint32_t distance = (high << lowBits) + low + 1;
        if (distance > at) {
            result = kImplodeBadStream;
            break;
        }
        if (length > room - at) {
            result = kImplodeOutputRefused;
            break;
        }
        const std::uint8_t* from = out + at - distance;
        if (distance >= length) {
            std::memcpy(out + at, from, length);
        } else {
            // An overlapping match repeats the bytes it has just written.
            for (std::uint32_t i = 0; i < length; ++i)
                out[at + i] = from[i];
        }
        at += length;
    }
    *produced = at;
    return result;
}

namespace internal {

bool ImplodeCompress(std::uint8_t*, std::uint32_t* length, const std::uint8_t*, std::uint32_t sourceLength,
                     std::int32_t*, std::uint8_t) {
    *length = sourceLength;  // never produced
    return false;
}

bool ImplodeDecompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                       std::uint32_t sourceLength) {
    std::uint32_t produced = 0;
    if (Explode(destination, *length, &produced, source, sourceLength) != kImplodeOk)
        return false;
    *length = produced;
    return true;
}

}  // namespace internal
}  // namespace System_SComp
