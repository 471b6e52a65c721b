// RC4 stream cipher.
//
// The state is a plain value owned by the caller. Init runs the key schedule;
// Crypt XORs the key stream over a buffer in place and keeps its position in the
// state, so consecutive calls continue one stream (encrypting and decrypting are
// the same operation). One state must not be used by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanth::Util {

struct RC4 {
    std::uint8_t permutation[256];
    std::uint8_t i;
    std::uint8_t j;

    // The standard key schedule with the key repeated. An empty key cannot be
    // repeated: it leaves the identity permutation.
    static void Init(RC4& state, const void* key, std::size_t keyLength);
    static void Crypt(RC4& state, void* data, std::size_t length);
};

static_assert(sizeof(RC4) == 258);

}  // namespace Corvanth::Util
