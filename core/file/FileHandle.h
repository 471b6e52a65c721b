// The open-file record and its open-flag word. The Posix layer (PosixLayer.h)
// allocates a FileHandle on Open and frees it on Close; every other layer treats
// it as opaque and passes it back down, or attaches an extension record.
//
// Ownership: one block, the record followed by its path text; the caller of
// Open owns it until Close. Threads: one handle is used by one thread at a time.
#pragma once

#include <cstdint>

#include "core/file/FileStack.h"

namespace Corvanth::File {

// Bits of the open-flag word, and the words the file layer opens with.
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
inline constexpr uint32_t PreallocateFast = 0x2000;  // read by Preallocate only
inline constexpr uint32_t PreallocateSlow = 0x4000;  // read by Preallocate only
// This open alone takes the exclusive lock of SetExclusiveLockOnOpen (PosixLayer.h),
// whatever the process-wide switch says.
inline constexpr uint32_t LockExclusive = 0x10000;
// A file this open creates is the owner's alone (0600 whatever the umask) from
// the start, and a symbolic link in the last component is refused: for files
// that hold what other users must not read.
inline constexpr uint32_t OwnerOnly = 0x20000;

// An existing file, for reading (Copy's source).
inline constexpr uint32_t ReadExisting = ExistingOnly | Shared | Read;
// An existing file, for writing (IsFileLocked's probe).
inline constexpr uint32_t WriteExisting = ExistingOnly | NoCache | Write;
// Created, or emptied when it exists, for writing (Copy's target when overwriting).
inline constexpr uint32_t CreateOrTruncate = CreateAlways | Write;
// Created, failing when it exists, for writing (Copy's target otherwise).
inline constexpr uint32_t CreateNewOnly = CreateNew | CreateAlways | Write;

// Callers and stored records know these words by their numbers.
static_assert(ReadExisting == 0x1005 && WriteExisting == 0x100A);
static_assert(CreateOrTruncate == 0x402 && CreateNewOnly == 0xC02);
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

}  // namespace Corvanth::File
