// Byte-order helpers and the 64-byte block buffering shared by the digest
// units. Loads go through memcpy so any alignment of the input is fine.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace Corvanth::Util::internal {

inline std::uint32_t LoadLE32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

inline std::uint32_t LoadBE32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap32(v);
    }
    return v;
}

inline void StoreLE32(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, 4);
}

inline void StoreBE32(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, 4);
}

// Adds `length` bytes to a digest whose 64-bit bit count is held as two 32-bit
// words (low first) and whose partial block waits in `buffer`: whole blocks go
// straight from the input to `transform(state, blocks, count)`.
template <typename Transform>
void UpdateBlocks(std::uint32_t count[2], std::uint8_t buffer[64], std::uint32_t* state, const void* data,
                  std::size_t length, Transform transform) {
    if (length == 0) {
        return;
    }
    const auto* in = static_cast<const std::uint8_t*>(data);
    const std::size_t used = (count[0] >> 3) & 63;
    // The bit count is modulo 2^64, as both algorithms define it.
    const std::uint64_t bits =
        ((std::uint64_t{count[1]} << 32) | count[0]) + (static_cast<std::uint64_t>(length) << 3);
    count[0] = static_cast<std::uint32_t>(bits);
    count[1] = static_cast<std::uint32_t>(bits >> 32);

    if (used != 0) {
        const std::size_t room = 64 - used;
        if (length < room) {
            std::memcpy(buffer + used, in, length);
            return;
        }
        std::memcpy(buffer + used, in, room);
        transform(state, buffer, 1);
        in += room;
        length -= room;
    }
    if (length >= 64) {
        transform(state, in, length / 64);
        in += length & ~std::size_t{63};
        length &= 63;
    }
    if (length != 0) {
        std::memcpy(buffer, in, length);
    }
}

}  // namespace Corvanth::Util::internal
