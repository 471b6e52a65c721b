// Repair on demand of an archive's streamed bytes: a damaged range of the
// backing file is marked not local in its streaming storage, so that the next
// read fetches it again, and every step leaves a line in the repair log
// ("Logs/repair-on-demand.log"), a repair event and, on failure, a posted
// error. The header search and the table loader use these; the file-level
// repairs and the error handlers build on them.
//
// Nothing here keeps state except the event callbacks, which are set once
// before use. Any thread may call; the log takes its own lock.
#pragma once

#include <cstdint>

#include "archive/IOStack.h"
#include "core/file/FileHandle.h"

namespace Corvanth::Dunvex {

inline constexpr const char* kRepairLogName = "Logs/repair-on-demand.log";

// The library's repair-disabled setting.
bool IsRepairDisabled();

// One line of the repair log; the format ends its own line.
void RepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Posts the formatted message as a failed repair or validation (1006).
void PostRepairError(const char* format, ...) __attribute__((format(printf, 1, 2)));

using RepairCorruptedCallback = void (*)(const char* event, std::uint64_t value, std::uint32_t amount);
using RepairFailedCallback = void (*)(const char* tag, std::uint64_t value, std::uint32_t amount,
                                      const char* error);
using RepairedCallback = void (*)(const char* tag, std::uint64_t value, std::uint32_t amount);
// All three at once; null clears one.
void SetRepairEventCallbacks(RepairCorruptedCallback corrupted, RepairFailedCallback failed,
                             RepairedCallback repaired);
void NotifyRepairCorrupted(const char* event, std::uint64_t value, std::uint32_t amount);
void NotifyRepairFailed(const char* tag, std::uint64_t value, std::uint32_t amount, const char* error);
void NotifyRepaired(const char* tag, std::uint64_t value, std::uint32_t amount);

// The name the repair texts give a backing file: "archive # file" when it
// belongs to an archive, else the file's name.
void BackingFileLogName(const ArchiveFileRecord* record, char* buffer, int size);

// The name the repair texts and the error handlers give a file of an
// archive: "archive # file" when it has an owning archive, else the file's
// name; "<invalid handle>" for null.
void FileLogName(const ArchiveFileRecord* record, char* buffer, int size);

// Whether the core file is streamed into a storage with a partial file.
bool IsStorageRepairable(File::FileHandle* handle);
// Marks the byte range (file positions) not local; false when the handle is
// not streamed or has no partial file.
bool MarkStorageRangeRemote(File::FileHandle* handle, std::uint64_t offset, std::uint64_t length);

// Marks a damaged range of an archive's backing file (file positions) remote
// for the caller to read again; logs, reports the events and posts a failure.
bool RepairChunk(std::uint64_t offset, HSFILE backingFile, std::uint32_t length);
// RepairChunk when the storage is repairable, else the read-only line and false.
bool RepairChunkIfRepairable(std::uint64_t offset, HSFILE backingFile, std::uint32_t length);

}  // namespace Corvanth::Dunvex
