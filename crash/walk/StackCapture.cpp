// The frame-pointer walk and its entry points. The skip counts rely on every
// entry point keeping its own frame: each is noinline, and this unit is built
// without sibling calls (see CMakeLists.txt), so that no entry point jumps
// into the next one in place of calling it.
#include "crash/walk/StackCapture.h"

#include "platform/MemoryRead.h"
#include "platform/ThreadList.h"

namespace Corvanth::Debug {

namespace {

constexpr uint64_t kWord = 8;
// A frame: the saved frame pointer and the return address.
constexpr size_t kFrameBytes = 16;

void StoreFrame(void* context, uint32_t index, uint64_t pc, uint64_t fp, uint64_t sp) {
    StackFrame& frame = static_cast<StackFrame*>(context)[index];
    frame = StackFrame{};
    frame.pc = pc;
    frame.framePointer = fp;
    frame.stackPointer = sp;
}

void StoreAddress(void* context, uint32_t index, uint64_t pc, uint64_t, uint64_t) {
    static_cast<uint64_t*>(context)[index] = pc;
}

uint32_t ThreadOf(const CrashThreadState* state) {
    return state != nullptr ? state->threadPort : zn::platform::CurrentThreadId();
}

}  // namespace

__attribute__((noinline)) void CaptureRegisters(uint64_t* pc, uint64_t* framePointer,
                                                uint64_t* stackPointer) {
    // A label's address is an address inside this function; a local's lies
    // within a few words of the stack pointer.
here:
    *pc = reinterpret_cast<uint64_t>(&&here);
    *framePointer = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    volatile uint64_t top = 0;
    *stackPointer = reinterpret_cast<uint64_t>(&top);
}

bool IsMemoryReadable(uint64_t address, size_t size) {
    return zn::platform::IsMemoryReadable(address, size);
}

bool SafeReadWord(uint64_t* word) {
    uint64_t value = 0;
    if (word == nullptr || !zn::platform::ReadWord(*word, &value))
        return false;
    *word = value;
    return true;
}

__attribute__((noinline)) int WalkStackWith(uint32_t maximum, const CrashThreadState* state, uint32_t skip,
                                            FrameVisitor visit, void* context) {
    if (maximum == 0 || visit == nullptr)
        return 0;
    uint64_t pc = 0, fp = 0, sp = 0;
    if (state != nullptr && state->rbp != 0) {
        pc = state->rip;
        fp = state->rbp;
        sp = state->rsp;
        skip += 1;
    } else {
        CaptureRegisters(&pc, &fp, &sp);
        // CaptureRegisters' own step, this function's, and the caller's.
        skip += 3;
    }
    uint32_t written = 0;
    for (uint32_t step = 0; step < kMaxWalkSteps; ++step) {
        if (step >= skip) {
            visit(context, written, pc, fp, sp);
            if (++written >= maximum)
                break;
        }
        uint64_t words[2];
        if (!zn::platform::ReadMemory(fp, words, kFrameBytes))
            break;
        uint64_t saved = words[0];
        if (saved <= fp || saved % kWord != 0)
            break;
        pc = words[1];
        sp = fp + kWord;
        fp = saved;
    }
    return static_cast<int>(written);
}

__attribute__((noinline)) int WalkStackFrames(uint32_t maximum, StackFrame* frames,
                                              const CrashThreadState* state, uint32_t skip) {
    if (frames == nullptr)
        return 0;
    return WalkStackWith(maximum, state, skip, StoreFrame, frames);
}

__attribute__((noinline)) int WalkStackAddresses(uint32_t maximum, uint64_t* pcs,
                                                 const CrashThreadState* state, uint32_t skip) {
    if (pcs == nullptr)
        return 0;
    return WalkStackWith(maximum, state, skip, StoreAddress, pcs);
}

__attribute__((noinline)) int CaptureThreadStack(ThreadStackTrace* record, StackFrame* frames,
                                                 uint32_t maximum, const CrashThreadState* state,
                                                 uint32_t skip, uint32_t flags) {
    if (record != nullptr) {
        record->threadPort = ThreadOf(state);
        if (frames == nullptr)
            frames = record->frames;
    }
    return WalkStackFrames(maximum, frames, state, skip + 1);
}

__attribute__((noinline)) int CaptureStackTrace(ThreadStackTrace* record, StackFrame* frames,
                                                const CrashThreadState* state, uint32_t skip,
                                                uint32_t flags) {
    return CaptureThreadStack(record, frames, kStackTraceFrames, state, skip + 1, flags);
}

__attribute__((noinline)) int CaptureThreadAddresses(uint32_t* thread, uint64_t* pcs, uint32_t maximum,
                                                     const CrashThreadState* state, uint32_t skip) {
    if (thread != nullptr)
        *thread = ThreadOf(state);
    return WalkStackAddresses(maximum, pcs, state, skip + 1);
}

}  // namespace Corvanth::Debug
