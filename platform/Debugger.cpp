#include "platform/Debugger.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/SmallFile.h"

namespace zn::platform {

bool IsTracerAttached() {
    // Read into a stack buffer: this runs on the way to an abort, possibly with
    // the heap in a bad state.
    char status[4096];
    size_t length = 0;
    if (ReadSmallFileInto("/proc/self/status", status, sizeof status, &length) != 0 || length == 0)
        return false;
    const char* field = std::strstr(status, "\nTracerPid:");
    if (field == nullptr)
        return false;
    return std::strtol(field + std::strlen("\nTracerPid:"), nullptr, 10) != 0;
}

void Debugger() {
    if (IsTracerAttached())
        std::raise(SIGTRAP);
}

}  // namespace zn::platform
