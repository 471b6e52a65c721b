/*
 * Turns a register snapshot into the report's named list: a local table pairs each name with its
 * value, and one loop appends the entries in table order.
 */
#include "crash/coredebug/ThreadState.h"

#include <cstring>

#include "platform/ThreadStop.h"

namespace Corvanth::Debug {

void FillThreadState(const zn::platform::ThreadRegisters& r, uint32_t thread, CrashThreadState* state) {
    // The later steps rely on the zeroed record: registerCount starts at 0 for the appends, and
    // the last byte of each name, which strncpy never writes, is already the NUL.
    std::memset(state, 0, sizeof *state);
    const struct {
        const char* name;
        uint64_t value;
    } entries[] = {
        {"rax", r.rax}, {"rbx", r.rbx}, {"rcx", r.rcx}, {"rdx", r.rdx}, {"rdi", r.rdi},       {"rsi", r.rsi},
        {"rbp", r.rbp}, {"rsp", r.rsp}, {"r8", r.r8},   {"r9", r.r9},   {"r10", r.r10},       {"r11", r.r11},
        {"r12", r.r12}, {"r13", r.r13}, {"r14", r.r14}, {"r15", r.r15}, {"rflags", r.rflags}, {"rip", r.rip},
        {"cs", r.cs},   {"fs", r.fs},   {"gs", r.gs},
    };
    for (const auto& entry : entries) {
        RegisterEntry& out = state->registers[state->registerCount++];
        out.widthFlags = kRegister64Bits;
        std::strncpy(out.name, entry.name, sizeof out.name - 1);
        out.value = entry.value;
    }
    state->rsp = r.rsp;
    state->rbp = r.rbp;
    state->rip = r.rip;
    state->threadPort = thread;
}

}  // namespace Corvanth::Debug
