/*
 * Mixes a key into a 256-byte table, then keeps swapping that table to produce one mask byte per
 * data byte. Both ends must start from the same key and process equal byte counts to stay in step.
 */
#include "core/util/RC4.h"

#include <utility>

namespace Corvanth::Util {

void RC4::Init(RC4& state, const void* key, std::size_t keyLength) {
    for (int n = 0; n < 256; ++n) {
        state.permutation[n] = static_cast<std::uint8_t>(n);
    }
    state.i = state.j = 0;
    if (key == nullptr || keyLength == 0) {
        return;
    }
    const auto* k = static_cast<const std::uint8_t*>(key);
    std::uint8_t j = 0;
    for (std::size_t n = 0; n < 256; ++n) {
        // The 8-bit sum wraps modulo 256, so j is a valid index whatever the key bytes are.
        j = static_cast<std::uint8_t>(j + state.permutation[n] + k[n % keyLength]);
        std::swap(state.permutation[n], state.permutation[j]);
    }
}

void RC4::Crypt(RC4& state, void* data, std::size_t length) {
    auto* p = static_cast<std::uint8_t*>(data);
    std::uint8_t* s = state.permutation;
    std::uint8_t i = state.i, j = state.j;
    for (std::size_t n = 0; n < length; ++n) {
        i = static_cast<std::uint8_t>(i + 1);
        j = static_cast<std::uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        p[n] ^= s[static_cast<std::uint8_t>(s[i] + s[j])];
    }
    state.i = i;
    state.j = j;
}

}  // namespace Corvanth::Util
