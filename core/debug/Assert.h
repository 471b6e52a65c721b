// Assertions and fatal stops: an assertion hook guarded against nested
// reports, a ready-made report that writes one line to standard error and
// stops the process, a fatal stop, breaking into a debugger, and the
// shortening of source paths for reports.
//
// The handler is process-wide; nothing is registered at start. While a
// handler runs, assertions from every thread are suppressed, so a handler
// that asserts (or whose helpers do) cannot recurse. Every function may be
// called from any thread; SetAssertionHandler is meant for start-up.
#pragma once

namespace Corvanth::Debug {

using AssertionHandler = void (*)(const char* expression, const char* message, const char* file, int line);

// Stores the handler (null removes it).
void SetAssertionHandler(AssertionHandler handler);

// AssertWithMessage with the empty message.
void Assert(const char* expression, const char* file, int line);
// Calls the handler unless another assertion's handler is running on any
// thread. The guard is released also when the handler throws.
void AssertWithMessage(const char* expression, const char* message, const char* file, int line);

// Where ReportAssertion also writes its line. The core start-up sets the one
// that appends to "Errors/Assert.log" beside the bundle
// (Corvanth::Process::AppendAssertionLog); null writes nowhere else.
using AssertionLogWriter = void (*)(const char* line);
void SetAssertionLogWriter(AssertionLogWriter writer);

// Writes "YYYY/MM/DD hh:mm:ss  file(line) : Assertion failed: expression
// \"message\"" (UTC, the file shortened) to standard error and hands it to the
// assertion log writer, breaks into a debugger when one is attached, and
// aborts.
[[noreturn]] void ReportAssertion(const char* expression, const char* message, const char* file, int line);

// The path with '\\' turned into '/' (at most 511 characters) and without
// the first registered source-root prefix it begins with (compared without
// regard to case), cut to `size`. Returns `out`.
char* ShortenSourcePath(const char* path, char* out, int size);

// Raises a trap when a debugger is attached; otherwise nothing.
void BreakToDebugger();

// Writes `message` (when not null) to standard error, breaks into a debugger
// when one is attached, and aborts.
[[noreturn]] void Fatal(const char* message);

}  // namespace Corvanth::Debug
