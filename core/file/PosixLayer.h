// The Posix layer: the bottom working layer of the file stack. Its table
// (`FileStack_Posix`, declared in FileStack.h) turns each operation record into
// POSIX calls; it owns the open-file record `FileHandle`, converts between core
// time (nanoseconds since 2000-01-01 UTC) and POSIX seconds, reports failures
// through the thread's error code, system error and error post (severity 1),
// and provides file preallocation.
//
// Ownership: Open allocates a FileHandle (one block: the record, then the path);
// Close frees it. Threads: the layer keeps no lock; separate handles may be used
// from separate threads, one handle from one thread at a time.
#pragma once

#include <cstdint>

#include "core/file/FileStack.h"

namespace Corvanth::File {

// Bits of the open-flag word.
namespace OpenFlag {
inline constexpr uint32_t Read = 0x1;
inline constexpr uint32_t Write = 0x2;
inline constexpr uint32_t Shared = 0x4;     // also read access
inline constexpr uint32_t NoCache = 0x8;    // also write access; information re-read on every query
inline constexpr uint32_t Uncached = 0x40;  // drop the file's pages from the cache after opening
inline constexpr uint32_t DeleteOnOpen = 0x80;
inline constexpr uint32_t Truncate = 0x100;
inline constexpr uint32_t Append = 0x200;
inline constexpr uint32_t CreateAlways = 0x400;
inline constexpr uint32_t CreateNew = 0x800;
inline constexpr uint32_t ExistingOnly = 0x1000;
inline constexpr uint32_t PreallocateFast = 0x2000;
inline constexpr uint32_t PreallocateSlow = 0x4000;
}  // namespace OpenFlag

// What a layer above may attach to a handle: when `keepSizes` is non-zero, the
// Posix layer leaves the handle's sizes alone when it refreshes the information.
struct FileHandleExtension {
    uint32_t tag;
    uint32_t keepSizes;
    FileInfo info;  // the layer's own information, after the header
};

// One open file: this record followed by its normalised path text.
struct FileHandle {
    int descriptor;
    uint32_t openFlags;              // the word the file was opened with
    bool infoValid;                  // `info` is current
    FileInfo info;                   // cached information; `name` points at `path`
    FileHandleExtension* extension;  // null from the Posix layer
    char* path;                      // the text right after the record
};

// A preallocation request.
struct PreallocateRequest {
    uint64_t size;    // wanted file size
    uint32_t status;  // 1 on creation; 3 size reached, 4 reserved (fast), 5 cancelled
    bool (*progress)(uint64_t newSize, void* userData);  // optional; false cancels the slow way
    void* userData;
    int32_t blockSize;  // bytes per step of the slow way; 1,000,000 on creation
    uint32_t reserved;
};

void InitPreallocateRequest(PreallocateRequest* request);
// Bit 0x2000 of `flags`: the fast way (open through the file stack,
// PreallocateFast, close); bit 0x4000 when that did not succeed: the slow way
// (open below the streaming layer, PreallocateSlow, close). False with neither.
bool Preallocate(const char* path, uint32_t flags, PreallocateRequest* request);
// Reserves and sizes the file; only the super-user may (false at once, nothing
// posted, otherwise).
bool PreallocateFast(FileHandle* handle, PreallocateRequest* request);
// Writes zero blocks up to the request's size (or truncates a larger file).
bool PreallocateSlow(FileHandle* handle, PreallocateRequest* request);

// The process-wide exclusive-lock switch (off at start): while on, an open for
// write through bit 0x2 without 0x4 takes an exclusive lock that other
// processes' such opens are refused. Answers the old value.
bool SetExclusiveLockOnOpen(bool on);

// Core time <-> POSIX seconds (signed 32-bit, clamped).
int64_t PosixSecondsToCoreTime(int32_t seconds);
int32_t CoreTimeToPosixSeconds(int64_t coreTime);

// The Posix layer's GetPathType without the stack: 0 absent, 1 file, 2 directory.
uint32_t PosixPathType(const char* path);

}  // namespace Corvanth::File
