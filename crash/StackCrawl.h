// Stack crawl and symbols: the data sources of the crash report and the hang
// test. Walks a thread's stack into frame records, names threads, turns code
// addresses into symbols, offsets and module identifiers, and lists the loaded
// images with their address range, version, identifier, path and build id.
//
// Everything works on the process's own threads and images, and is meant to
// work from a crashing process: the walker allocates nothing, buffers are
// fixed and owned by the caller, and every read through a frame pointer is
// checked first. A thread is named by its kernel thread id (0 for none; the
// main thread's id is the process id).
//
// Walks of other threads take the thread's registers and unwound stack while
// it is stopped: parked by the caller (zn::platform::ParkThread), or sampled
// for the walk. InitializeStackCrawl prepares what the walker must not load
// later (the stop signal, the unwinder, the trampoline, the running bundle);
// call it once, outside any signal handler, before walking other threads. Any
// thread may call everything here; the symbol and module functions take the
// loader's lock for a moment.
#pragma once

#include <cstddef>
#include <cstdint>

// One frame of a walk.
struct FrameRecord {
    uint64_t pc;            // the thread's instruction pointer first, then return addresses
    uint64_t framePointer;  // the frame pointer that belongs to pc's function
    uint64_t stackPointer;  // the thread's stack pointer first, then the return-address slot
    uint32_t depth;         // position in the chain, counted from 0 after the skipped frames
};

// The symbol data of one code address; zero-filled, so missing parts are empty.
struct FrameInfo {
    char symbolName[512];  // demangled
    uint32_t offset;       // from the symbol's start; set only with a symbol
    char moduleIdentifier[64];
    uint32_t imageIndex;  // position in the loader's image list, 0 when not found
};

// One loaded image.
struct ModuleInfo {
    uint64_t headerAddress;  // where the image's lowest segment is loaded
    uint64_t textSize;       // from there to the end of its code
    char version[32];
    char identifier[64];
    char path[256];    // real path
    uint8_t uuid[16];  // build id, zero when none
};

// The running bundle, when FindBundleForExecutable finds one; owned by this
// unit for the life of the process.
struct CrashBundle;
using CrashBundleRef = const CrashBundle*;

// Prepares the walker and lookups for use inside a crash (see above). 0, or
// the errno value of the thread-stop set-up.
int InitializeStackCrawl();

// Bounded formatted print: the number of characters stored (at most size - 1),
// or 0 when size is 0 or formatting fails.
int FormatText(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Walks `thread`'s stack into `frames`: the innermost max − keep frames and
// the outermost keep frames (keep = 3/4 of max), each with its true depth.
// For the calling thread the walker's own frame is left out. Returns the
// number stored, at most max; 0 for thread 0 or max 0. max beyond 256 works
// for frame-pointer chains only.
uint32_t WalkThreadStack(uint32_t thread, uint32_t skip, FrameRecord* frames, uint32_t max);

// The same window over a frame-pointer chain that starts at `first`.
uint32_t WalkFrameChain(const FrameRecord& first, uint32_t skip, FrameRecord* frames, uint32_t max);

// The first frame of `thread`: for the calling thread, its caller's frame; for
// another, its saved registers, or zeros when they cannot be read. False only
// when the calling thread's own frame cannot be read.
bool GetFirstFrame(uint32_t thread, FrameRecord* out);
// The next frame of a frame-pointer chain, crossing signal frames; false at
// the end of the chain (unreadable, not increasing or misaligned).
bool GetNextFrame(const FrameRecord* current, FrameRecord* next);
bool IsReadableMemory(uint64_t address, size_t length);

void GetThreadName(uint32_t thread, char* buffer, size_t size);
// Cut to the kernel's 15 bytes first.
void SetCurrentThreadName(const char* name);

void GetFrameInfo(uint64_t address, FrameInfo* out);
void GetSymbolName(uint64_t address, char* buffer, size_t size, bool demangle);
// True when the demangler took the name; otherwise the symbol is copied as it
// came in.
bool DemangleSymbol(const char* symbol, char* buffer, size_t size);

using ModuleCallback = void (*)(void* context, const ModuleInfo* module);
// Calls `callback` once per image, lowest header address first: the images at
// `imageIndices` (count of them), or every image when that is null.
void EnumerateModules(ModuleCallback callback, void* context, const uint32_t* imageIndices, uint32_t count);

void GetImageVersion(CrashBundleRef bundle, const char* path, char* buffer, size_t size);
void GetBundleIdentifier(CrashBundleRef bundle, const char* path, char* buffer, size_t size);
// The running `.app` bundle when its executable's real path is `path`
// (ignoring case); null otherwise.
CrashBundleRef FindBundleForExecutable(const char* path);

// Helpers that the program itself does not call.
void SetThreadNameFromAddress(uint64_t address);
// A frame-pointer walk of the calling thread without readability checks.
uint32_t BacktraceCurrentThread(uint64_t* addresses, uint32_t max);
// address − the holding image's base; 0 when no image holds it.
uint64_t GetImageOffset(uint64_t address);
uint64_t FindSymbolAddress(const char* imagePath, const char* name);
// MD5 over the image offsets of at most 50 frames, 4 bytes each, little-endian.
void ComputeStackSignature(uint32_t thread, uint8_t out[16]);
