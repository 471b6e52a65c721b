#include "core/debug/StackTrace.h"

#include "crash/walk/StackCapture.h"

namespace Corvanth::Debug {

// Not inlined, so that the frame left out is always this one.
__attribute__((noinline)) int StackTrace::Capture(int maxFrames, int skip) {
    if (maxFrames > kMaxFrames)
        maxFrames = kMaxFrames;
    count = 0;
    if (maxFrames <= 0)
        return 0;
    ThreadStackTrace record{};
    int got =
        CaptureStackTrace(&record, record.frames, nullptr, static_cast<uint32_t>(skip < 0 ? 0 : skip) + 1, 0);
    count = got < maxFrames ? got : maxFrames;
    for (int i = 0; i < count; ++i)
        frames[i] = reinterpret_cast<void*>(record.frames[i].pc);
    return count;
}

}  // namespace Corvanth::Debug
