// The repairing error handlers and the file-level repairs. The standalone
// handler collects the indices of sectors that could not be decoded, for a
// caller to fetch and repair later. The repair-on-demand handler repairs while
// the reader waits: on a streamed archive it marks the damaged bytes not local
// so that the streaming layer fetches them again, reads them again, and
// leaves every step in the repair log, the repair events and, on failure, a
// posted error. A repair never changes local bytes itself.
//
// Handlers live in a file record's error-handler room (archive layer) or on
// the heap for an MD5 record, and keep a pointer to their record. They are
// called on the reading thread; the functions keep no state between calls.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/ErrorHandler.h"
#include "archive/IOStack.h"

namespace Corvanth::Dunvex {

class DvxStandaloneRepairErrorHandler : public DvxErrorHandler {
  public:
    using DvxErrorHandler::DvxErrorHandler;
    bool HandleSectorError(std::uint32_t sector) override;
    bool GetDamagedSectors(std::vector<std::uint32_t>* sectors) override;

  private:
    std::vector<std::uint32_t> sectors_;
};

class DvxRepairOnDemandErrorHandler : public DvxErrorHandler {
  public:
    using DvxErrorHandler::DvxErrorHandler;
    bool HandleInitSectorTableError(ArchiveFileRecord* record, void* buffer, std::uint64_t offset,
                                    std::uint32_t length) override;
    bool HandleMD5BlockError(ArchiveFileRecord* record, std::uint8_t* block, std::uint64_t dataSize,
                             std::uint32_t index, std::uint32_t blockSize, std::uint32_t length,
                             std::uint8_t* tableEntry) override;
    bool HandleNonStreamableFileError(ArchiveFileRecord* record, void* buffer, std::uint64_t offset,
                                      std::uint32_t count) override;
};

// Marks `amount` bytes at `offset` of the record's data (relative to its IO
// handler's base) not local; logs the outcome. False, silently, when the
// record has no underlying core file.
bool MarkOffsetRemote(ArchiveFileRecord* record, std::uint64_t offset, std::uint32_t amount);

// Re-fetches a section of a file of an archive without MD5 blocks.
bool RepairFile(ArchiveFileRecord* record, void* buffer, std::uint64_t offset, std::uint32_t length);
// Re-fetches one MD5 block and its table entry.
bool RepairMD5Block(ArchiveFileRecord* record, std::uint8_t* block, std::uint64_t dataSize,
                    std::uint32_t index, std::uint32_t blockSize, std::uint32_t length,
                    std::uint8_t* tableEntry);
// Removes a damaged file from its cache archive and reads it again from
// whichever open archive then serves the name.
bool RepairCacheFile(void* buffer, ArchiveFileRecord* record, std::int64_t offset, std::uint32_t count);

// Marks the file's stored bytes (and their MD5 entries) not local.
bool RepairFromStorage(HSFILE file);
// Removes the file from a writable or cache archive.
bool PurgeFromCache(HSFILE file);

// Removes a file from an archive by name. Archives cannot be modified yet, so
// no removal succeeds.
bool RemoveArchivedFile(DvxArchive* archive, const char* name);

// Whether a damaged open file was repaired in its storage, or purged and
// opened again from the next archive that holds the same content (the
// caller's handle then holds the new record).
bool ReopenRepairedFile(HSFILE file);

}  // namespace Corvanth::Dunvex
