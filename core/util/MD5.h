// MD5 message digest (RFC 1321).
//
// A context is a plain value owned by the caller: Init it, feed it any number of
// Update calls, then Final writes the 16-byte digest (in RFC 1321 byte order) and
// leaves the context spent until the next Init. The one-shot forms need no context.
// Every function is reentrant; one context must not be used by two threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Corvanth::Util {

using MD5Digest = std::array<std::uint8_t, 16>;

struct MD5 {
    std::uint32_t count[2];  // message length in bits, low word first
    std::uint32_t state[4];
    std::uint8_t buffer[64];  // the partial block not yet processed

    static void Init(MD5& context);
    // Length 0 does nothing.
    static void Update(MD5& context, const void* data, std::size_t length);
    // A null string counts as empty.
    static void UpdateString(MD5& context, const char* text);
    static void Final(MD5& context, std::uint8_t out[16]);

    static void Compute(std::uint8_t out[16], const void* data, std::size_t length);
    static void ComputeString(std::uint8_t out[16], const char* text);
    static MD5Digest Digest(const void* data, std::size_t length);
    static MD5Digest DigestString(const char* text);
};

}  // namespace Corvanth::Util
