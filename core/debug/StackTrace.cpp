#include "core/debug/StackTrace.h"

#include "platform/Debugger.h"

namespace Corvanth::Debug {

// Not inlined, so that the frame left out is always this one.
__attribute__((noinline)) int StackTrace::Capture(int maxFrames, int skip) {
    if (maxFrames > kMaxFrames)
        maxFrames = kMaxFrames;
    count = zn::platform::CaptureStack(frames, maxFrames, skip + 1);
    return count;
}

}  // namespace Corvanth::Debug
