// HeapBuffer: a byte buffer kept on the heap only, for the archive's layers and
// its signature code. Resize to 0 frees it; any other size allocates anew and
// keeps the common prefix. The owner frees it (Resize 0) and serialises use.
#pragma once

#include <cstdint>

namespace Corvanth::Dunvex {

struct HeapBuffer {
    std::uint32_t size = 0;
    std::uint8_t* data = nullptr;

    // False when the new bytes cannot be allocated; the buffer is then unchanged.
    static bool Resize(HeapBuffer* buffer, std::uint32_t n);
};

}  // namespace Corvanth::Dunvex
