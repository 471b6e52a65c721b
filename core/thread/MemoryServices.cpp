/*
 * Forwards the memory calls to the C library, core/util/Memory.h and the platform layer; the forms
 * with a context go through the plain ones, so a change there reaches both.
 */
#include "core/thread/MemoryServices.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/util/Printf.h"
#include "platform/MemoryInfo.h"

namespace Corvanth::Memory {

void* Realloc(void* block, size_t size) {
    return std::realloc(block, size);
}

void FreeIfNotNull(void* block) {
    if (block != nullptr) {
        Free(block);
    }
}

void* Alloc(void* /*context*/, size_t size, uint32_t flags) {
    return Alloc(size, flags);
}

void* Realloc(void* /*context*/, void* block, size_t size) {
    return Realloc(block, size);
}

void FreeIfNotNull(void* /*context*/, void* block) {
    FreeIfNotNull(block);
}

uint64_t GetPhysicalMemorySize() {
    return zn::platform::PhysicalMemoryBytes();
}

void DebugPrint(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    Util::StrVPrintf(text, sizeof text, format, args);
    va_end(args);
    // The text is already formatted, so it goes out as plain characters; a percent sign in it must
    // not start a conversion.
    std::fputs(text, stderr);
}

void CreateAutoreleasePool(void** pool) {
    if (pool != nullptr) {
        *pool = nullptr;
    }
}

void ReleaseAutoreleasePool(void* /*pool*/) {}

}  // namespace Corvanth::Memory
