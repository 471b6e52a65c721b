/*
 * Feeds hand-built implode streams to the decoder and pins which result each one gives. A bit
 * writer lays out a header and plain literals; a helper then decodes them into a buffer with a
 * guarded tail and returns the result, the reported length and the bytes written. The streams
 * carry no end code, so a decode ends in a short stream, a refused output or a rejected header,
 * not in success. The last test sends the same kinds of stream through Decompress behind a type
 * byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "archive/Compression.h"
#include "archive/Implode.h"

namespace System_SComp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes added behind the room and filled with one pattern, so a decoder that writes up to 64 bytes
// too far changes the pattern instead of foreign memory.
constexpr std::size_t kCanary = 64;
constexpr std::uint8_t kCanaryByte = 0xC3;

// Bits go in least significant first, as the stream is read.
class BitWriter {
  public:
    // A fresh zero byte starts whenever the bit count is a multiple of 8, so values may straddle
    // bytes. After a two-byte header, a 0 bit and then 'i' (0x69) give 0xD2, with the top bit of
    // 0x69 as bit 0 of the next byte.
    void Put(std::uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i, ++count_) {
            if (count_ % 8 == 0)
                bytes_.push_back(0);
            if (value >> i & 1)
                bytes_.back() |= static_cast<std::uint8_t>(1 << (count_ % 8));
        }
    }
    const Bytes& bytes() const { return bytes_; }

  private:
    Bytes bytes_;
    std::size_t count_ = 0;
};

// The text shifts by one letter per round of seven and repeats after 21 bytes: index 0 is 'i', 7
// is 'j', 14 is 'k' and 21 is 'i' again.
Bytes Literals(std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>("implode"[i % 7] + i / 7 % 3);
    return out;
}

// Mode 0 (plain literals) and the dictionary bits, then a 0 bit and eight
// literal bits per byte; no end of stream follows.
Bytes PlainLiteralStream(std::uint8_t dictionaryBits, const Bytes& literals) {
    BitWriter w;
    w.Put(0, 8);
    w.Put(dictionaryBits, 8);
    for (std::uint8_t b : literals) {
        w.Put(0, 1);
        w.Put(b, 8);
    }
    return w.bytes();
}

struct Outcome {
    ImplodeResult result;
    std::uint32_t produced;
    Bytes written;
};

Outcome Explode(const Bytes& payload, std::uint32_t room) {
    Bytes out(room + kCanary, kCanaryByte);
    // Starts above every room used here, so a decoder that leaves it unset fails the range check
    // below.
    std::uint32_t produced = 0xFFFFFFFF;
    // The payload in an exactly sized heap block: a read past it is an ASan error.
    const Bytes exact = payload;
    // The qualified name finds the library function declared directly in System_SComp, not this
    // helper of the same name.
    const ImplodeResult result = System_SComp::Explode(out.data(), room, &produced, exact.data(),
                                                       static_cast<std::uint32_t>(exact.size()));
    EXPECT_TRUE(std::all_of(out.begin() + room, out.end(), [](std::uint8_t b) { return b == kCanaryByte; }))
        << "a byte past the room was written";
    EXPECT_LE(produced, room);
    // The expectations above do not stop the test, so the length is capped to keep the copy inside
    // the buffer even when the decoder reported too much.
    return {result, produced, Bytes(out.begin(), out.begin() + std::min(produced, room))};
}

TEST(Implode, HeaderBytesAreCheckedBeforeDecoding) {
    struct Case {
        Bytes payload;
        ImplodeResult expected;
    };
    // The literal mode is judged before the length of the rest: {2} is a bad mode, while {0} has a
    // good mode and lacks its dictionary byte. The values 3 and 7 lie just outside the 4 to 6 used
    // below.
    const Case cases[] = {
        {{2, 4, 0, 0}, kImplodeBadLiteralMode},
        {{0xFF, 4}, kImplodeBadLiteralMode},
        {{2}, kImplodeBadLiteralMode},
        {{0, 7, 0, 0}, kImplodeBadDictionaryBits},
        {{1, 3, 0, 0}, kImplodeBadDictionaryBits},
        {{0, 0}, kImplodeBadDictionaryBits},
        {{}, kImplodeShortStream},
        {{0}, kImplodeShortStream},
        {{1}, kImplodeShortStream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        const Outcome o = Explode(c.payload, 100);
        EXPECT_EQ(o.result, c.expected);
        EXPECT_EQ(o.produced, 0u);
    }
}

TEST(Implode, PlainLiteralStreamsCutShortFailAndStayInsideTheRoom) {
    for (std::uint8_t bits : {4, 5, 6}) {
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{5000}}) {
            const Bytes literals = Literals(count);
            // Each literal takes nine bits, so the padding of at most seven zero bits cannot pass
            // for another one: 100 literals are 900 bits, padded by 4 to 113 bytes.
            const Bytes stream = PlainLiteralStream(bits, literals);
            const std::uint32_t n = static_cast<std::uint32_t>(count);
            // Rooms beyond the output: the stream runs out first.
            for (std::uint32_t room : {n, n + 1, n + 4096}) {
                SCOPED_TRACE(testing::Message()
                             << "bits " << int{bits} << " literals " << count << " room " << room);
                const Outcome o = Explode(stream, room);
                EXPECT_EQ(o.result, kImplodeShortStream);
                // What was written is the literals' prefix: the bit layout is the decoder's.
                EXPECT_EQ(o.written, Bytes(literals.begin(), literals.begin() + o.written.size()));
            }
            // Rooms below the output: the output is refused, never cut short.
            for (std::uint32_t room : {0u, n / 2, n - 1}) {
                // With no literals nothing lies below the output, and n - 1 would wrap to
                // 4294967295.
                if (count == 0 || room >= n)
                    continue;
                SCOPED_TRACE(testing::Message()
                             << "bits " << int{bits} << " literals " << count << " room " << room);
                const Outcome o = Explode(stream, room);
                EXPECT_EQ(o.result, kImplodeOutputRefused);
                EXPECT_EQ(o.written, Bytes(literals.begin(), literals.begin() + o.written.size()));
            }
        }
    }
}

TEST(Implode, DispatcherFailsOnTheseStreams) {
    const Bytes literals = Literals(300);
    Bytes block = {kTypeImplode};
    const Bytes stream = PlainLiteralStream(6, literals);
    block.insert(block.end(), stream.begin(), stream.end());
    // The block is 341 bytes: the type, two header bytes and 2700 literal bits in 338 bytes. The
    // lengths are thus 342, 300 (exactly the literals) and 400; even the exact one fails for want
    // of an end code.
    for (std::uint32_t expanded : {static_cast<std::uint32_t>(block.size() + 1), 300u, 400u}) {
        SCOPED_TRACE(expanded);
        Bytes out(expanded + kCanary, kCanaryByte);
        std::uint32_t length = expanded;
        EXPECT_FALSE(Decompress(out.data(), &length, block.data(), static_cast<std::uint32_t>(block.size())));
        EXPECT_TRUE(
            std::all_of(out.begin() + expanded, out.end(), [](std::uint8_t b) { return b == kCanaryByte; }));
    }
    for (const Bytes& bad : {Bytes{kTypeImplode, 2, 4, 0}, Bytes{kTypeImplode, 0, 7, 0}}) {
        Bytes out(100);
        std::uint32_t length = 100;
        EXPECT_FALSE(Decompress(out.data(), &length, bad.data(), static_cast<std::uint32_t>(bad.size())));
    }
}

}  // namespace
}  // namespace System_SComp
