#include "archive/Implode.h"

#include <cstring>

#include "archive/internal/Codecs.h"

extern "C" {
#include <libdynamite.h>
}

namespace System_SComp {
namespace {

constexpr std::uint8_t kPlainLiterals = 0;
constexpr std::uint8_t kCodedLiterals = 1;
constexpr std::uint8_t kMinDictionaryBits = 4;
constexpr std::uint8_t kMaxDictionaryBits = 6;

struct Exploding {
    const std::uint8_t* in;
    std::size_t inLeft;
    std::uint8_t* out;
    std::size_t room;
    std::size_t produced;
    bool inputEnded;  // the library asked for more than the payload
    bool overrun;     // the library offered more than the room
};

// The library does not stop when its input ends; it reads on and decodes
// whatever it gets. So the payload is offered once, the end is recorded, and
// from then on all output is refused, which ends the decoding.
size_t Read(void* buffer, size_t size, void* cookie) {
    auto* e = static_cast<Exploding*>(cookie);
    if (e->inLeft == 0) {
        e->inputEnded = true;
        std::memset(buffer, 0, size);
        return 0;
    }
    const std::size_t n = size < e->inLeft ? size : e->inLeft;
    std::memcpy(buffer, e->in, n);
    e->in += n;
    e->inLeft -= n;
    return n;
}

size_t Write(void* buffer, size_t size, void* cookie) {
    auto* e = static_cast<Exploding*>(cookie);
    if (e->inputEnded)
        return 0;
    if (size > e->room - e->produced) {
        e->overrun = true;
        return 0;
    }
    std::memcpy(e->out + e->produced, buffer, size);
    e->produced += size;
    return size;
}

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

    Exploding e = {in, payloadLength, static_cast<std::uint8_t*>(destination), room, 0, false, false};
    const DynamiteResult result = dynamite_explode(Read, Write, &e);
    *produced = static_cast<std::uint32_t>(e.produced);
    if (e.overrun)
        return kImplodeOutputRefused;
    if (e.inputEnded)
        return kImplodeShortStream;
    switch (result) {
        case DYNAMITE_SUCCESS:
            return kImplodeOk;
        case DYNAMITE_NOT_IMPLEMENTED:
            return kImplodeUnsupported;
        default:
            return kImplodeBadStream;
    }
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
