// Finding a file by name: the search list of open archives (rebuilt from the
// handle table on every use, highest handle first, so higher priority first
// and then the later-opened archive), the lookup through one archive or view
// or the whole list, loose files on disk found through the base path, and the
// MD5 index of an archive.
//
// Names are data: the lookup neither refuses nor rewrites them. A lookup that
// reports an archive object hands the caller one reference on it, dropped with
// ReleaseArchivePtr. Any thread may call; a writable archive named by handle
// is locked for the whole lookup, every other archive is only referenced
// while it is examined (its table reads take its mutex briefly).
#pragma once

#include <cstdint>
#include <vector>

#include "archive/Archive.h"

namespace Corvanth::Dunvex {

// Lookup flags.
enum LookupFlag : std::uint32_t {
    kLookupLooseFullPath = 0x1,  // the name as a path (joined to the base path unless absolute)
    kLookupLooseBaseName = 0x2,  // the name's last component in the base path
    kLookupLooseOnly = 0x8,
    kLookupIgnoreCounts = 0x10,  // search archives whatever their open and search-disable counts
    kLookupAfterHandle = 0x1000,
};

// Result kinds of GetFileBlockEntry.
enum LookupResult : int {
    kLookupNotFound = 0,
    kLookupInArchive = 1,
    kLookupInDirectoryArchive = 2,
    kLookupLooseFile = 3,
    kLookupDeleted = 4,
};

inline constexpr int kLookupPathSize = 1024;

// The open archives' handles in search order. 256 for a null array or a
// capacity of 0, and when not all handles fit; else the number stored.
int GetArchiveSearchList(ArchiveHandle* handles, int capacity);
// The largest used handle strictly below `handle` (the largest of all for 0); 0 when none.
ArchiveHandle GetNextArchiveHandle(ArchiveHandle handle);
// The first slot whose archive name and view prefix match without regard to case.
ArchiveHandle FindOpenArchive(const char* name, const char* prefix);
ArchiveHandle FindOpenArchiveByName(const char* name);

// `expectedMd5` null or all zero accepts any entry, a negative `expectedSize`
// any stored size. `path` (kLookupPathSize bytes) receives a loose result's
// path. Every out may be null.
int GetFileBlockEntry(ArchiveHandle handle, const char* name, const std::uint8_t* expectedMd5,
                      std::uint32_t flags, ArchiveHandle* foundHandle, DvxArchive** foundArchive,
                      std::int32_t* blockIndex, char* path, std::int64_t expectedSize);
// GetFileBlockEntry's kind with a delete marker reported as not found.
int FindFileEntry(ArchiveHandle handle, const char* name, const std::uint8_t* expectedMd5,
                  std::uint32_t flags, ArchiveHandle* foundHandle, std::int32_t* blockIndex, char* path,
                  std::int64_t expectedSize);
// True for an entry in an archive; `*entry` is its block entry and `*archive` referenced.
bool LookupFileBlockEntry(ArchiveHandle handle, const char* name, const std::uint8_t* expectedMd5,
                          std::uint32_t flags, ArchiveHandle* foundHandle, DvxArchive** archive,
                          FileBlockEntry* entry);
bool SFileIsFileDeleted(ArchiveHandle handle, const char* name, std::uint32_t flags);
// Whether A, looked up over the whole search list, comes from an archive that
// ranks above B's (true when only A is found).
bool SFileFileTakesPrecedence(const char* nameA, const char* nameB);

// Whether a loose file exists for the lookup flags; `path` receives its path.
bool FindLooseFile(std::uint32_t flags, const char* name, char* path);
// The part after the last "/" or "\" ("" for null).
const char* GetPathFileName(const char* path);
// The name's last component joined to the base path.
void MakeBasePath(const char* name, char* path);

// Builds the archive's MD5 index once (under its mutex).
void BuildMD5Index(DvxArchive* archive);
// A block with this MD5 (start -1), or the smallest one at or above `start`; -1 when none.
std::int32_t FindBlockByMD5(DvxArchive* archive, const std::uint8_t md5[16], std::int32_t start);

// Loads the archive's "(patch_metadata)" once (plus a NUL, under the
// archive's metadata mutex); a failed load is tried again next time.
bool LoadPatchMetadata(DvxArchive* archive);
// The loaded bytes with their NUL; false when there are none.
bool SFileGetPatchMetadata(ArchiveHandle handle, std::vector<std::uint8_t>* out);

}  // namespace Corvanth::Dunvex
