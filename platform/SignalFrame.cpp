#include "platform/SignalFrame.h"

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstddef>

#include "platform/MemoryRead.h"

namespace zn::platform {
namespace {

std::atomic<uint64_t> g_trampoline{0};

void IgnoreSignal(int, siginfo_t*, void*) {}

uint64_t FindTrampoline() {
    // The C library puts its restorer into every action it installs and reports
    // it back: install one on a real-time signal nobody handles, read it, and
    // put the old action back.
    for (int signal = SIGRTMAX; signal > SIGRTMIN; --signal) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) != 0)
            continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler != SIG_DFL)
            continue;
        if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction != nullptr)
            continue;
        struct sigaction probe {};
        probe.sa_sigaction = IgnoreSignal;
        probe.sa_flags = SA_SIGINFO;
        sigemptyset(&probe.sa_mask);
        struct sigaction back {};
        if (::sigaction(signal, &probe, nullptr) != 0)
            continue;
        int read = ::sigaction(signal, &old, &back);
        if (read == 0 && back.sa_restorer != nullptr)
            return reinterpret_cast<uint64_t>(back.sa_restorer);
    }
    return 0;
}

}  // namespace

uint64_t SignalTrampolineAddress() {
    uint64_t known = g_trampoline.load(std::memory_order_relaxed);
    if (known != 0)
        return known;
    // Two threads may both look; they store the same value.
    known = FindTrampoline();
    if (known != 0)
        g_trampoline.store(known, std::memory_order_relaxed);
    return known;
}

bool ReadSignalFrameRegisters(uint64_t returnSlot, uint64_t* pc, uint64_t* sp, uint64_t* fp) {
    uint64_t context = returnSlot + kSignalContextOffset;
    constexpr uint64_t kRegisters = offsetof(ucontext_t, uc_mcontext.gregs);
    constexpr uint64_t kWord = sizeof(greg_t);
    return ReadWord(context + kRegisters + REG_RIP * kWord, pc) &&
           ReadWord(context + kRegisters + REG_RSP * kWord, sp) &&
           ReadWord(context + kRegisters + REG_RBP * kWord, fp);
}

}  // namespace zn::platform
