// The sparse coding: the expanded length (4 bytes, big-endian), then runs.
// A control byte with bit 7 set starts a literal of (c & 0x7F) + 1 bytes; one
// with bit 7 clear stands for (c & 0x7F) + 3 zero bytes. Decoders cut every
// run to the bytes still missing, which lets the encoder end with a long run.
#include <algorithm>
#include <cstring>

#include "archive/internal/Codecs.h"

namespace System_SComp::internal {
namespace {

constexpr std::uint32_t kHeaderBytes = 4;
constexpr std::uint32_t kMaxLiteral = 128;
constexpr std::uint32_t kMinZeros = 3;
constexpr std::uint32_t kMaxZeros = 130;
constexpr std::uint8_t kLiteralFlag = 0x80;
constexpr std::uint8_t kLongestLiteral = 0xFF;
constexpr std::uint8_t kLongestZeros = 0x7F;

// Writes into [0, room); an emission that would reach the end of the room
// fails the whole encoding.
class Writer {
  public:
    Writer(std::uint8_t* out, std::uint32_t room) : out_(out), room_(room) {}

    bool Put(std::uint8_t control, const std::uint8_t* bytes = nullptr, std::uint32_t count = 0) {
        if (failed_ || std::uint64_t{pos_} + 1 + count >= room_) {
            failed_ = true;
            return false;
        }
        out_[pos_++] = control;
        if (count)
            std::memcpy(out_ + pos_, bytes, count);
        pos_ += count;
        return true;
    }

    void Literal(const std::uint8_t* bytes, std::uint32_t count) {
        Put(static_cast<std::uint8_t>(kLiteralFlag | (count - 1)), bytes, count);
    }
    void Zeros(std::uint32_t count) { Put(static_cast<std::uint8_t>(count - kMinZeros)); }

    bool failed() const { return failed_; }
    std::uint32_t pos() const { return pos_; }
    void Header(std::uint32_t length) {
        for (int i = 0; i < 4; ++i)
            out_[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        pos_ = kHeaderBytes;
    }

  private:
    std::uint8_t* out_;
    std::uint32_t room_;
    std::uint32_t pos_ = 0;
    bool failed_ = false;
};

void EmitLiteral(Writer& w, const std::uint8_t* p, std::uint32_t length) {
    while (length >= kMaxLiteral + 2) {
        w.Literal(p, kMaxLiteral);
        p += kMaxLiteral;
        length -= kMaxLiteral;
    }
    if (length == kMaxLiteral + 1) {
        w.Literal(p, 1);
        w.Literal(p + 1, kMaxLiteral);
    } else if (length > 0) {
        w.Literal(p, length);
    }
}

// Runs of one or two zeros are never emitted here: they occur only at the
// source's end and are left to the tail.
std::uint32_t EmitZeros(Writer& w, std::uint32_t zeros) {
    std::uint32_t emitted = 0;
    while (zeros - emitted >= kMaxZeros + 4) {
        w.Zeros(kMaxZeros);
        emitted += kMaxZeros;
    }
    if (zeros - emitted > kMaxZeros) {
        w.Zeros(kMinZeros);
        emitted += kMinZeros;
    }
    if (zeros - emitted >= kMinZeros) {
        w.Zeros(zeros - emitted);
        emitted = zeros;
    }
    return emitted;
}

}  // namespace

bool SparseCompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                    std::uint32_t sourceLength, std::int32_t*, std::uint8_t) {
    const std::uint32_t room = *length;
    if (room < kHeaderBytes + 1)
        return false;
    Writer w(destination, room);
    w.Header(sourceLength);
    const std::uint32_t k = sourceLength;
    std::uint32_t read = 0;
    while (!w.failed() && read + 3 < k) {
        // Scan for the literal and the zero run behind it: a nonzero byte after
        // more than two zeros ends the scan; shorter zero runs join the literal.
        std::uint32_t literalEnd = read;
        std::uint32_t zeros = 0;
        for (std::uint32_t i = read; i < k; ++i) {
            if (source[i] == 0) {
                ++zeros;
            } else if (zeros > 2) {
                break;
            } else {
                zeros = 0;
                literalEnd = i + 1;
            }
        }
        EmitLiteral(w, source + read, literalEnd - read);
        read = literalEnd + EmitZeros(w, zeros);
    }
    if (!w.failed() && read < k) {
        const std::uint32_t left = k - read;
        if (std::any_of(source + read, source + k, [](std::uint8_t b) { return b != 0; }))
            w.Put(kLongestLiteral, source + read, left);
        else
            w.Put(kLongestZeros);
    }
    if (w.failed())
        return false;
    *length = w.pos();
    return true;
}

bool SparseDecompress(std::uint8_t* destination, std::uint32_t* length, const std::uint8_t* source,
                      std::uint32_t sourceLength) {
    if (sourceLength < kHeaderBytes + 1)
        return false;
    const std::uint32_t expanded = std::uint32_t{source[0]} << 24 | std::uint32_t{source[1]} << 16 |
                                   std::uint32_t{source[2]} << 8 | source[3];
    if (expanded > *length)
        return false;
    std::uint32_t in = kHeaderBytes;
    std::uint32_t out = 0;
    while (in < sourceLength) {
        const std::uint8_t c = source[in++];
        const std::uint32_t missing = expanded - out;
        if (c & kLiteralFlag) {
            const std::uint32_t count = std::min<std::uint32_t>((c & 0x7F) + 1, missing);
            if (count > sourceLength - in)
                return false;
            std::memcpy(destination + out, source + in, count);
            in += count;
            out += count;
        } else {
            const std::uint32_t count = std::min<std::uint32_t>((c & 0x7F) + kMinZeros, missing);
            std::memset(destination + out, 0, count);
            out += count;
        }
    }
    // Bytes the runs never reached are not handed out as data.
    *length = out;
    return true;
}

}  // namespace System_SComp::internal
