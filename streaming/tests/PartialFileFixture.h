// What the partial-file tests and their child program agree on: the content
// byte at each offset, and the helper's command words. Tests only.
#pragma once

#include <cstdint>
#include <string>

namespace zn::test::partial {

// The content byte at `offset` of every test file.
inline uint8_t ContentByte(int64_t offset) {
    uint64_t k = static_cast<uint64_t>(offset);
    return static_cast<uint8_t>((k * 131 + 7) ^ (k >> 9));
}

inline std::string Content(int64_t offset, int64_t length) {
    std::string bytes(static_cast<size_t>(length), '\0');
    for (int64_t i = 0; i < length; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>(ContentByte(offset + i));
    return bytes;
}

}  // namespace zn::test::partial
