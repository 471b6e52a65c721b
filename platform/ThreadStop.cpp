#include "platform/ThreadStop.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/Environment.h"
#include "platform/ThreadList.h"

namespace zn::platform {
namespace {

// A slot's life: a stopper claims a free slot, names the thread and requests;
// the thread's handler takes the request (capturing), fills the snapshot and
// either returns (captured, for a sample) or waits (parked) until the stopper
// asks it to resume, when it frees the slot itself. A request nobody took in
// time is withdrawn by the stopper; a late signal then finds no request.
enum State : uint32_t {
    kFree,
    kClaimed,
    kRequested,
    kCapturing,
    kCaptured,
    kParked,
    kResume,
};

enum class Mode : uint32_t { kPark, kSample };

struct Slot {
    std::atomic<uint32_t> state{kFree};
    std::atomic<uint32_t> tid{0};
    std::atomic<uint32_t> mode{0};
    ThreadSnapshot snapshot;
};

constexpr uint32_t kSlotCount = 256;
Slot g_slots[kSlotCount];

std::atomic<int> g_signal{0};
uint32_t g_timeoutMs = 100;
std::once_flag g_setup;
int g_setupResult = EINVAL;

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

void Wake(std::atomic<uint32_t>* word) {
    Futex(word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

uint64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// ---- Unwinding --------------------------------------------------------------

// The unwinder's numbering of rbp.
constexpr int kDwarfRbp = 6;

struct UnwindState {
    StackCapture* out;
    uint32_t skip;
    bool waiting;  // until the frame at `startPc` is reached
    uint64_t startPc;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* argument) {
    auto* state = static_cast<UnwindState*>(argument);
    int beforeInstruction = 0;
    uint64_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (pc == 0)
        return _URC_END_OF_STACK;
    if (state->waiting) {
        // The interrupted frame is the one the unwinder marks as a signal
        // frame: its address is the interrupted instruction itself.
        if (pc != state->startPc || !beforeInstruction)
            return _URC_NO_REASON;
        state->waiting = false;
    }
    if (state->skip > 0) {
        --state->skip;
        return _URC_NO_REASON;
    }
    CapturedFrame frame{pc, static_cast<uint64_t>(_Unwind_GetGR(context, kDwarfRbp)),
                        static_cast<uint64_t>(_Unwind_GetCFA(context))};
    state->out->Add(frame);
    return _URC_NO_REASON;
}

// ---- The handler ------------------------------------------------------------

void StopHandler(int, siginfo_t*, void* context) {
    int savedErrno = errno;
    uint32_t self = CurrentThreadId();
    for (Slot& slot : g_slots) {
        if (slot.tid.load(std::memory_order_relaxed) != self)
            continue;
        uint32_t expected = kRequested;
        if (!slot.state.compare_exchange_strong(expected, kCapturing, std::memory_order_acquire))
            continue;
        // The id may have changed between the look and the claim.
        if (slot.tid.load(std::memory_order_relaxed) != self) {
            slot.state.store(kRequested, std::memory_order_release);
            continue;
        }
        slot.snapshot.tid = self;
        RegistersFromSignalContext(context, &slot.snapshot.registers);
        CaptureInterruptedStack(context, &slot.snapshot.stack);
        if (slot.mode.load(std::memory_order_relaxed) == static_cast<uint32_t>(Mode::kSample)) {
            slot.state.store(kCaptured, std::memory_order_release);
            Wake(&slot.state);
            break;
        }
        slot.state.store(kParked, std::memory_order_release);
        Wake(&slot.state);
        while (slot.state.load(std::memory_order_acquire) == kParked)
            Futex(&slot.state, FUTEX_WAIT_PRIVATE, kParked, nullptr);
        slot.tid.store(0, std::memory_order_relaxed);
        slot.state.store(kFree, std::memory_order_release);
        break;
    }
    errno = savedErrno;
}

int PickSignal() {
    // glibc keeps the lowest real-time signals for itself; SIGRTMIN already
    // leaves them out. Take the first one above it that nobody handles.
    for (int signal = SIGRTMIN + 1; signal <= SIGRTMAX; ++signal) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) != 0)
            continue;
        bool isDefault =
            (old.sa_flags & SA_SIGINFO) ? old.sa_sigaction == nullptr : old.sa_handler == SIG_DFL;
        if (isDefault)
            return signal;
    }
    return 0;
}

void Setup() {
    g_timeoutMs = GetMillisecondsSetting(Setting::kCrashParkTimeoutMs);
    StackCapture warmUp;
    CaptureCurrentStack(&warmUp, 0);
    int signal = PickSignal();
    if (signal == 0) {
        g_setupResult = EAGAIN;
        return;
    }
    struct sigaction action {};
    action.sa_sigaction = StopHandler;
    // Restart interrupted system calls, and keep other signals out while a
    // thread is parked so that it stays where it was stopped.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    if (::sigaction(signal, &action, nullptr) != 0) {
        g_setupResult = errno;
        return;
    }
    g_signal.store(signal, std::memory_order_release);
    g_setupResult = 0;
}

// ---- The stopper's side -----------------------------------------------------

Slot* ClaimSlot() {
    for (Slot& slot : g_slots) {
        uint32_t expected = kFree;
        if (slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire))
            return &slot;
    }
    return nullptr;
}

void Release(Slot* slot) {
    slot->tid.store(0, std::memory_order_relaxed);
    slot->state.store(kFree, std::memory_order_release);
}

bool IsParked(uint32_t tid) {
    for (Slot& slot : g_slots) {
        if (slot.tid.load(std::memory_order_relaxed) == tid &&
            slot.state.load(std::memory_order_acquire) == kParked)
            return true;
    }
    return false;
}

// Claims a slot and signals the thread. 0 or an errno value; `*out` is the
// slot on 0.
int Request(uint32_t tid, Mode mode, Slot** out) {
    int signal = g_signal.load(std::memory_order_acquire);
    if (signal == 0 || tid == 0 || tid == CurrentThreadId())
        return EINVAL;
    Slot* slot = ClaimSlot();
    if (slot == nullptr)
        return EBUSY;
    slot->tid.store(tid, std::memory_order_relaxed);
    slot->mode.store(static_cast<uint32_t>(mode), std::memory_order_relaxed);
    slot->state.store(kRequested, std::memory_order_release);
    if (::syscall(SYS_tgkill, ::getpid(), tid, signal) != 0) {
        int error = errno;
        uint32_t expected = kRequested;
        if (slot->state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) {
            Release(slot);
            return error;
        }
        // A stale signal already answered; carry on with that answer.
    }
    *out = slot;
    return 0;
}

// Waits until the thread answers or the deadline passes. 0 (captured or
// parked), or ETIMEDOUT after the request was withdrawn and the slot freed.
int Await(Slot* slot, uint64_t deadlineNs) {
    for (;;) {
        uint32_t state = slot->state.load(std::memory_order_acquire);
        if (state == kCaptured || state == kParked)
            return 0;
        uint64_t now = NowNs();
        if (state == kRequested && now >= deadlineNs) {
            uint32_t expected = kRequested;
            if (slot->state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) {
                Release(slot);
                return ETIMEDOUT;
            }
            continue;
        }
        // Once the handler has taken the request it finishes without waiting
        // for anyone, so the capture is awaited without a bound.
        timespec left{};
        const timespec* timeout = nullptr;
        if (state == kRequested) {
            uint64_t rest = deadlineNs - now;
            left.tv_sec = static_cast<time_t>(rest / 1000000000ull);
            left.tv_nsec = static_cast<long>(rest % 1000000000ull);
            timeout = &left;
        }
        Futex(&slot->state, FUTEX_WAIT_PRIVATE, state, timeout);
    }
}

uint64_t Deadline() {
    return NowNs() + static_cast<uint64_t>(g_timeoutMs) * 1000000ull;
}

}  // namespace

// ---- Registers --------------------------------------------------------------

void RegistersFromSignalContext(const void* context, ThreadRegisters* out) {
    std::memset(out, 0, sizeof *out);
    if (context == nullptr)
        return;
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    auto r = [g](int index) { return static_cast<uint64_t>(g[index]); };
    out->rax = r(REG_RAX);
    out->rbx = r(REG_RBX);
    out->rcx = r(REG_RCX);
    out->rdx = r(REG_RDX);
    out->rdi = r(REG_RDI);
    out->rsi = r(REG_RSI);
    out->rbp = r(REG_RBP);
    out->rsp = r(REG_RSP);
    out->r8 = r(REG_R8);
    out->r9 = r(REG_R9);
    out->r10 = r(REG_R10);
    out->r11 = r(REG_R11);
    out->r12 = r(REG_R12);
    out->r13 = r(REG_R13);
    out->r14 = r(REG_R14);
    out->r15 = r(REG_R15);
    out->rflags = r(REG_EFL);
    out->rip = r(REG_RIP);
    // The segment word holds cs, gs and fs, 16 bits each, from the low end.
    uint64_t segments = r(REG_CSGSFS);
    out->cs = static_cast<uint16_t>(segments);
    out->gs = static_cast<uint16_t>(segments >> 16);
    out->fs = static_cast<uint16_t>(segments >> 32);
    const _libc_fpstate* fp = uc->uc_mcontext.fpregs;
    if (fp != nullptr) {
        out->hasFloatState = true;
        out->mxcsr = fp->mxcsr;
        out->mxcsrMask = fp->mxcr_mask;
        for (int i = 0; i < 16; ++i)
            for (int w = 0; w < 4; ++w)
                out->xmm[i][w] = fp->_xmm[i].element[w];
    }
}

// ---- Captures ---------------------------------------------------------------

bool StackCapture::Get(uint32_t index, CapturedFrame* out) const {
    if (index >= total)
        return false;
    if (index < kCapturedFramesKept) {
        *out = innermost[index];
        return true;
    }
    if (total - index > kCapturedFramesKept)
        return false;
    *out = outermost[index % kCapturedFramesKept];
    return true;
}

void StackCapture::Add(const CapturedFrame& frame) {
    if (total < kCapturedFramesKept)
        innermost[total] = frame;
    else
        outermost[total % kCapturedFramesKept] = frame;
    if (total < UINT32_MAX)
        ++total;
}

__attribute__((noinline)) uint32_t CaptureCurrentStack(StackCapture* out, uint32_t skip) {
    out->total = 0;
    // The unwinder's first frame is this function's own.
    UnwindState state{out, skip + 1, false, 0};
    _Unwind_Backtrace(CollectFrame, &state);
    return out->total;
}

uint32_t CaptureInterruptedStack(const void* context, StackCapture* out) {
    out->total = 0;
    if (context == nullptr)
        return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
    UnwindState state{out, 0, true, static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP])};
    _Unwind_Backtrace(CollectFrame, &state);
    return out->total;
}

// ---- Stopping ---------------------------------------------------------------

int InitializeThreadStops() {
    std::call_once(g_setup, Setup);
    return g_setupResult;
}

int ThreadStopSignal() {
    return g_signal.load(std::memory_order_acquire);
}

int ParkThread(uint32_t tid) {
    if (IsParked(tid))
        return EALREADY;
    Slot* slot = nullptr;
    int error = Request(tid, Mode::kPark, &slot);
    if (error != 0)
        return error;
    return Await(slot, Deadline());
}

uint32_t ParkOtherThreads(const uint32_t* spared, uint32_t sparedCount) {
    constexpr uint32_t kMaxThreads = 1024;
    uint32_t ids[kMaxThreads];
    uint32_t count = ListThreadIds(ids, kMaxThreads);
    uint32_t self = CurrentThreadId();
    Slot* asked[kMaxThreads];
    uint32_t askedCount = 0;
    uint32_t parked = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t tid = ids[i];
        bool skip = tid == self;
        for (uint32_t s = 0; s < sparedCount && !skip; ++s)
            skip = spared[s] == tid;
        if (skip)
            continue;
        if (IsParked(tid)) {
            ++parked;
            continue;
        }
        Slot* slot = nullptr;
        if (Request(tid, Mode::kPark, &slot) == 0)
            asked[askedCount++] = slot;
    }
    uint64_t deadline = Deadline();
    for (uint32_t i = 0; i < askedCount; ++i) {
        if (Await(asked[i], deadline) == 0)
            ++parked;
    }
    return parked;
}

const ThreadSnapshot* FindParkedThread(uint32_t tid) {
    if (tid == 0)
        return nullptr;
    for (Slot& slot : g_slots) {
        if (slot.tid.load(std::memory_order_relaxed) == tid &&
            slot.state.load(std::memory_order_acquire) == kParked)
            return &slot.snapshot;
    }
    return nullptr;
}

void ResumeThread(uint32_t tid) {
    if (tid == 0)
        return;
    for (Slot& slot : g_slots) {
        if (slot.tid.load(std::memory_order_relaxed) != tid)
            continue;
        uint32_t expected = kParked;
        if (slot.state.compare_exchange_strong(expected, kResume, std::memory_order_acq_rel))
            Wake(&slot.state);
    }
}

int PublishOwnSnapshot(const void* context) {
    if (g_signal.load(std::memory_order_acquire) == 0)
        return EINVAL;
    Slot* slot = ClaimSlot();
    if (slot == nullptr)
        return EBUSY;
    uint32_t self = CurrentThreadId();
    slot->tid.store(self, std::memory_order_relaxed);
    slot->mode.store(static_cast<uint32_t>(Mode::kPark), std::memory_order_relaxed);
    slot->snapshot.tid = self;
    RegistersFromSignalContext(context, &slot->snapshot.registers);
    CaptureInterruptedStack(context, &slot->snapshot.stack);
    slot->state.store(kParked, std::memory_order_release);
    return 0;
}

void WithdrawOwnSnapshot() {
    uint32_t self = CurrentThreadId();
    for (Slot& slot : g_slots) {
        if (slot.tid.load(std::memory_order_relaxed) != self)
            continue;
        uint32_t state = slot.state.load(std::memory_order_acquire);
        if (state == kParked || state == kResume) {
            // Nobody waits in a handler for this slot: the thread itself frees it.
            Release(&slot);
        }
    }
}

void ResumeParkedThreads() {
    for (Slot& slot : g_slots) {
        uint32_t expected = kParked;
        if (slot.state.compare_exchange_strong(expected, kResume, std::memory_order_acq_rel))
            Wake(&slot.state);
    }
}

int SampleThread(uint32_t tid, ThreadSnapshot* out) {
    // A parked thread keeps every signal out; its snapshot is the answer.
    if (const ThreadSnapshot* parked = FindParkedThread(tid)) {
        std::memcpy(out, parked, sizeof *out);
        return 0;
    }
    Slot* slot = nullptr;
    int error = Request(tid, Mode::kSample, &slot);
    if (error != 0)
        return error;
    error = Await(slot, Deadline());
    if (error != 0)
        return error;
    std::memcpy(out, &slot->snapshot, sizeof *out);
    Release(slot);
    return 0;
}

}  // namespace zn::platform
