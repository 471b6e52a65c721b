// Stopping the process's own threads and reading them: their registers and the
// return addresses of their stacks, taken by the thread itself.
//
// Another thread is reached by a real-time signal (picked at set-up above the
// ones the C library keeps for itself) sent with tgkill. Its handler copies the
// saved context (general registers and the floating-point area), unwinds the
// thread's own stack through the toolchain's unwind tables, crossing the signal
// frame, into the thread's slot, and acknowledges. A parked thread then waits
// in its handler until it is resumed; a sampled one returns at once. A thread
// that does not answer within the park timeout (ZENTROVE_CRASH_PARK_TIMEOUT_MS,
// read at set-up) counts as unreadable: one that blocks every signal, for one.
//
// Slots are fixed and static; nothing here allocates after set-up, so a
// crashing process may stop the others. The handler makes async-signal-safe
// calls only. InitializeThreadStops must run once, outside any signal handler,
// before anything else here; then any thread may park, sample and resume
// others. A thread never stops itself. Snapshots of parked threads belong to
// this unit and stay valid until the thread is resumed.
#pragma once

#include <cstdint>

namespace zn::platform {

// The registers of a stopped thread, in the one order of all crash reporting.
struct ThreadRegisters {
    uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rflags, rip;
    uint16_t cs, fs, gs;
    bool hasFloatState;  // the rest is zero without it
    uint32_t mxcsr, mxcsrMask;
    uint32_t xmm[16][4];
};

// Fills `out` from a signal handler's context argument (a ucontext_t).
void RegistersFromSignalContext(const void* context, ThreadRegisters* out);

// One frame of an unwound stack: the code address (the interrupted instruction
// for the innermost frame, a return address for the others), the frame's rbp
// and its canonical frame address.
struct CapturedFrame {
    uint64_t pc;
    uint64_t fp;
    uint64_t sp;
};

// An unwound stack of any depth, kept as its innermost kCapturedFramesKept
// frames and a ring of its outermost kCapturedFramesKept.
inline constexpr uint32_t kCapturedFramesKept = 256;
struct StackCapture {
    uint32_t total;  // frames seen, innermost first
    CapturedFrame innermost[kCapturedFramesKept];
    CapturedFrame outermost[kCapturedFramesKept];  // frame i >= 256 at i % 256

    // Frame `index` (0 innermost); false when it is beyond total or was one of
    // the middle frames that neither part kept.
    bool Get(uint32_t index, CapturedFrame* out) const;
    // Appends one frame.
    void Add(const CapturedFrame& frame);
};

// What a stopped thread left in its slot.
struct ThreadSnapshot {
    uint32_t tid;
    ThreadRegisters registers;
    StackCapture stack;
};

// Picks the signal, installs its handler, reads the park timeout and runs the
// unwinder once, so that its first use inside a handler loads nothing.
// Idempotent. 0, or the errno value (EAGAIN: no free real-time signal).
int InitializeThreadStops();

// The signal that stops threads; 0 before set-up.
int ThreadStopSignal();

// The calling thread's stack, unwound, leaving out this function and the
// `skip` frames below it. Returns the number of frames seen.
uint32_t CaptureCurrentStack(StackCapture* out, uint32_t skip);

// From inside a signal handler: the interrupted code's stack, unwound across
// the signal frame, starting at the context's instruction pointer. Returns the
// number of frames seen; 0 when the unwinder could not reach that frame.
uint32_t CaptureInterruptedStack(const void* context, StackCapture* out);

// Stops thread `tid` of this process in its handler. 0, or EINVAL (the calling
// thread, id 0, or no set-up), ESRCH (no such thread), ETIMEDOUT (it did not
// answer: unreadable), EBUSY (every slot in use), EALREADY (already parked).
int ParkThread(uint32_t tid);

// Parks every thread of the process except the calling one and the `spared`
// ones, all signalled at once and waited for within one timeout. Returns how
// many are parked now (those parked before included).
uint32_t ParkOtherThreads(const uint32_t* spared, uint32_t sparedCount);

// The snapshot of parked thread `tid`, or null when it is not parked.
const ThreadSnapshot* FindParkedThread(uint32_t tid);

// From inside a signal handler of the calling thread: keeps the registers and
// the interrupted stack of `context` as the calling thread's parked snapshot,
// so that FindParkedThread and walks of this thread from other threads see the
// interrupted code while the handler waits. The thread stays where it is; it
// is not stopped by anyone. 0, or EBUSY (every slot in use) or EINVAL (no
// set-up).
int PublishOwnSnapshot(const void* context);
// Gives up the calling thread's own snapshot (also after a resume asked for it).
void WithdrawOwnSnapshot();

// Lets thread `tid` run on; nothing when it is not parked.
void ResumeThread(uint32_t tid);

// Lets every parked thread run on.
void ResumeParkedThreads();

// Reads thread `tid` without keeping it stopped: one signal round trip. The
// same results as ParkThread; `out` holds the snapshot on 0.
int SampleThread(uint32_t tid, ThreadSnapshot* out);

}  // namespace zn::platform
