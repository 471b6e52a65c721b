// The operating system's version, read from the system's release description.
//
// Fills a caller-owned record; any thread may call it.
#pragma once

#include <cstdint>

namespace Corvanth::Process {

struct SystemVersion {
    int32_t major;
    int32_t minor;
    int32_t bugFix;
    int32_t reserved1;  // always 0
    int32_t reserved2;  // always 0
    char buildVersion[32];
    char productName[128];
    uint8_t flag;  // always 0
};

// Release numbers from VERSION_ID and the product name from NAME of /etc/os-release,
// the build text from the kernel release; each empty (or 0) when unreadable.
// Nothing happens for a null record.
void GetSystemVersion(SystemVersion* version);

// The same, reading the release description from `osReleasePath` (a test seam).
void GetSystemVersionFrom(const char* osReleasePath, SystemVersion* version);

}  // namespace Corvanth::Process
