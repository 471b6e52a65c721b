// Facts about the machine's memory read from the kernel (sysconf on Linux), in
// place of the BSD named system variable for the physical memory size.
//
// Stateless; any thread may call it.
#pragma once

#include <cstdint>

namespace zn::platform {

// The machine's physical memory in bytes; 0 when the kernel does not tell.
uint64_t PhysicalMemoryBytes();

}  // namespace zn::platform
