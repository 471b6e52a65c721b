// The core's memory services beside the allocation entry points of
// core/util/Memory.h: resizing and null-tolerant release, the machine's
// physical memory size, a formatted print to standard error, and the
// autorelease-pool entry points (which do nothing on this platform).
//
// Blocks are owned by the caller and go back through `Free`/`FreeIfNotNull`.
// The forms with a leading context argument ignore it. Any thread may call
// every function here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util/Memory.h"

namespace Corvanth::Memory {

// Resizes a block from Alloc (realloc); null when there is no memory, and the
// old block is then untouched.
void* Realloc(void* block, size_t size);
// Frees a non-null block.
void FreeIfNotNull(void* block);

void* Alloc(void* context, size_t size, uint32_t flags);
void* Realloc(void* context, void* block, size_t size);
void FreeIfNotNull(void* context, void* block);

// The machine's physical memory in bytes; 0 when it cannot be read.
uint64_t GetPhysicalMemorySize();

// Formats into a 4096-byte buffer and writes the text to standard error.
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// There are no autorelease pools here: `*pool` becomes null, and releasing
// does nothing.
void CreateAutoreleasePool(void** pool);
void ReleaseAutoreleasePool(void* pool);

}  // namespace Corvanth::Memory
