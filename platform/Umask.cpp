/*
 * Scans the kernel's status text line by line for the mask, keeping 022 when the text cannot be
 * opened or lacks that line.
 */
#include "platform/Umask.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zn::platform {

mode_t GetUmask() {
    // Linux reports it as "Umask:\t0022" in the process status.
    FILE* status = std::fopen("/proc/self/status", "re");
    mode_t mask = 022;
    if (status == nullptr) {
        return mask;
    }
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "Umask:", 6) == 0) {
            // strtoul skips the tab and reads octal, so "0022" gives 18.
            mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
            break;
        }
    }
    std::fclose(status);
    return mask;
}

}  // namespace zn::platform
