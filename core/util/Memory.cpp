/*
 * Forwards allocation, copying and filling to the C library.
 */
#include "core/util/Memory.h"

#include <cstdlib>
#include <cstring>

namespace Corvanth::Memory {

void* Alloc(size_t size) {
    return std::malloc(size);
}

void* Alloc(size_t size, uint32_t flags) {
    // Only this bit is tested; other flags have no effect.
    if (flags & kAllocZeroFill)
        return std::calloc(1, size);
    return std::malloc(size);
}

void Free(void* pointer) {
    std::free(pointer);
}

}  // namespace Corvanth::Memory

namespace Corvanth::Util {

void* MemMove(void* destination, const void* source, size_t length) {
    // Returning early keeps null pointers with a zero length away from memcpy, which forbids them.
    if (length == 0)
        return destination;
    // Addresses compared as integers: the two ranges may belong to unrelated objects.
    auto d = reinterpret_cast<uintptr_t>(destination);
    auto s = reinterpret_cast<uintptr_t>(source);
    // Ranges that merely touch count as separate: 100 and 108 with length 8 use memcpy.
    if (d + length <= s || s + length <= d)
        std::memcpy(destination, source, length);
    else
        std::memmove(destination, source, length);
    return destination;
}

void* MemSet(void* buffer, size_t length, int value) {
    if (length != 0)
        std::memset(buffer, value, length);
    return buffer;
}

}  // namespace Corvanth::Util
