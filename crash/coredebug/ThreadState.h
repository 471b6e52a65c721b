// A stopped thread's registers as the core reports keep them: the one x86-64
// list of crash reporting, each entry 64 bits wide.
//
// Fills caller-owned records only; no lock, no allocation, so a fault path may
// call it. Any thread.
#pragma once

#include <cstdint>

#include "crash/walk/StackCapture.h"

namespace zn::platform {
struct ThreadRegisters;
}

namespace Corvanth::Debug {

// Clears `state`, then records rax ... r15, rflags, rip, cs, fs, gs, the
// stack, frame and instruction pointers and the thread id.
void FillThreadState(const zn::platform::ThreadRegisters& registers, uint32_t thread,
                     CrashThreadState* state);

}  // namespace Corvanth::Debug
