// The core exception server, the signal hook and the reporter set-up. See
// CoreCrashHandlers.h.
#include "crash/coredebug/CoreCrashHandlers.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log/CoreLog.h"
#include "crash/coredebug/InspectorReport.h"
#include "crash/coredebug/MoreBacktrace.h"
#include "crash/coredebug/ThreadState.h"
#include "platform/AlternateStack.h"
#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/PropertyList.h"
#include "platform/ThreadList.h"
#include "platform/ThreadStop.h"

namespace Corvanth::Debug {
namespace {

constexpr int kCoreLogIndex = 5;
constexpr size_t kDescriptionSize = 256;

// One-based, because ExceptionName uses the value less one as its table index.
enum : int { kBadAccess = 1, kBadInstruction = 2, kArithmetic = 3 };

// One fault handed from the faulting thread to the server. It lives on the
// faulting thread's signal stack; that thread waits for good.
struct FaultRequest {
    // Futex word: the faulting thread sleeps on it while it reads 0.
    std::atomic<uint32_t> done{0};
    uint32_t thread = 0;
    int exception = 0;
    // The kind of fault first, then the fault address, as FaultToException fills them.
    int64_t codes[2] = {0, 0};
    zn::platform::ThreadRegisters registers{};
};

// SIGBUS is left out, in step with FaultToException, which has no case for it.
const int kServerSignals[] = {SIGSEGV, SIGILL, SIGFPE};
// Indexed by signal number, filled when the handlers go in and read by PassOn.
struct sigaction g_serverPrevious[NSIG];
// Write end of the pipe to the server. While it is -1, OnFaultSignal passes faults on to the
// previous action.
std::atomic<int> g_faultPipe{-1};
std::atomic<uint32_t> g_serverThread{0};

const int kHookSignals[] = {SIGINT, SIGILL, SIGFPE, SIGBUS, SIGSEGV};
// The actions that SetSignalHandler replaced. If the exception server was installed first, the
// entries for SIGSEGV, SIGILL and SIGFPE hold OnFaultSignal, so a fault reaches the hook first and
// the server after it.
struct sigaction g_hookPrevious[NSIG];
// Doubles as the mark that the hook is installed: SetSignalHandler tests it before it installs or
// removes anything.
std::atomic<SignalCallback> g_signalCallback{nullptr};

void DoNothing(FatalErrorInfo*) {}

// Appends what fits and cuts the rest; a full or unterminated buffer is left as it is.
void Append(char* out, size_t size, const char* text) {
    size_t length = strnlen(out, size);
    if (length + 1 < size)
        std::snprintf(out + length, size - length, "%s", text);
}

// Publishes its id before the first read, since InstallExceptionHandler blocks until the id
// changes. Each message on the pipe is a pointer to a FaultRequest on the faulting thread's stack,
// which stays valid because that thread does not return from its handler.
void* ExceptionServerThread(void* argument) {
    g_serverThread.store(zn::platform::CurrentThreadId());
    g_serverThread.notify_all();
    const int pipe = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    for (;;) {
        FaultRequest* request = nullptr;
        ssize_t got = ::read(pipe, &request, sizeof request);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file, a read error or a partial pointer ends the server thread.
        if (got != static_cast<ssize_t>(sizeof request))
            return nullptr;
        // Does not return: every path through HandleMachException ends the process, so the first
        // request is also the last one served.
        HandleMachException(request->thread, request->exception, request->codes, 2, request->registers);
    }
}

// Puts the previous action of `signal` back and sends the signal again, for
// what is not a processor fault or cannot be served.
void PassOn(int signal, const struct sigaction& previous) {
    ::sigaction(signal, &previous, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), zn::platform::CurrentThreadId(), signal);
}

// Runs on the faulting thread. It turns the signal into an exception, publishes the thread's
// state, hands a pointer to the server and then sleeps, so that reporting happens on a thread
// whose own stack is intact. Whatever cannot be handed over goes to PassOn.
void OnFaultSignal(int signal, siginfo_t* info, void* context) {
    int exception = 0;
    int64_t codes[2] = {0, 0};
    if (!FaultToException(signal, info, &exception, codes)) {
        // The signal is blocked while its handler runs, so the one PassOn sends stays pending and
        // reaches the previous action once this handler returns.
        PassOn(signal, g_serverPrevious[signal]);
        return;
    }
    const uint32_t self = zn::platform::CurrentThreadId();
    // A fault in the server itself has no reader left on the pipe. Waiting would hang the process,
    // so it ends here.
    if (self == g_serverThread.load())
        ::_Exit(1);
    int pipe = g_faultPipe.load();
    if (pipe < 0) {
        PassOn(signal, g_serverPrevious[signal]);
        return;
    }
    // The snapshot and the request must be complete before the write, because the server may start
    // on them at once.
    zn::platform::PublishOwnSnapshot(context);
    FaultRequest request;
    request.thread = self;
    request.exception = exception;
    request.codes[0] = codes[0];
    request.codes[1] = codes[1];
    zn::platform::RegistersFromSignalContext(context, &request.registers);
    FaultRequest* pointer = &request;
    // Sends the pointer, not the request. A write this small to a pipe is atomic, so pointers from
    // threads that fault together do not mix.
    if (::write(pipe, &pointer, sizeof pointer) != static_cast<ssize_t>(sizeof pointer)) {
        zn::platform::WithdrawOwnSnapshot();
        PassOn(signal, g_serverPrevious[signal]);
        return;
    }
    // The server ends the process; nothing answers.
    for (;;)
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&request.done), FUTEX_WAIT_PRIVATE, 0, nullptr,
                  nullptr, 0);
}

// Tells the signals whose instruction would fault again on return. SIGINT is the one hook signal
// outside this set, so its hook stays in place after a callback.
bool IsFaultSignal(int signal) {
    return signal == SIGILL || signal == SIGFPE || signal == SIGBUS || signal == SIGSEGV;
}

}  // namespace

// ---- Reporter set-up --------------------------------------------------------

void SetupErrorReporter(const char* projectName, int32_t projectNumber, int32_t build) {
    // Replaces the last decimal digit of the project number with 1: 1234 becomes 1231.
    ConfigureErrorReporter(projectName, "Release", projectNumber - projectNumber % 10 + 1, build);
}

void ConfigureErrorReporter(const char* projectName, const char* configurationName, int32_t projectId,
                            int32_t build) {
    ErrorReporterConfig* config = GetErrorReporterConfig();
    FindErrorReporter(config, projectName, projectId, build);
    std::snprintf(config->configurationName, sizeof config->configurationName, "%s",
                  configurationName != nullptr ? configurationName : "");
    InstallErrorReporterConfig(config);
}

void InstallErrorReporterConfig(const ErrorReporterConfig* config) {
    // ConfigureErrorReporter passes the shared configuration itself, so source and destination can
    // be the same object; memmove allows that.
    std::memmove(GetErrorReporterConfig(), config, sizeof *config);
    InstallExceptionHandler();
    SetReportInfoCallback(WriteDefaultReportInfo);
    RegisterReportCallbacks();
}

void RegisterReportCallbacks() {
    AddFatalErrorAction(WriteInspectorReport);
    AddFatalErrorAction(DoNothing);
    AddFatalErrorAction(LaunchErrorReporter);
}

// ---- The exception server ---------------------------------------------------

bool ExceptionHandlerDisabled() {
    zn::platform::PlistValue info;
    std::string bundle = zn::platform::MainBundlePath();
    if (bundle.empty() || !zn::platform::ReadBundleInfo(bundle, &info))
        return false;
    std::string identifier = info.FindString("CFBundleIdentifier");
    std::string folder = zn::platform::GetFolder(zn::platform::Folder::Preferences, false);
    if (identifier.empty() || folder.empty())
        return false;
    zn::platform::PlistValue defaults;
    if (!zn::platform::ReadPlistFile(folder + "/" + identifier + ".plist", &defaults))
        return false;
    const zn::platform::PlistValue* value = defaults.Find("DisableExceptionHandler");
    return value != nullptr && value->type() == zn::platform::PlistValue::Type::kBoolean && value->boolean();
}

// Order matters: thread stops and the signal stack come first, then the pipe, the handlers and the
// server thread. Each failure returns silently.
void InstallExceptionHandler() {
    if (ExceptionHandlerDisabled())
        return;
    // Set up here, outside any handler, so that the fault path loads nothing.
    if (zn::platform::InitializeThreadStops() != 0)
        return;
    zn::platform::EnsureAlternateSignalStack();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    for (int signal : kServerSignals) {
        struct sigaction action {};
        action.sa_sigaction = OnFaultSignal;
        // SA_ONSTACK lets the handler run after a stack overflow, when the thread's normal stack
        // has no room for it. It takes effect on threads that have an alternate stack.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        // If this fails, g_faultPipe has not been set by this call, so on a first installation the
        // handlers already in place pass their faults on.
        if (::sigaction(signal, &action, &g_serverPrevious[signal]) != 0)
            return;
    }
    g_faultPipe.store(fds[1]);
    pthread_t thread;
    // Read before the thread starts. Read afterwards, it could already be the new id, and the loop
    // below would wait for a change that has happened.
    const uint32_t before = g_serverThread.load();
    if (pthread_create(&thread, nullptr, ExceptionServerThread, reinterpret_cast<void*>(intptr_t{fds[0]})) !=
        0)
        return;
    pthread_detach(thread);
    // Its id must be known before a fault can come from it.
    for (uint32_t id = g_serverThread.load(); id == before; id = g_serverThread.load())
        g_serverThread.wait(id);
}

uint32_t GetExceptionServerThread() {
    return g_serverThread.load();
}

const char* ExceptionName(int exception) {
    static const char* const kNames[] = {"EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",
                                         "EXC_EMULATION",  "EXC_SOFTWARE",        "EXC_BREAKPOINT",
                                         "EXC_SYSCALL",    "EXC_MACH_SYSCALL",    "EXC_RPC_ALERT"};
    return exception >= 1 && exception <= 9 ? kNames[exception - 1] : "UNKNOWN EXCEPTION";
}

// Builds the text in pieces, each cut to the space left. Bad access with codes {1, 0x10} gives
// "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 0000000000000010". Codes are read only where count
// covers them.
void DescribeException(char* out, size_t size, int exception, const int64_t* codes, uint32_t count) {
    if (size == 0)
        return;
    std::snprintf(out, size, "%s", ExceptionName(exception));
    char piece[64];
    if (exception == kBadAccess && count >= 2) {
        if (codes[0] == 1)
            Append(out, size, " KERN_INVALID_ADDRESS");
        else if (codes[0] == 2)
            Append(out, size, " KERN_PROTECTION_FAILURE");
        // Written for other kinds too, so a code without a name still shows as a number.
        std::snprintf(piece, sizeof piece, " %8.8x %16.16llx", static_cast<unsigned>(codes[0]),
                      static_cast<unsigned long long>(codes[1]));
        Append(out, size, piece);
    } else if (exception == kBadInstruction && count >= 1 && codes[0] == 1) {
        Append(out, size, " EXC_I386_INVOP");
    } else if (exception == kArithmetic && count >= 2) {
        static const char* const kArithmeticNames[] = {
            " EXC_I386_DIV",    " EXC_I386_INTO",  " EXC_I386_NOEXT", " EXC_I386_EXTOVR",
            " EXC_I386_EXTERR", " EXC_I386_EMERR", " EXC_I386_BOUND", " EXC_I386_SSEEXTERR"};
        if (codes[1] >= 1 && codes[1] <= 8)
            Append(out, size, kArithmeticNames[codes[1] - 1]);
    }
}

// A si_code of 0 or less marks a signal sent by a process, through kill or tgkill for example, and
// not a processor fault. Those return false, and OnFaultSignal passes them on.
bool FaultToException(int signal, const siginfo_t* info, int* exception, int64_t codes[2]) {
    if (info == nullptr || info->si_code <= 0)
        return false;
    codes[1] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(info->si_addr));
    switch (signal) {
        case SIGSEGV:
            *exception = kBadAccess;
            // 1 and 2 are the values DescribeException names. Others stay as they are: SI_KERNEL,
            // which x86-64 Linux gives for a non-canonical address, arrives as 0x80.
            codes[0] = info->si_code == SEGV_MAPERR ? 1 : info->si_code == SEGV_ACCERR ? 2 : info->si_code;
            return true;
        case SIGILL:
            *exception = kBadInstruction;
            // Both illegal-opcode and illegal-operand faults become 1, which DescribeException
            // prints as EXC_I386_INVOP.
            codes[0] = info->si_code == ILL_ILLOPC || info->si_code == ILL_ILLOPN ? 1 : info->si_code;
            return true;
        case SIGFPE:
            *exception = kArithmetic;
            // Integer faults keep separate codes, while the floating-point kinds share 8.
            switch (info->si_code) {
                case FPE_INTDIV:
                    codes[0] = 1;
                    break;
                case FPE_INTOVF:
                    codes[0] = 2;
                    break;
                case FPE_FLTDIV:
                case FPE_FLTOVF:
                case FPE_FLTUND:
                case FPE_FLTRES:
                case FPE_FLTINV:
                case FPE_FLTSUB:
                    codes[0] = 8;
                    break;
                default:
                    codes[0] = info->si_code;
            }
            return true;
        default:
            return false;
    }
}

// Called on the server thread with the registers of the faulting one. It stops the other threads,
// builds the state and description, runs the fatal-error actions and ends the process with status
// 1, whether or not a report could be made.
void HandleMachException(uint32_t thread, int exception, const int64_t* codes, uint32_t count,
                         const zn::platform::ThreadRegisters& registers) {
    // Comes first, so that the other threads do not keep changing the process while the report is
    // made.
    zn::platform::ParkOtherThreads(nullptr, 0);
    if (thread == zn::platform::CurrentThreadId())
        ::_Exit(1);
    CrashThreadState state;
    FillThreadState(registers, thread, &state);
    char description[kDescriptionSize];
    DescribeException(description, sizeof description, exception, codes, count);
    // Null means no report can be started; the process then ends at once.
    if (FatalErrorInfo* info = AcquireFatalErrorInfo(kFatalException)) {
        info->text = "short exception";
        info->detail = description;
        // The info borrows description and state from this stack frame, so they must outlive the
        // release below.
        info->thread = &state;
        HandleFatalError(info);
        ReleaseFatalErrorInfo(info);
    }
    ::_Exit(1);
}

// ---- The signal hook --------------------------------------------------------

int SignalToExceptionCode(int signal) {
    switch (signal) {
        case SIGINT:
            return 6;
        case SIGILL:
            return 2;
        case SIGFPE:
            return 5;
        case SIGBUS:
        case SIGSEGV:
            return 3;
        default:
            return 1;
    }
}

// Takes 0 to 6; anything else reads as "unknown exception", the same text as code 1.
const char* ExceptionCodeName(int code) {
    static const char* const kNames[] = {
        "no exception",   "unknown exception",        "illegal instruction", "memory access violation",
        "divide by zero", "floating-point exception", "interrupt/break"};
    return code >= 0 && code <= 6 ? kNames[code] : "unknown exception";
}

// Null removes the hook and a callback installs it. There is no direct replacement: with a hook in
// place a new callback is refused, so the caller must pass null first. Removing when nothing is
// installed also returns false.
bool SetSignalHandler(SignalCallback callback) {
    if (callback == nullptr) {
        if (g_signalCallback.load() == nullptr)
            return false;
        for (int signal : kHookSignals)
            ::sigaction(signal, &g_hookPrevious[signal], nullptr);
        // Cleared after the actions are back, so a signal that arrives during the loop still finds
        // its callback.
        g_signalCallback.store(nullptr);
        return true;
    }
    if (g_signalCallback.load() != nullptr)
        return false;
    // Read once here, so that the handler's walks find it ready.
    zn::platform::EnsureAlternateSignalStack();
    size_t installed = 0;
    for (int signal : kHookSignals) {
        struct sigaction action {};
        action.sa_sigaction = OnSignal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (::sigaction(signal, &action, &g_hookPrevious[signal]) != 0) {
            // Undoes the handlers already installed, last first. If SIGFPE fails, installed is 2,
            // and SIGILL and then SIGINT get their old actions back.
            while (installed > 0) {
                --installed;
                ::sigaction(kHookSignals[installed], &g_hookPrevious[kHookSignals[installed]], nullptr);
            }
            return false;
        }
        ++installed;
    }
    g_signalCallback.store(callback);
    return true;
}

// Runs on the thread that took the signal and calls the callback right there, inside the handler.
// For a processor fault it then steps aside by restoring the previous action for that signal.
void OnSignal(int signal, siginfo_t*, void* context) {
    int code = SignalToExceptionCode(signal);
    SignalCallback callback = g_signalCallback.load();
    if (callback == nullptr)
        return;
    const mcontext_t& m = static_cast<const ucontext_t*>(context)->uc_mcontext;
    auto reg = [&m](int index) { return static_cast<uint64_t>(m.gregs[index]); };
    // A copy for reading: changing these values does not alter what the thread resumes with. The
    // saved state itself is reached through context.
    SignalRegisters registers{context,      reg(REG_RAX), reg(REG_RBX), reg(REG_RCX), reg(REG_RDX),
                              reg(REG_RSI), reg(REG_RDI), reg(REG_RBP), reg(REG_RSP), reg(REG_R8),
                              reg(REG_R9),  reg(REG_R10), reg(REG_R11), reg(REG_R12), reg(REG_R13),
                              reg(REG_R14), reg(REG_R15), reg(REG_RIP), reg(REG_EFL)};
    SetSignalPc(registers.rip);
    callback(code, signal, registers.rip, &registers);
    // The instruction runs again into the previous action instead of
    // faulting here for ever.
    if (IsFaultSignal(signal))
        ::sigaction(signal, &g_hookPrevious[signal], nullptr);
}

void LogSignalException(int code, int signal, uint64_t address, const SignalRegisters* r) {
    using ull = unsigned long long;
    // The arguments must follow the order of the format, which puts RDI before RSI and RSP before
    // RBP, unlike SignalRegisters. The casts match %llx, since uint64_t is unsigned long on 64-bit
    // Linux. The native code is the signal number in hex, so SIGSEGV shows as 0xb.
    Corvanth::Log::Printf(
        kCoreLogIndex, "Exceptions.log",
        "\n\tCorvanth Core Exception: %s\n\tNative Exception Code: 0x%x\n\tException Address: 0x%016llx\n"
        "\tRAX    = 0x%016llx\n\tRBX    = 0x%016llx\n\tRCX    = 0x%016llx\n\tRDX    = 0x%016llx\n"
        "\tRDI    = 0x%016llx\n\tRSI    = 0x%016llx\n\tRSP    = 0x%016llx\n\tRBP    = 0x%016llx\n"
        "\tR8     = 0x%016llx\n\tR9     = 0x%016llx\n\tR10    = 0x%016llx\n\tR11    = 0x%016llx\n"
        "\tR12    = 0x%016llx\n\tR13    = 0x%016llx\n\tR14    = 0x%016llx\n\tR15    = 0x%016llx\n"
        "\tRIP    = 0x%016llx\n\tRFLAGS = 0x%016llx\n\t",
        ExceptionCodeName(code), static_cast<unsigned>(signal), static_cast<ull>(address),
        static_cast<ull>(r->rax), static_cast<ull>(r->rbx), static_cast<ull>(r->rcx),
        static_cast<ull>(r->rdx), static_cast<ull>(r->rdi), static_cast<ull>(r->rsi),
        static_cast<ull>(r->rsp), static_cast<ull>(r->rbp), static_cast<ull>(r->r8), static_cast<ull>(r->r9),
        static_cast<ull>(r->r10), static_cast<ull>(r->r11), static_cast<ull>(r->r12),
        static_cast<ull>(r->r13), static_cast<ull>(r->r14), static_cast<ull>(r->r15),
        static_cast<ull>(r->rip), static_cast<ull>(r->rflags));
}

}  // namespace Corvanth::Debug
