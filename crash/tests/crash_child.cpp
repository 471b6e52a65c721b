// The crash child: installs the crash reporter from the bundle it was copied
// into, says which worker and function will crash, and crashes by its mode.
//
//   crash_child <mode> <given folder> [<second given folder>]
//
// It prints "worker=<thread id>" (0 when the crash is on the main thread),
// "function=0x<address>" and "ready" on their own lines before it crashes or
// waits. The search modes print "reporter=<path>" after each search and exit 0.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/base/Time.h"
#include "core/thread/Thread.h"
#include "crash/CrashCapture.h"
#include "crash/CrashReporter.h"
#include "platform/ThreadList.h"

// The crash functions have external linkage, so that the report names them.
extern "C++" {
// The sanitizers' own checks would stop these before the processor does.
__attribute__((noinline, no_sanitize("null"))) void CrashChildNullRead(volatile int* pointer) {
    std::printf("%d\n", *pointer);
}

__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) int CrashChildDivide(int divisor) {
    volatile int d = divisor;
    return 100 / d;
}

// Called through a pointer the compiler cannot see through, so that the call
// is not the function's last instruction and its return address stays inside.
void (*volatile g_abort)() = std::abort;
__attribute__((noinline)) void CrashChildAbort() {
    g_abort();
    std::printf("not reached\n");
}

__attribute__((noinline)) void CrashChildThrow() {
    throw std::runtime_error("the child threw on purpose");
}

__attribute__((noinline)) void CrashChildTrap() {
    __builtin_trap();
}

// Each frame holds a kilobyte, so the stack runs out in a few thousand frames.
// The limit is never reached; it only keeps the compiler from calling the
// recursion endless.
volatile int g_recursionLimit = 1 << 30;
__attribute__((noinline)) int CrashChildRecurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_recursionLimit)
        return frame[0];
    return CrashChildRecurse(depth + 1) + frame[0];
}

// Blocked in the kernel until a signal ends the process.
__attribute__((noinline)) void CrashChildBlock() {
    int fds[2];
    if (pipe(fds) != 0)
        return;
    char byte;
    for (;;) {
        if (read(fds[0], &byte, 1) > 0)
            break;
    }
}

// Never still: the depth of the stack keeps changing.
__attribute__((noinline)) uint64_t CrashChildBusyAt(int depth, uint64_t spin) {
    if (depth > 0)
        return CrashChildBusyAt(depth - 1, spin) + 1;
    volatile uint64_t sum = 0;
    for (uint64_t i = 0; i < spin; ++i)
        sum = sum + i;
    return sum;
}

__attribute__((noinline)) void CrashChildBusy() {
    for (uint64_t round = 0;; ++round)
        CrashChildBusyAt(static_cast<int>(round % 16), 2000);
}
}

namespace {

void Announce(uint32_t worker, const void* function) {
    std::printf("worker=%u\nfunction=0x%" PRIxPTR "\nready\n", worker, reinterpret_cast<uintptr_t>(function));
    std::fflush(stdout);
}

int32_t NullReadWorker(void*) {
    Announce(zn::platform::CurrentThreadId(), reinterpret_cast<const void*>(&CrashChildNullRead));
    CrashChildNullRead(nullptr);
    return 0;
}

int32_t AbortWorker(void*) {
    Announce(zn::platform::CurrentThreadId(), reinterpret_cast<const void*>(&CrashChildAbort));
    CrashChildAbort();
    return 0;
}

// Prints what an uncaught exception record brought and lets it go on.
int PrintingCallback(const CrashInfo* crash) {
    std::printf("type=%s\nreason=%s\ncount=%u\ndepths=", crash->exceptionType, crash->description,
                crash->frameCount);
    for (uint32_t i = 0; i < crash->frameCount; ++i)
        std::printf("%s%u:%" PRIx64, i > 0 ? "," : "", crash->frames[i].depth, crash->frames[i].pc);
    std::printf("\n");
    return 1;
}

// A crash callback that itself faults.
int FaultingCallback(const CrashInfo*) {
    CrashChildNullRead(nullptr);
    return 0;
}

void WaitForever() {
    for (;;)
        pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: crash_child <mode> <given folder> [<second given folder>]\n");
        return 2;
    }
    const std::string mode = argv[1];
    InstallErrorReporter(argv[2], 2696);
    if (mode == "search" || mode == "search-twice") {
        std::printf("reporter=%s\n", CrashReporter::Instance()->GetReporterPath().c_str());
        if (mode == "search-twice" && argc > 3) {
            InstallErrorReporter(argv[3], 2696);
            std::printf("reporter=%s\n", CrashReporter::Instance()->GetReporterPath().c_str());
        }
        return 0;
    }
    if (mode == "fake-report") {
        // A crash record made by hand, reported at a fixed local time.
        crash::internal::SetReportClock([] {
            return Corvanth::Time::LocalToUtc(Corvanth::Time::FromCalendar({2014, 3, 7, 9, 5, 3, 0, 0, 0}));
        });
        CrashReporter::Instance()->AddAttachment(std::string(argv[2]) + "/attached.txt");
        CrashInfo crash{"EXC_FAKE", "a fake crash", 0, nullptr, 0};
        std::printf("result=%d\n", CrashReporter::Instance()->ReportCrash(&crash) ? 1 : 0);
        return 0;
    }
    if (mode == "uncaught-record") {
        // An uncaught exception record of 60 return addresses, 0x1000 + its position.
        InstallCrashHandler(PrintingCallback);
        uint64_t addresses[60];
        for (uint32_t i = 0; i < 60; ++i)
            addresses[i] = 0x1000 + i;
        UncaughtExceptionRecord record{"NSRangeException", "index 7 beyond bounds", addresses, 60};
        OnUncaughtException(&record);
        std::printf("returned\n");
        return 0;
    }
    if (mode == "null-worker") {
        Corvanth::Thread::CreateDetached(NullReadWorker, nullptr, "Crash Worker");
        WaitForever();
    } else if (mode == "abort-worker") {
        Corvanth::Thread::CreateDetached(AbortWorker, nullptr, "Crash Worker");
        WaitForever();
    } else if (mode == "divide") {
        Announce(0, reinterpret_cast<const void*>(&CrashChildDivide));
        return CrashChildDivide(0);
    } else if (mode == "throw") {
        Announce(0, reinterpret_cast<const void*>(&CrashChildThrow));
        CrashChildThrow();
    } else if (mode == "trap") {
        Announce(0, reinterpret_cast<const void*>(&CrashChildTrap));
        CrashChildTrap();
    } else if (mode == "recurse") {
        Announce(0, reinterpret_cast<const void*>(&CrashChildRecurse));
        return CrashChildRecurse(0);
    } else if (mode == "hang") {
        Announce(0, reinterpret_cast<const void*>(&CrashChildBlock));
        CrashChildBlock();
    } else if (mode == "busy") {
        Announce(0, reinterpret_cast<const void*>(&CrashChildBusy));
        CrashChildBusy();
    } else if (mode == "faulting-callback") {
        InstallCrashHandler(FaultingCallback);
        Announce(0, reinterpret_cast<const void*>(&CrashChildNullRead));
        CrashChildNullRead(nullptr);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}
