// SHA-1 message digest (FIPS 180-1).
//
// A context is a plain value owned by the caller: Init it, feed it any number of
// Update calls, then Final writes the 20-byte digest (big-endian words) and leaves
// the context spent until the next Init. The one-shot forms need no context.
// Every function is reentrant; one context must not be used by two threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Corvanth::Util {

using SHA1Digest = std::array<std::uint8_t, 20>;

struct SHA1 {
    std::uint32_t count[2];  // message length in bits, low word first
    std::uint32_t state[5];
    std::uint8_t buffer[64];  // the partial block not yet processed

    static void Init(SHA1& context);
    // Length 0 does nothing.
    static void Update(SHA1& context, const void* data, std::size_t length);
    // A null string counts as empty.
    static void UpdateString(SHA1& context, const char* text);
    static void Final(SHA1& context, std::uint8_t out[20]);

    static void Compute(std::uint8_t out[20], const void* data, std::size_t length);
    static void ComputeString(std::uint8_t out[20], const char* text);
};

}  // namespace Corvanth::Util
