// Opening a file by name (from an archive found through the lookup, or as a
// loose file on disk), reading an open file with the repair retry, loading a
// whole file, and the calling thread's read-retry marker.
//
// Every handle an open call returns is closed once with SFileCloseFile; the
// record it holds keeps its archive referenced until then. A handle is used by
// one thread at a time (unless opened with the mutex layer). Any thread may
// open. The retry's sleeps and repair question go through ReadRetryHooks so
// that tests can check the schedule without sleeping.
#pragma once

#include <cstdint>

#include "archive/IOStack.h"

namespace Corvanth::Dunvex {

// Open flags beyond the lookup's (FileLookup.h).
enum FileOpenFlag : std::uint32_t {
    kFileOpenWrite = 0x4,
    kFileOpenWithMutex = 0x20,
    kFileOpenModify = 0x200,
    kFileOpenNoSignatureCheck = 0x400,
};

// Results of SFileOpenFileEx.
enum FileOpenResult : int {
    kFileOpenFailed = 0,
    kFileOpenedFromArchive = 1,
    kFileOpenedLoose = 2,
};

inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorFileIO = 104;

// `localeRecord`: 24 bytes whose first 16 are the expected MD5 (all zero, or
// a null pointer, for any); the rest is not read. A negative `expectedSize`
// accepts any stored size. `unused` is not read.
int SFileOpenFileEx(ArchiveHandle handle, const char* name, const std::uint8_t* localeRecord,
                    std::uint32_t flags, HSFILE* out, int* unused, std::int64_t expectedSize);
bool SFileOpenFile(ArchiveHandle handle, const char* name, std::uint32_t flags, HSFILE* out);
bool SFileOpenFileAnywhere(const char* name, HSFILE* out);
bool SFileOpenFileWithMD5(const char* name, const std::uint8_t md5[16], HSFILE* out);
bool SFileOpenFileAgain(HSFILE file, HSFILE* out);
// The low two bits of the default open flags.
std::uint32_t GetDefaultLooseFileFlags();
// Opens `entry` of `archive` on the stack of `mask` (Open with the name, the
// open flags and the block index); null when that fails.
HSFILE OpenRecordOnStack(const char* name, ArchiveHandle foundHandle, DvxArchive* archive,
                         const FileBlockEntry& entry, std::int32_t blockIndex, std::uint32_t flags,
                         std::uint32_t mask);
// Opens a found entry on the layers its flags and the open flags ask for.
HSFILE OpenArchivedFile(const char* name, ArchiveHandle foundHandle, DvxArchive* archive,
                        const FileBlockEntry& entry, std::int32_t blockIndex, std::uint32_t flags);
bool SFileCloseFile(HSFILE file);

// The user-data area in front of an archive's header as a file named
// "(user data)" (writable when the archive is); a directory archive or a view
// uses an ordinary file of that name instead.
bool OpenUserDataFile(DvxArchive* archive, HSFILE* out);
bool SFileOpenArchiveUserData(ArchiveHandle handle, HSFILE* out);
// As SFileOpenArchiveUserData; an archive's area must hold `size` bytes
// (error 87 otherwise).
bool SFileCreateArchiveUserData(ArchiveHandle handle, std::uint32_t size, HSFILE* out);

// Reads at the file's position and advances it by the bytes read (also after
// a failure); a short count sets 38.
bool SFileReadFile(HSFILE file, void* buffer, std::uint32_t count, std::uint32_t* bytesRead);
// The whole file in a malloc'd buffer of size + `extra` bytes (the extra ones
// zeroed), freed with SFileUnloadFile. Handle 0 loads a loose file too.
bool SFileLoadFile(ArchiveHandle handle, const char* name, void** buffer, std::uint32_t* size,
                   std::uint32_t extra, std::uint32_t flags);
// The same into the caller's buffer, which holds size + `extra` bytes.
bool SFileLoadFileInto(ArchiveHandle handle, const char* name, void* buffer, std::uint32_t* size,
                       std::uint32_t extra, std::uint32_t flags);
bool SFileUnloadFile(void* buffer);
// SFileLoadFile for the archive's own special files, whose sizes come from
// the archive and so cannot be trusted: a file larger than maxBytes is
// refused before any buffer is sized.
bool LoadSpecialFile(ArchiveHandle handle, const char* name, void** buffer, std::uint32_t* size,
                     std::uint32_t extra, std::uint32_t flags, std::uint32_t maxBytes);

// ReopenRepairedFile: RepairHandlers.h.
bool ReopenRepairedFile(HSFILE file);

bool GetReadRetryMarker();
void SetReadRetryMarker(bool marker);

struct ReadRetryHooks {
    bool (*reopen)(HSFILE file);
    void (*sleep)(std::uint32_t milliseconds);
};
// The hooks SFileReadFile uses; tests replace them and put them back.
ReadRetryHooks& GetReadRetryHooks();

}  // namespace Corvanth::Dunvex
