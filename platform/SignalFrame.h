// Signal frames on the stack: where the C library's signal trampoline lies, and
// the interrupted thread's registers in the context the kernel saved beside it.
//
// Every handler the C library installs returns through one trampoline (the
// handler's restorer), which has no stack frame of its own: a handler's return
// address points into it, and the saved context sits just above that return
// address slot. The trampoline's address is read back from the kernel once and
// kept. Any thread may call these, also from a signal handler once
// SignalTrampolineAddress has been called once outside one.
#pragma once

#include <cstdint>

namespace zn::platform {

// How far past its start an address still counts as inside the trampoline.
inline constexpr uint64_t kSignalTrampolineSpan = 256;

// The trampoline's address; 0 when it cannot be found. The first call installs
// a handler on a spare signal for a moment.
uint64_t SignalTrampolineAddress();

// The registers of a signal frame whose return-address slot is at
// `returnSlot`: the saved context's instruction pointer, stack pointer and
// frame pointer, each read checked. False when any of them cannot be read.
bool ReadSignalFrameRegisters(uint64_t returnSlot, uint64_t* pc, uint64_t* sp, uint64_t* fp);

// Where the saved context of such a frame starts (its offset from the slot).
inline constexpr uint64_t kSignalContextOffset = 8;

}  // namespace zn::platform
