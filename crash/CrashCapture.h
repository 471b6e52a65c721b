// Crash capture: turns every way the process can crash into one CrashInfo for
// one crash callback. Faults the processor raises (SIGSEGV, SIGILL, SIGFPE from
// the kernel) go as exceptions to the "Exception Handler" pair of threads;
// every other hooked signal, abort() and termination requests from other
// processes (with the hang test of the main thread) are handled on the thread
// that received them; uncaught exception records and std::terminate on the
// thread that raised them.
//
// One crash is handled at a time, behind a one-shot guard, with every other
// thread parked (zn::platform::ParkOtherThreads) while the callback runs.
// InstallCrashHandler is the one entry called from outside; it may be called
// again, and each call installs again (threads, pipe and reserve of earlier
// installations stay). CaptureMainThread (crash/mainthread) blocks the
// termination signals in the main thread at load time. The handlers run on
// each thread's alternate signal stack where it has one.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "crash/StackCrawl.h"

// One crash, valid only during the callback.
struct CrashInfo {
    const char* exceptionType;  // short name of the crash
    const char* description;    // one line
    uint32_t thread;            // whose stack and registers the report shows; 0 for none
    const FrameRecord* frames;  // an uncaught exception record's addresses; null otherwise
    uint32_t frameCount;
};

// The crash callback; each source reads its answer in its own way.
using CrashCallback = int (*)(const CrashInfo* crash);

// Answers of the exception path.
inline constexpr int kExceptionSuccess = 0;  // the faulting instruction runs again
inline constexpr int kExceptionFailure = 5;  // busy, or not handled: the fault ends the process

// What an uncaught exception record holds (the runtime's exceptions are ours to
// describe: a name, a reason and the return addresses where it was raised).
struct UncaughtExceptionRecord {
    const char* name;
    const char* reason;
    const uint64_t* addresses;
    uint32_t count;
};

// Installs the capture for `callback` unless a tracer is attached or the
// running bundle's defaults say "DisableExceptionHandler". No result.
void InstallCrashHandler(CrashCallback callback);

// 0 when the caller may handle a crash (the reserve is released), 5 when one
// is being handled already.
int EnterCrashHandler();

// The exception path, on the thread that serves it: a fault of `thread` of
// `type` with codes (code 0, code 1) at `faultAddress`. 0, 5, or the callback's
// positive answer, which asks the faulting thread to forward the fault.
int OnMachException(uint32_t thread, int type, const int64_t* codes, uint32_t codeCount,
                    uint64_t faultAddress);

// The signal handler (installed with SA_SIGINFO).
void OnSignal(int signal, siginfo_t* info, void* context);

// Uncaught exception records: the handler installed for them, and the one way
// to raise one (built from the calling thread's chain).
void OnUncaughtException(const UncaughtExceptionRecord* exception);
void RaiseNSException(const char* name, const char* text);

// std::terminate and std::unexpected handlers.
[[noreturn]] void OnTerminate();
[[noreturn]] void OnUnexpected();

// The latest installation's "Exception Handler" thread; 0 before.
uint32_t GetExceptionHandlerThread();

// Text helpers.
void GetExceptionTypeName(char* buffer, size_t size, int type);
void GetSignalName(char* buffer, size_t size, int signal);
void GetSignalDescription(char* buffer, size_t size, const siginfo_t* info);
void GetProcessName(pid_t pid, char* buffer, size_t size);
// The thread whose stack holds the start of the exported function `name`
// (walking at most 50 frames of each); 0 when none does or the name is unknown.
uint32_t FindThreadInFunction(const char* name);

// Blocks the termination signals {SIGINT, SIGQUIT, SIGABRT, SIGKILL, SIGTERM}
// in the calling thread (the load-time step of the main thread).
void CaptureMainThread();
