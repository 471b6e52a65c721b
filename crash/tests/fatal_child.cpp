// The core fatal-error tests' child: copied into a bundle, it sets up the core
// error reporter or the core signal hook as its mode says and then fails in
// one way. Lines on standard output tell the test where it is.
//
//   fatal_child assert
//   fatal_child null-worker      prints "worker <id>", then faults on it
//   fatal_child server-fault     a callback ahead of the report faults on the server
//   fatal_child sigint <folder>  logs to <folder>; prints "ready", then "continued"
//   fatal_child hook-null <folder>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/log/CoreLog.h"
#include "crash/coredebug/CoreCrashHandlers.h"
#include "crash/coredebug/FatalError.h"
#include "platform/ThreadList.h"

namespace {

__attribute__((noinline, no_sanitize("null"))) int ReadNull() {
    volatile int* volatile pointer = nullptr;
    return *pointer;
}

void* FaultingWorker(void*) {
    std::printf("worker %u\n", zn::platform::CurrentThreadId());
    std::fflush(stdout);
    return reinterpret_cast<void*>(static_cast<intptr_t>(ReadNull()));
}

[[noreturn]] void FaultOnWorker() {
    pthread_t worker;
    pthread_create(&worker, nullptr, FaultingWorker, nullptr);
    pthread_join(worker, nullptr);
    std::_Exit(99);  // not reached: the fault ends the process
}

void FaultInCallback(Corvanth::Debug::FatalErrorInfo*) {
    ReadNull();
}

void OtherCallback(int, int, uint64_t, const Corvanth::Debug::SignalRegisters*) {
    std::puts("second callback");
    std::fflush(stdout);
}

// The log goes into `folder`; a second hook must leave the first in place.
void HookSignals(const char* folder) {
    static std::string base = std::string(folder) + "/";
    Corvanth::Log::SetOption(0, Corvanth::Log::kBaseFolder, reinterpret_cast<uintptr_t>(base.c_str()));
    Corvanth::Debug::SetSignalHandler(Corvanth::Debug::LogSignalException);
    if (Corvanth::Debug::SetSignalHandler(OtherCallback))
        std::puts("second hook taken");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    const char* folder = argc > 2 ? argv[2] : ".";
    if (mode == "assert") {
        Corvanth::Debug::SetupErrorReporter("Test", 127, 2696);
        Corvanth::Debug::RaiseFatalError(Corvanth::Debug::kAssertionFailure, "a.cpp", 12, "x > 0", 0, 3);
        return 4;  // refused
    }
    if (mode == "null-worker") {
        Corvanth::Debug::SetupErrorReporter("Test", 127, 2696);
        FaultOnWorker();
    }
    if (mode == "server-fault") {
        Corvanth::Debug::AddFatalErrorAction(FaultInCallback);
        Corvanth::Debug::SetupErrorReporter("Test", 127, 2696);
        FaultOnWorker();
    }
    if (mode == "sigint") {
        // SIGINT stays blocked until the wait below takes it, and it is blocked
        // before the log starts its thread, so the interrupt can neither land
        // before the wait (and be missed) nor on another thread.
        sigset_t interrupt, waiting;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, &waiting);
        sigdelset(&waiting, SIGINT);
        HookSignals(folder);
        std::puts("ready");
        std::fflush(stdout);
        ::sigsuspend(&waiting);  // returns once the hook has run
        std::puts("continued");
        std::fflush(stdout);
        Corvanth::Log::CloseAllFiles(5);
        return 0;
    }
    if (mode == "hook-null") {
        HookSignals(folder);
        return ReadNull();
    }
    return 2;
}
