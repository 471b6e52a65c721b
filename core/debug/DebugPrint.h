// Debug printing: formatting to a callback, and the switchable debug print.
//
// The caller owns every buffer. Both functions may be called from any thread.
#pragma once

namespace Corvanth::Debug {

// Formats into a 4096-byte buffer and calls `function` with the text.
void PrintfTo(void (*function)(const char* text), const char* format, ...);

// Writes `text` and a line end to standard output when the debug print is
// switched on. Nothing in the system switches it on.
void Print(const char* text);

}  // namespace Corvanth::Debug
