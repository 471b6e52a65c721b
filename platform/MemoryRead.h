// Checked reads of the process's own memory: whether a range can be read, and
// reading it, without faulting on an unmapped or unreadable page.
//
// Meant for stack walks of a live or crashing process: no heap, no locks. The
// kernel copies the bytes (`process_vm_readv` on the own process); where that
// call is refused, the range is written into a pipe instead, which fails with
// EFAULT on a page that cannot be read. Any thread may call these, also from a
// signal handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zn::platform {

// True when every byte of [address, address + length) can be read. A length of
// 0 is true; a range that wraps around the address space is false.
bool IsMemoryReadable(uint64_t address, size_t length);

// Copies `length` bytes from `address` into `out`; false, with `out`
// unspecified, when any of them cannot be read.
bool ReadMemory(uint64_t address, void* out, size_t length);

// Reads one 64-bit word; false when it cannot be read.
bool ReadWord(uint64_t address, uint64_t* out);

}  // namespace zn::platform
