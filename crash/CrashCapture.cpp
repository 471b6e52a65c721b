// Crash capture on signals: processor faults through the handler threads,
// other signals with the hang test, uncaught exception records and
// std::terminate. See CrashCapture.h.
#include "crash/CrashCapture.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "core/system/Process.h"
#include "crash/coredebug/CoreCrashHandlers.h"
#include "platform/AlternateStack.h"
#include "platform/Bundle.h"
#include "platform/Debugger.h"
#include "platform/Environment.h"
#include "platform/PropertyList.h"
#include "platform/ThreadList.h"
#include "platform/ThreadStop.h"

namespace {

constexpr size_t kReserveSize = 0x1000000;
constexpr size_t kHandlerStackSize = 0x800000;
constexpr size_t kTypeSize = 32;
constexpr size_t kDescriptionSize = 256;
constexpr size_t kSenderNameSize = 128;
constexpr size_t kTerminateTextSize = 1024;
constexpr size_t kExceptionNameSize = 256;
constexpr size_t kExceptionReasonSize = 512;
constexpr uint32_t kHangFrames = 50;
constexpr uint32_t kHangRounds = 1000;
constexpr uint32_t kExceptionFrames = 50;
constexpr uint32_t kExceptionFirstFrames = 37;
constexpr uint32_t kRaiseChain = 512;
// The answer that sends a fault on to the action that was there before ours.
constexpr int kForward = 1;

// Exception types of processor faults, as Corvanth::Debug::FaultToException gives them.
enum ExceptionType { kBadAccess = 1, kBadInstruction = 2, kArithmetic = 3 };

const int kHookedSignals[] = {SIGILL, SIGTRAP, SIGFPE,  SIGBUS,  SIGSEGV, SIGSYS,
                              SIGINT, SIGQUIT, SIGABRT, SIGKILL, SIGTERM};

std::atomic<CrashCallback> g_callback{nullptr};
std::atomic<bool> g_handling{false};
std::atomic<void*> g_reserve{nullptr};
std::atomic<uint32_t> g_exceptionThread{0};
std::atomic<uint32_t> g_fatalThread{0};
// The latest installation's hand-over pipe, and how many handler threads wait on it.
std::atomic<int> g_faultPipe{-1};
std::atomic<int> g_serving{0};
// Handler threads that are past their start. A fault right after set-up would
// otherwise park a thread still inside its start-up's allocation, and the
// report's own allocations would then wait for it for ever.
std::atomic<int> g_handlersUp{0};

void MarkHandlerUp() {
    g_handlersUp.fetch_add(1);
    g_handlersUp.notify_all();
}

void WaitForHandlersUp(int count) {
    for (int up = g_handlersUp.load(); up < count; up = g_handlersUp.load())
        g_handlersUp.wait(up);
}
// The actions that were there before the first installation, per signal.
struct sigaction g_previous[NSIG];
bool g_havePrevious[NSIG];
uint64_t g_hangSpanNs = 1000000000ull;
uint32_t g_hangIntervalUs = 1000;
void (*g_uncaughtHandler)(const UncaughtExceptionRecord*) = nullptr;

// One fault handed from the faulting thread to a handler thread. It lives on
// the faulting thread's signal stack while that thread waits for the answer.
struct FaultRequest {
    std::atomic<uint32_t> done{0};
    int answer = kExceptionFailure;
    uint32_t thread = 0;
    int type = 0;
    int64_t codes[2] = {0, 0};
    uint64_t address = 0;
};

uint64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

void Append(char* buffer, size_t size, const char* text) {
    size_t length = strnlen(buffer, size);
    if (length + 1 < size)
        FormatText(buffer + length, size - length, "%s", text);
}

// The blocked set of the main thread.
sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGQUIT, SIGABRT, SIGKILL, SIGTERM})
        sigaddset(&set, signal);
    return set;
}

// Holds every other thread parked, sparing the handler threads.
class SuspendedThreads {
  public:
    ~SuspendedThreads() { ResumeAll(); }
    void SuspendOthers() {
        if (held_)
            return;
        uint32_t spared[2] = {g_exceptionThread.load(), g_fatalThread.load()};
        zn::platform::ParkOtherThreads(spared, 2);
        held_ = true;
    }
    void ResumeAll() {
        if (!held_)
            return;
        zn::platform::ResumeParkedThreads();
        held_ = false;
    }

  private:
    bool held_ = false;
};

void ClearAndResume(SuspendedThreads& threads) {
    g_handling.store(false);
    threads.ResumeAll();
}

// A debugger here is a tracer; under one, crashes are left to it.
bool IsDebuggerAttached() {
    return zn::platform::IsTracerAttached();
}

// "DisableExceptionHandler" in the running bundle's own defaults domain, as
// the core's exception server reads it.
bool ExceptionHandlerDisabled() {
    return Corvanth::Debug::ExceptionHandlerDisabled();
}

// ---- Handler threads --------------------------------------------------------

void ServeFaults(int pipe) {
    for (;;) {
        g_serving.fetch_add(1);
        FaultRequest* request = nullptr;
        ssize_t got = ::read(pipe, &request, sizeof request);
        g_serving.fetch_sub(1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof request))
            return;
        request->answer =
            OnMachException(request->thread, request->type, request->codes, 2, request->address);
        request->done.store(1, std::memory_order_release);
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&request->done), FUTEX_WAKE_PRIVATE, 1, nullptr,
                  nullptr, 0);
    }
}

void* FatalExceptionHandlerThread(void* argument) {
    zn::platform::EnsureAlternateSignalStack();
    SetCurrentThreadName("Fatal Exception Handler");
    g_fatalThread.store(zn::platform::CurrentThreadId());
    MarkHandlerUp();
    ServeFaults(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
    return nullptr;
}

void* ExceptionHandlerThread(void* argument) {
    zn::platform::EnsureAlternateSignalStack();
    SetCurrentThreadName("Exception Handler");
    g_exceptionThread.store(zn::platform::CurrentThreadId());
    pthread_t fatal;
    const bool fatalStarted = pthread_create(&fatal, nullptr, FatalExceptionHandlerThread, argument) == 0;
    if (!fatalStarted)
        MarkHandlerUp();  // counted for the one that never came
    MarkHandlerUp();
    if (!fatalStarted)
        return nullptr;
    pthread_detach(fatal);
    ServeFaults(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
    return nullptr;
}

void* AsyncSignalThread(void*) {
    zn::platform::EnsureAlternateSignalStack();
    SetCurrentThreadName("Async Signal Handler");
    MarkHandlerUp();
    for (;;)
        ::sleep(std::numeric_limits<unsigned>::max());
    return nullptr;
}

bool StartDetached(void* (*body)(void*), void* argument) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kHandlerStackSize);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, body, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

// ---- The fault path ---------------------------------------------------------

bool IsOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnSignal;
}

// On the faulting thread's signal stack: hands the fault to a handler thread
// (or handles it here when none serves) and acts on the answer.
void OnFault(int signal, siginfo_t* info, void* context, int type, const int64_t codes[2]) {
    zn::platform::PublishOwnSnapshot(context);
    FaultRequest request;
    request.thread = zn::platform::CurrentThreadId();
    request.type = type;
    request.codes[0] = codes[0];
    request.codes[1] = codes[1];
    request.address = reinterpret_cast<uint64_t>(info->si_addr);
    int pipe = g_faultPipe.load();
    FaultRequest* pointer = &request;
    bool handedOver = pipe >= 0 && g_serving.load() > 0 &&
                      ::write(pipe, &pointer, sizeof pointer) == static_cast<ssize_t>(sizeof pointer);
    if (handedOver) {
        while (request.done.load(std::memory_order_acquire) == 0)
            ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&request.done), FUTEX_WAIT_PRIVATE, 0, nullptr,
                      nullptr, 0);
    } else {
        request.answer = OnMachException(request.thread, type, request.codes, 2, request.address);
    }
    zn::platform::WithdrawOwnSnapshot();
    if (request.answer == kExceptionSuccess)
        return;
    if (request.answer == kForward && g_havePrevious[signal]) {
        ::sigaction(signal, &g_previous[signal], nullptr);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
}

// ---- The signal path --------------------------------------------------------

// True when the main thread's stack stays the same for the whole span.
bool MainThreadHung() {
    auto main = static_cast<uint32_t>(::getpid());
    FrameRecord first[kHangFrames];
    FrameRecord again[kHangFrames];
    uint32_t count = WalkThreadStack(main, 0, first, kHangFrames);
    uint64_t start = NowNs();
    for (uint32_t round = 0; round < kHangRounds; ++round) {
        if (NowNs() - start > g_hangSpanNs)
            return true;
        uint32_t now = WalkThreadStack(main, 0, again, kHangFrames);
        if (now != count)
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            if (again[i].pc != first[i].pc)
                return false;
        }
        ::usleep(g_hangIntervalUs);
    }
    return true;
}

void OnOtherSignal(int signal, siginfo_t* info, void* context) {
    if (EnterCrashHandler() != 0)
        return;
    bool hung = MainThreadHung();
    zn::platform::PublishOwnSnapshot(context);
    SuspendedThreads threads;
    threads.SuspendOthers();
    char type[kTypeSize];
    char description[kDescriptionSize];
    std::memset(description, 0, sizeof description);
    GetSignalName(type, sizeof type, signal);
    GetSignalDescription(description, sizeof description, info);
    pid_t self = ::getpid();
    bool fromOutside = info != nullptr && info->si_code <= 0 && info->si_pid != 0 && info->si_pid != self;
    uint32_t thread = 0;
    if (!fromOutside) {
        thread = signal == SIGABRT ? FindThreadInFunction("abort") : 0;
        if (thread == 0)
            thread = zn::platform::CurrentThreadId();
    } else if (hung) {
        Append(type, sizeof type, " [HANG]");
        thread = static_cast<uint32_t>(self);
    }
    if (!hung && signal == SIGTERM) {
        // A plain request to end: the default action is back for the next one,
        // and the guard stays set.
        threads.ResumeAll();
        zn::platform::WithdrawOwnSnapshot();
        return;
    }
    if (fromOutside) {
        char name[kSenderNameSize];
        GetProcessName(info->si_pid, name, sizeof name);
        char from[kSenderNameSize + 32];
        FormatText(from, sizeof from, " from %s[%u]", name, static_cast<unsigned>(info->si_pid));
        Append(description, sizeof description, from);
    }
    CrashCallback callback = g_callback.load();
    CrashInfo crash{type, description, thread, nullptr, 0};
    if (callback == nullptr) {
        ::raise(signal);
    } else {
        int result = callback(&crash);
        if (result > 0) {
            ::raise(signal);
        } else if (result < 0) {
            ::kill(self, signal);
            _exit(1);
        }
    }
    ClearAndResume(threads);
    zn::platform::WithdrawOwnSnapshot();
}

}  // namespace

// ---- Entry points -----------------------------------------------------------

void CaptureMainThread() {
    sigset_t set = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InstallCrashHandler(CrashCallback callback) {
    if (IsDebuggerAttached() || ExceptionHandlerDisabled())
        return;
    g_callback.store(callback);
    // Read here, never inside a handler.
    g_hangSpanNs =
        static_cast<uint64_t>(zn::platform::GetMillisecondsSetting(zn::platform::Setting::kCrashHangSpanMs)) *
        1000000ull;
    g_hangIntervalUs = zn::platform::GetMillisecondsSetting(zn::platform::Setting::kCrashHangIntervalUs);
    ::tzset();
    InitializeStackCrawl();
    zn::platform::EnsureAlternateSignalStack();

    void* reserve =
        ::mmap(nullptr, kReserveSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    g_reserve.store(reserve == MAP_FAILED ? nullptr : reserve);

    int handlers = g_handlersUp.load();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        if (StartDetached(ExceptionHandlerThread, reinterpret_cast<void*>(static_cast<intptr_t>(fds[0])))) {
            g_faultPipe.store(fds[1]);
            handlers += 2;
        }
    }

    for (int signal : kHookedSignals) {
        struct sigaction action {};
        action.sa_sigaction = OnSignal;
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESETHAND | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        struct sigaction old {};
        if (::sigaction(signal, &action, &old) == 0 && !IsOurs(old)) {
            g_previous[signal] = old;
            g_havePrevious[signal] = true;
        }
    }

    sigset_t set = TerminationSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    if (StartDetached(AsyncSignalThread, nullptr)) {
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        ++handlers;
    }
    WaitForHandlersUp(handlers);

    g_uncaughtHandler = OnUncaughtException;
    std::set_terminate(OnTerminate);
}

int EnterCrashHandler() {
    if (g_handling.exchange(true))
        return kExceptionFailure;
    if (void* reserve = g_reserve.exchange(nullptr))
        ::munmap(reserve, kReserveSize);
    return 0;
}

int OnMachException(uint32_t thread, int type, const int64_t* codes, uint32_t codeCount,
                    uint64_t faultAddress) {
    if (EnterCrashHandler() != 0)
        return kExceptionFailure;
    SuspendedThreads threads;
    threads.SuspendOthers();
    char typeText[kTypeSize];
    GetExceptionTypeName(typeText, sizeof typeText, type);
    char description[kDescriptionSize];
    int64_t code = codeCount > 0 ? codes[0] : 0;
    static const char* const kArithmeticCodes[] = {"EXC_I386_DIV",    "EXC_I386_INTO",     "EXC_I386_NOEXT",
                                                   "EXC_I386_EXTOVR", "EXC_I386_EXTERR",   "EXC_I386_EMERR",
                                                   "EXC_I386_BOUND",  "EXC_I386_SSEEXTERR"};
    if (type == kBadAccess && (code == 1 || code == 2)) {
        FormatText(description, sizeof description, "%s at 0x%016llX",
                   code == 1 ? "KERN_INVALID_ADDRESS" : "KERN_PROTECTION_FAILURE",
                   static_cast<unsigned long long>(faultAddress));
    } else if (type == kBadInstruction && code == 1) {
        FormatText(description, sizeof description, "%s", "EXC_I386_INVOP");
    } else if (type == kArithmetic && code >= 1 && code <= 8) {
        FormatText(description, sizeof description, "%s", kArithmeticCodes[code - 1]);
    } else if (type == 6 && (code == 1 || code == 2)) {
        FormatText(description, sizeof description, "%s", code == 1 ? "EXC_I386_SGL" : "EXC_I386_BPT");
    } else {
        FormatText(description, sizeof description, "0x%016llX", static_cast<unsigned long long>(code));
    }
    int result = kExceptionFailure;
    CrashCallback callback = g_callback.load();
    if (callback != nullptr) {
        CrashInfo crash{typeText, description, thread, nullptr, 0};
        int answer = callback(&crash);
        result = answer > 0 ? kForward : answer == 0 ? kExceptionSuccess : kExceptionFailure;
    }
    ClearAndResume(threads);
    return result;
}

void OnSignal(int signal, siginfo_t* info, void* context) {
    int savedErrno = errno;
    int type = 0;
    int64_t codes[2] = {0, 0};
    if (Corvanth::Debug::FaultToException(signal, info, &type, codes))
        OnFault(signal, info, context, type, codes);
    else
        OnOtherSignal(signal, info, context);
    errno = savedErrno;
}

void OnUncaughtException(const UncaughtExceptionRecord* exception) {
    if (EnterCrashHandler() != 0)
        return;
    SuspendedThreads threads;
    threads.SuspendOthers();
    uint32_t thread = zn::platform::CurrentThreadId();
    char name[kExceptionNameSize] = "";
    char reason[kExceptionReasonSize] = "";
    FrameRecord frames[kExceptionFrames];
    std::memset(frames, 0, sizeof frames);
    uint32_t count = 0;
    if (exception != nullptr) {
        if (exception->name != nullptr)
            FormatText(name, sizeof name, "%s", exception->name);
        if (exception->reason != nullptr)
            FormatText(reason, sizeof reason, "%s", exception->reason);
        uint32_t total = exception->addresses != nullptr ? exception->count : 0;
        auto store = [&](uint32_t position) {
            frames[count].pc = exception->addresses[position];
            frames[count].depth = position;
            ++count;
        };
        if (total <= kExceptionFrames) {
            for (uint32_t i = 0; i < total; ++i)
                store(i);
        } else {
            for (uint32_t i = 0; i < kExceptionFirstFrames; ++i)
                store(i);
            for (uint32_t i = total - (kExceptionFrames - kExceptionFirstFrames); i < total; ++i)
                store(i);
        }
    }
    CrashCallback callback = g_callback.load();
    if (callback != nullptr) {
        CrashInfo crash{name, reason, thread, frames, count};
        if (callback(&crash) == 0)
            _exit(1);
    }
    ClearAndResume(threads);
}

void RaiseNSException(const char* name, const char* text) {
    uint64_t addresses[kRaiseChain];
    uint32_t count = BacktraceCurrentThread(addresses, kRaiseChain);
    UncaughtExceptionRecord record{name, text, addresses, count};
    if (g_uncaughtHandler != nullptr)
        g_uncaughtHandler(&record);
}

void OnTerminate() {
    if (EnterCrashHandler() == 0) {
        SuspendedThreads threads;
        threads.SuspendOthers();
        uint32_t thread = zn::platform::CurrentThreadId();
        char type[kTerminateTextSize] = "UNKNOWN";
        char description[kTerminateTextSize] = "UNKNOWN";
        if (const std::type_info* current = abi::__cxa_current_exception_type()) {
            DemangleSymbol(current->name(), type, sizeof type);
            try {
                throw;
            } catch (const std::exception& e) {
                FormatText(description, sizeof description, "%s", e.what());
            } catch (...) {
            }
        }
        CrashCallback callback = g_callback.load();
        if (callback != nullptr) {
            CrashInfo crash{type, description, thread, nullptr, 0};
            if (callback(&crash) == 0)
                _exit(1);
        }
        ClearAndResume(threads);
    }
    std::abort();
}

void OnUnexpected() {
    std::terminate();
}

uint32_t GetExceptionHandlerThread() {
    return g_exceptionThread.load();
}

// ---- Names ------------------------------------------------------------------

void GetExceptionTypeName(char* buffer, size_t size, int type) {
    static const char* const kNames[] = {
        "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",   "EXC_EMULATION", "EXC_SOFTWARE",
        "EXC_BREAKPOINT", "EXC_SYSCALL",         "EXC_MACH_SYSCALL", "EXC_RPC_ALERT", "EXC_CRASH"};
    if (type >= 1 && type <= 10)
        FormatText(buffer, size, "%s", kNames[type - 1]);
    else
        FormatText(buffer, size, "0x%08X", static_cast<unsigned>(type));
}

void GetSignalName(char* buffer, size_t size, int signal) {
    struct Name {
        int signal;
        const char* name;
    };
    static const Name kNames[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
        {SIGBUS, "SIGBUS"},   {SIGSEGV, "SIGSEGV"}, {SIGSYS, "SIGSYS"},   {SIGPIPE, "SIGPIPE"},
        {SIGTERM, "SIGTERM"},
    };
    for (const Name& n : kNames) {
        if (n.signal == signal) {
            FormatText(buffer, size, "%s", n.name);
            return;
        }
    }
    FormatText(buffer, size, "%d", signal);
}

void GetSignalDescription(char* buffer, size_t size, const siginfo_t* info) {
    if (size == 0)
        return;
    buffer[0] = '\0';
    if (info == nullptr)
        return;
    const char* text = sigdescr_np(info->si_signo);
    if (text == nullptr)
        text = "";
    int signal = info->si_signo;
    if (signal == SIGILL || signal == SIGFPE || signal == SIGBUS || signal == SIGSEGV)
        FormatText(buffer, size, "%s at 0x%016llX", text,
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info->si_addr)));
    else
        FormatText(buffer, size, "%s", text);
}

void GetProcessName(pid_t pid, char* buffer, size_t size) {
    if (size == 0)
        return;
    buffer[0] = '\0';
    char link[64];
    FormatText(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char path[4096];
    if (::realpath(link, path) != nullptr) {
        std::string bundle = zn::platform::BundleOfExecutable(path);
        zn::platform::PlistValue info;
        if (!bundle.empty() && zn::platform::ReadBundleInfo(bundle, &info))
            FormatText(buffer, size, "%s", info.FindString("CFBundleIdentifier").c_str());
        if (buffer[0] == '\0') {
            const char* slash = std::strrchr(path, '/');
            FormatText(buffer, size, "%s", slash != nullptr ? slash + 1 : path);
        }
        if (buffer[0] != '\0')
            return;
    }
    Corvanth::Process::GetProcessName(pid, buffer, static_cast<int>(size));
}

uint32_t FindThreadInFunction(const char* name) {
    void* address = ::dlsym(RTLD_DEFAULT, name);
    if (address == nullptr)
        return 0;
    static uint32_t ids[1024];  // one crash at a time
    uint32_t count = zn::platform::ListThreadIds(ids, 1024);
    for (uint32_t i = 0; i < count; ++i) {
        FrameRecord frames[kHangFrames];
        uint32_t walked = WalkThreadStack(ids[i], 0, frames, kHangFrames);
        for (uint32_t f = 0; f < walked; ++f) {
            Dl_info symbol{};
            if (::dladdr(reinterpret_cast<void*>(frames[f].pc), &symbol) != 0 && symbol.dli_saddr == address)
                return ids[i];
        }
    }
    return 0;
}
