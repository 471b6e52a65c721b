// Decoding of implode streams (the format with plain or coded literals and a
// 1024-, 2048- or 4096-byte window), by a bounded decoder of our own.
//
// The payload is offered once; the function never writes more than `room`
// bytes to the destination nor reads outside the payload, and it succeeds only
// for a complete stream. Matches are copied from the destination itself, so a
// distance that reaches before its first byte is refused. It keeps no state
// and its code tables are built at compile time; any thread may call it.
#pragma once

#include <cstdint>

namespace System_SComp {

enum ImplodeResult : int {
    kImplodeOk = 0,
    kImplodeOutputRefused = 1,  // the stream expands beyond the room
    kImplodeShortStream = 2,    // the payload ends before the stream does
    kImplodeBadLiteralMode = -1,
    kImplodeBadDictionaryBits = -2,
    kImplodeBadStream = -3,  // a match distance before the first byte of output
};

// Decodes `payload` into `destination`; *produced = the bytes written (also on
// failure, the bytes written before it).
ImplodeResult Explode(void* destination, std::uint32_t room, std::uint32_t* produced, const void* payload,
                      std::uint32_t payloadLength);

}  // namespace System_SComp
