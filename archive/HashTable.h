// Name lookup in an archive's classic hash table (with locale and platform
// fallback), the block-entry accessors that read the BET table when the
// archive has one, the per-file column setters, rebuilding the hash table with
// a new size, and the table state the loader resets.
//
// Callers hold the archive's mutex (ArchiveLock) around everything here except
// InitializeTables, which takes it itself. Indexes given to the block-entry
// accessors must be below the block entry count; they are not checked.
#pragma once

#include <cstdint>

#include "archive/Archive.h"

namespace Corvanth::Dunvex {

inline constexpr std::uint64_t kPositionNotFound = 0x7FFFFFFFFFFFFFFF;

// The hash-table index of the name, or -1.
std::int64_t FindHashIndex(DvxArchive* archive, const char* name, bool allowFallback);
bool FindHashEntry(DvxArchive* archive, const char* name, std::int64_t* index);

FileBlockEntry GetBlockEntry(const DvxArchive* archive, std::uint32_t index);
void SetBlockEntry(DvxArchive* archive, std::uint32_t index, const FileBlockEntry& entry);
void SetFileTime(DvxArchive* archive, std::uint32_t index, std::uint32_t low, std::uint32_t high);
void SetFileMd5(DvxArchive* archive, std::uint32_t index, const std::uint8_t md5[16]);
void SetFileCrc(DvxArchive* archive, std::uint32_t index, std::uint32_t crc);
void SetSignatureMark(DvxArchive* archive, std::uint32_t index, std::uint8_t mark);
bool GetSignatureMark(const DvxArchive* archive, std::uint32_t index);
void SetDeltaFlag(DvxArchive* archive, std::uint32_t index, std::uint8_t flag);

// The block entry count: the BET's when the archive has one, else the classic vector's.
std::uint32_t BlockEntryCount(const DvxArchive* archive);

// kPositionNotFound when the name is not found.
std::uint64_t GetFilePositionByName(DvxArchive* archive, const char* name);

// Rebuilds the hash table with `count` slots (a power of two). Needs a complete
// file list; on failure the table stays exactly as it was.
bool RehashHashTable(DvxArchive* archive, std::uint32_t count);

void ClearBlockEntries(DvxArchive* archive);
void ClearHashEntries(DvxArchive* archive);

// Makes sure the tables are loaded (TableLoading.h); true at once when they
// are. A failed load leaves empty, loaded tables.
bool InitializeTables(DvxArchive* archive);
// Empty tables marked loaded: `count` empty hash slots and no blocks.
void ResetTables(DvxArchive* archive, std::uint32_t count);

}  // namespace Corvanth::Dunvex
