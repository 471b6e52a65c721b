// Symbolised stack walks: the frame-pointer walk of crash/walk with each
// frame's symbol looked up (System_StackCrawl::LookupSymbol), for reports.
//
// Records and arrays belong to the caller. The walks follow the rules of
// crash/walk/StackCapture.h (a null state walks the calling thread; each
// entry point's own frame is left out). Lookups take the lookup mutex, so
// these are not for signal handlers. Any thread may call them.
#pragma once

#include <cstdint>

#include "crash/walk/StackCapture.h"

namespace Corvanth::Debug {

// Texts hold their terminating NUL within their size.
struct FrameSymbol {
    char name[81];  // nothing fills it
    char symbol[257];
    uint32_t offset;
    char module[81];
    uint32_t value;
};

struct StackWalkEntry {
    StackFrame frame;
    FrameSymbol symbol;
};

// Flag bit 0: leave the symbol records empty.
inline constexpr uint32_t kWalkWithoutSymbols = 1;

// Clears `record`; then, unless flag bit 0 is set, fills it from a lookup.
void SymbolizeFrame(FrameSymbol* record, uint64_t address, uint32_t flags);

int WalkStackSymbols(uint32_t maximum, StackWalkEntry* entries, const CrashThreadState* state, uint32_t skip,
                     uint32_t flags);
// WalkStackSymbols with the thread id into `thread` (when given).
int CaptureThreadSymbols(uint32_t* thread, StackWalkEntry* entries, uint32_t maximum,
                         const CrashThreadState* state, uint32_t skip, uint32_t flags);
// WalkStackSymbols; then, unless flag bit 0 is set, every written entry is
// looked up again with the larger buffers of a full lookup (name and offset).
int CaptureStackSymbols(StackWalkEntry* entries, uint32_t maximum, const CrashThreadState* state,
                        uint32_t skip, uint32_t flags);

// Appends `indent` spaces and then `text` to the text in `string` (of `size`).
void AppendIndented(int indent, const char* text, char* string, int size);

}  // namespace Corvanth::Debug
