// Finding and opening archives: the search for a valid header inside a file
// (behind a stub, behind a user-data header, the first or the last of several
// archives), its repair when streamed bytes are damaged, and the calls that
// make an archive record over a path, over a file the caller holds, over a
// folder (a directory archive) or over part of another archive (a view).
//
// A failed open leaves no record behind; a successful one hands out a handle
// that SFileCloseArchive closes. Bytes of the file are untrusted: every size
// and position is checked before it is used. Any thread may call; each call
// works on its own new record until it hands the handle out.
#pragma once

#include <cstdint>

#include "archive/Archive.h"
#include "archive/IOStack.h"

namespace Corvanth::Dunvex {

inline constexpr std::uint32_t kUserDataMagic = 0x1B585644;
inline constexpr std::uint32_t kHeaderMagic = 0x1A585644;

// Bits of OpenArchiveFile's file flags.
enum ArchiveFileFlag : std::uint32_t {
    kArchiveFileWritable = 0x4,
    kArchiveFileWithMutex = 0x20,
    kArchiveFileUncached = 0x40,
    kArchiveFileVerified = 0x80,
    kArchiveFileNoCache = 0x8000,
};

bool SFileOpenArchive(const char* path, std::uint32_t priority, std::uint32_t openFlags, ArchiveHandle* out);
// The caller keeps its own reference on `file`.
bool SFileOpenArchiveFromFile(HSFILE file, const char* name, std::uint32_t priority, std::uint32_t openFlags,
                              ArchiveHandle* out);
bool OpenDirectoryArchive(const char* path, std::uint32_t priority, std::uint32_t openFlags,
                          ArchiveHandle* out);
bool SFileOpenArchiveView(ArchiveHandle archive, const char* subDirectory, std::uint32_t priority,
                          ArchiveHandle* out);

// Searches the record's file for a valid header and accepts it.
bool OpenArchive(DvxArchive* archive, std::uint32_t openFlags, ArchiveHandle* out);

// Repairs a version-3 header whose MD5 failed: the window (file positions) is
// marked remote and read again, up to three times, until the candidate at
// `candidateOffset` in it verifies.
bool HandleDVXHeaderV3Error(HSFILE file, std::uint8_t* window, std::uint64_t windowPosition,
                            std::uint32_t windowLength, std::uint32_t candidateOffset);
// Marks the header window remote when the storage can be repaired.
bool HandleHeaderError(HSFILE file, std::uint64_t windowPosition, std::uint32_t windowLength);

// A new holder on a freshly opened archive file record, or null.
HSFILE OpenArchiveFile(const char* path, std::uint32_t fileFlags, const char* name);

}  // namespace Corvanth::Dunvex
