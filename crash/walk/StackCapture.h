// Frame-pointer stack walks of the calling thread or of a captured thread
// state: program counters or frame records, innermost first, with the
// caller's own frames left out by count.
//
// Stands on the platform layer alone (its checked reads of the own process
// and the thread id), so that the core's own debug code below everything else
// may call it. Every read through a frame pointer is checked; nothing here
// allocates or locks. The caller owns every record and array. Any thread may
// walk its own stack; walking another thread's state needs that thread
// stopped while the walk runs (a parked thread's registers, for one).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanth::Debug {

// One register of a captured state.
struct RegisterEntry {
    uint8_t widthFlags;  // kRegister64Bits for every register recorded here
    char name[7];        // up to 6 characters
    uint64_t value;
};
// 64-bit value, plus the low bit every recorded register carries.
inline constexpr uint8_t kRegister64Bits = 0x41;
inline constexpr uint32_t kMaxRegisterEntries = 128;

// The captured state of one thread. The registers are recorded in the order
// rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8-r15, rflags, rip, cs, fs, gs.
struct CrashThreadState {
    uint64_t rsp;
    uint64_t rbp;
    uint64_t rip;
    uint32_t registerCount;
    RegisterEntry registers[kMaxRegisterEntries];
    uint32_t threadPort;  // the thread's kernel id
    uint32_t marker;      // always 0
};

struct StackFrame {
    uint64_t pc;
    uint64_t framePointer;
    uint64_t stackPointer;
    uint8_t argumentFlag;  // nothing sets it
    uint64_t arguments[4];
};

inline constexpr uint32_t kStackTraceFrames = 50;

struct ThreadStackTrace {
    uint32_t threadPort;
    uint32_t reserved[2];
    uint32_t frameCount;
    StackFrame frames[kStackTraceFrames];
};

// The longest walk, in steps (the skipped ones included).
inline constexpr uint32_t kMaxWalkSteps = 256;

// A null state means the calling thread's own stack; a state whose rbp is 0
// does too. `skip` leaves out that many frames below the caller of the entry
// point, which itself is always left out. The flags are passed on unread.
// Each returns the number of frames written.
int CaptureStackTrace(ThreadStackTrace* record, StackFrame* frames, const CrashThreadState* state,
                      uint32_t skip, uint32_t flags);
// As above with up to `maximum` frames; the thread id (the state's, or the
// calling thread's) goes into the record.
int CaptureThreadStack(ThreadStackTrace* record, StackFrame* frames, uint32_t maximum,
                       const CrashThreadState* state, uint32_t skip, uint32_t flags);
// Program counters only; the thread id goes to `thread` when given.
int CaptureThreadAddresses(uint32_t* thread, uint64_t* pcs, uint32_t maximum, const CrashThreadState* state,
                           uint32_t skip);

// The walks themselves: `skip` counts from the walk's caller's frame (for a
// state, from its rip, left out together with the skipped ones).
int WalkStackFrames(uint32_t maximum, StackFrame* frames, const CrashThreadState* state, uint32_t skip);
int WalkStackAddresses(uint32_t maximum, uint64_t* pcs, const CrashThreadState* state, uint32_t skip);

// Called once per written frame with its index.
using FrameVisitor = void (*)(void* context, uint32_t index, uint64_t pc, uint64_t framePointer,
                              uint64_t stackPointer);
// The walk for other walk functions: `skip` counts as it does for the walk
// function that calls this one, whose frame (and this one's) are left out.
int WalkStackWith(uint32_t maximum, const CrashThreadState* state, uint32_t skip, FrameVisitor visit,
                  void* context);

// An address inside this function, its own frame pointer and its stack pointer.
void CaptureRegisters(uint64_t* pc, uint64_t* framePointer, uint64_t* stackPointer);

// Whether all `size` bytes at `address` of the own process can be read.
bool IsMemoryReadable(uint64_t address, size_t size);
// Replaces `*word` by the 8-byte word stored at the address it held; true only
// when all 8 bytes were read (the word is unchanged otherwise).
bool SafeReadWord(uint64_t* word);

}  // namespace Corvanth::Debug
