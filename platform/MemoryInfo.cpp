/*
 * Multiplies the kernel's page count by its page size in 64 bits, treating a non-positive answer
 * as unknown.
 */
#include "platform/MemoryInfo.h"

#include <unistd.h>

namespace zn::platform {

uint64_t PhysicalMemoryBytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

}  // namespace zn::platform
