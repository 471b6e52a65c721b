/*
 * Passes failed assertions to one installed handler and offers a final report that prints a line
 * and aborts. A process-wide counter lets through just the assertion that finds it at zero. The
 * report and the fatal stop do not go through the handler or the counter, so a handler may end in
 * them.
 */
#include "core/debug/Assert.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/Time.h"
#include "core/debug/SourceRoots.h"
#include "core/util/StringUtil.h"
#include "core/util/UnifySeparators.h"
#include "platform/Debugger.h"

namespace Corvanth::Debug {

namespace {

// Constant-initialised, so an assertion raised during static construction already finds a valid
// null.
constinit std::atomic<AssertionHandler> gHandler{nullptr};
constinit std::atomic<AssertionLogWriter> gLogWriter{nullptr};
// Raised while a handler runs, on whichever thread.
constinit std::atomic<int32_t> gNesting{0};

// Writes all of `text` to standard error, bypassing stdio buffers: the
// process is about to abort.
void WriteStderr(const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, length);
        // An error or an empty write ends the attempt; going on could loop forever.
        if (n <= 0)
            return;
        // write may take just a part, so the rest is offered again.
        text += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

void SetAssertionHandler(AssertionHandler handler) {
    gHandler.store(handler, std::memory_order_release);
}

void SetAssertionLogWriter(AssertionLogWriter writer) {
    gLogWriter.store(writer, std::memory_order_release);
}

void Assert(const char* expression, const char* file, int line) {
    AssertWithMessage(expression, "", file, line);
}

void AssertWithMessage(const char* expression, const char* message, const char* file, int line) {
    struct Release {
        ~Release() { gNesting.fetch_sub(1, std::memory_order_acq_rel); }
    };
    // Adding and reading in one step means two threads cannot both see 0.
    const int32_t before = gNesting.fetch_add(1, std::memory_order_acq_rel);
    // Built before the early return, so a suppressed call also takes back its own increment.
    Release release;
    if (before != 0)
        return;
    // Loaded once, so a handler removed between test and call cannot leave a null to call.
    if (AssertionHandler handler = gHandler.load(std::memory_order_acquire))
        handler(expression, message, file, line);
}

char* ShortenSourcePath(const char* path, char* out, int size) {
    char normal[512];
    Util::ToForwardSlashes(path, normal, sizeof normal);
    // The match length is the number of characters to skip, 0 keeping the whole path. With
    // "c:/src/" registered, "C:\src\a.cpp" gives "a.cpp". Slashes are unified first because the
    // match ignores case but not separators.
    Util::StrCopy(out, normal + MatchSourceRootPrefix(normal), size);
    return out;
}

void ReportAssertion(const char* expression, const char* message, const char* file, int line) {
    Time::Calendar now;
    Time::ToCalendar(Time::Now(), &now);
    char shortFile[256];
    ShortenSourcePath(file, shortFile, sizeof shortFile);
    char text[2048];
    Util::StrPrintf(text, sizeof text,
                    "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n", now.year,
                    now.month, now.day, now.hour, now.minute, now.second, shortFile, line,
                    expression ? expression : "", message ? message : "");
    // Standard error comes first, so the line is out even if the log writer fails.
    WriteStderr(text, std::strlen(text));
    if (AssertionLogWriter writer = gLogWriter.load(std::memory_order_acquire))
        writer(text);
    zn::platform::Debugger();
    std::abort();
}

void BreakToDebugger() {
    zn::platform::Debugger();
}

void Fatal(const char* message) {
    if (message != nullptr)
        WriteStderr(message, std::strlen(message));
    zn::platform::Debugger();
    std::abort();
}

}  // namespace Corvanth::Debug
