#include "platform/Debugger.h"

#include <execinfo.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/SmallFile.h"

namespace zn::platform {

namespace {
constexpr int kMaxCapturedFrames = 50;
constexpr int kMaxSkip = 64;
}  // namespace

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

__attribute__((noinline)) int CaptureStack(void** frames, int maxFrames, int skip) {
    if (frames == nullptr || maxFrames <= 0)
        return 0;
    if (maxFrames > kMaxCapturedFrames)
        maxFrames = kMaxCapturedFrames;
    if (skip < 0)
        skip = 0;
    if (skip > kMaxSkip)
        skip = kMaxSkip;
    // Room for a few frames that the C library or a sanitizer's wrapper of
    // backtrace() may add above this function's own.
    constexpr int kSlack = 8;
    void* all[kMaxCapturedFrames + kMaxSkip + kSlack];
    int got = ::backtrace(all, maxFrames + skip + kSlack);
    // Start at the caller: the entry that is this function's return address.
    void* const caller = __builtin_return_address(0);
    int first = -1;
    for (int i = 0; i < got && i < kSlack; ++i) {
        if (all[i] == caller) {
            first = i;
            break;
        }
    }
    first = (first < 0 ? 1 : first) + skip;
    int count = got > first ? got - first : 0;
    if (count > maxFrames)
        count = maxFrames;
    for (int i = 0; i < count; ++i)
        frames[i] = all[first + i];
    return count;
}

}  // namespace zn::platform
