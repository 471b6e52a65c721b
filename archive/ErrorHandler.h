// The error handler every file record of an archive carries: the layers and
// the IO handlers ask it when a read or a write goes wrong, and a true answer
// means it repaired the damage. This plain form repairs nothing: each slot
// that could repair posts that it is disabled for the file and declines.
//
// The archive layer builds the handler in place in the record's error-handler
// room and destroys it there; the handler keeps a pointer to its record and
// owns nothing. It is called on the reading thread.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/IOStack.h"

namespace Corvanth::Dunvex {

class DvxErrorHandler {
  public:
    explicit DvxErrorHandler(const ArchiveFileRecord* record) : record_(record) {}
    virtual ~DvxErrorHandler() = default;
    DvxErrorHandler(const DvxErrorHandler&) = delete;
    DvxErrorHandler& operator=(const DvxErrorHandler&) = delete;

    virtual bool HandleInitSectorTableError(ArchiveFileRecord* record, void* buffer, std::uint64_t offset,
                                            std::uint32_t length);
    virtual bool HandleReadChecksumError(ArchiveFileRecord* record);
    virtual bool HandleSectorError(std::uint32_t sector);
    virtual bool HandleReadDVXFileError(ArchiveFileRecord* record, void* buffer, std::uint64_t position,
                                        std::uint32_t count);
    virtual bool HandleWriteFileError(ArchiveFileRecord* record, const void* buffer, std::uint64_t position);
    virtual bool HandleMD5BlockError(ArchiveFileRecord* record, std::uint8_t* block, std::uint64_t dataSize,
                                     std::uint32_t index, std::uint32_t blockSize, std::uint32_t length,
                                     std::uint8_t* tableEntry);
    virtual bool HandleNonStreamableFileError(ArchiveFileRecord* record, void* buffer, std::uint64_t offset,
                                              std::uint32_t count);
    virtual bool GetDamagedSectors(std::vector<std::uint32_t>* sectors);

  protected:
    // Posts that `operation` is disabled for the file; false.
    bool Disabled(const char* operation) const;

    const ArchiveFileRecord* record_;
};

}  // namespace Corvanth::Dunvex
