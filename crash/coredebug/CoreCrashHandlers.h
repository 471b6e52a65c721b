// The core library's two ways of catching a crash, and the reporter set-up
// that installs the first one.
//
// - The exception server: the processor's fault signals (SIGSEGV, SIGILL and
//   SIGFPE raised by the kernel) are caught on the faulting thread's signal
//   stack and handed to a thread of its own, which parks every other thread
//   and raises the core fatal error 0x13370001 (FatalError.h) with the
//   fault's description; the process then ends. A fault on that thread
//   itself ends the process at once with status 1.
// - The signal hook: SIGINT, SIGILL, SIGFPE, SIGBUS and SIGSEGV go to one
//   installed callback with the interrupted registers; LogSignalException
//   writes them to "Exceptions.log". After a fault signal the hook puts back
//   the signal's previous action and returns, so the instruction runs into it.
//
// Both work through sigaction on shared signals: the last one installed owns
// a signal. Set-up and installation run on one thread, outside any handler;
// the handlers may run on any thread.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "crash/coredebug/FatalError.h"

namespace zn::platform {
struct ThreadRegisters;
}

namespace Corvanth::Debug {

void SetupErrorReporter(const char* projectName, int32_t projectNumber, int32_t build);
void ConfigureErrorReporter(const char* projectName, const char* configurationName, int32_t projectId,
                            int32_t build);
void InstallErrorReporterConfig(const ErrorReporterConfig* config);
void RegisterReportCallbacks();

// Nothing is installed when the running bundle's defaults say
// "DisableExceptionHandler".
void InstallExceptionHandler();
bool ExceptionHandlerDisabled();
// The serving thread's id; 0 before one runs.
uint32_t GetExceptionServerThread();

const char* ExceptionName(int exception);
// The exception's name with the details its code words give, within `size`.
void DescribeException(char* out, size_t size, int exception, const int64_t* codes, uint32_t count);
// The exception and code words of a processor fault: 1 bad access (code 0: 1
// unmapped, 2 protection), 2 bad instruction (1 invalid opcode), 3 arithmetic
// (1 to 8); code 1 is the fault address. False for anything else, SIGBUS
// included.
bool FaultToException(int signal, const siginfo_t* info, int* exception, int64_t codes[2]);
// On the serving thread: the fault of `thread`, whose registers were handed
// over. Never returns.
[[noreturn]] void HandleMachException(uint32_t thread, int exception, const int64_t* codes, uint32_t count,
                                      const zn::platform::ThreadRegisters& registers);

struct SignalRegisters {
    const void* context;
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, rflags;
};
using SignalCallback = void (*)(int code, int signal, uint64_t address, const SignalRegisters* registers);

// With a callback, hooks the signals unless a callback is installed; with
// null, puts the previous actions back. False when nothing changed.
bool SetSignalHandler(SignalCallback callback);
int SignalToExceptionCode(int signal);
const char* ExceptionCodeName(int code);
void OnSignal(int signal, siginfo_t* info, void* context);
void LogSignalException(int code, int signal, uint64_t address, const SignalRegisters* registers);

}  // namespace Corvanth::Debug
