/*
 * Reallocates a malloc-backed byte buffer, carrying over the bytes that fit and leaving any growth
 * uninitialised.
 */
#include "archive/HeapBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Corvanth::Dunvex {

bool HeapBuffer::Resize(HeapBuffer* buffer, std::uint32_t n) {
    if (n == 0) {
        std::free(buffer->data);
        buffer->data = nullptr;
        buffer->size = 0;
        return true;
    }
    // The old block is freed only after this succeeds, so failure leaves data and size usable.
    auto* fresh = static_cast<std::uint8_t*>(std::malloc(n));
    if (fresh == nullptr)
        return false;
    if (buffer->data != nullptr)
        std::memcpy(fresh, buffer->data, std::min(n, buffer->size));
    std::free(buffer->data);
    buffer->data = fresh;
    buffer->size = n;
    return true;
}

}  // namespace Corvanth::Dunvex
