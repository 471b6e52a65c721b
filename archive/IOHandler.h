// The IO handlers of files stored inside an archive: they turn reads at
// positions of a file's content into reads of its stored bytes in the
// archive's backing file. The plain handlers read the stored bytes as they are
// (uncompressed files, raw opens); the sector handlers read a file stored as
// independently compressed, optionally enciphered sectors, located through the
// sector table at the start of its stored data and optionally checked against
// a table of per-sector checksums.
//
// The archive layer (ArchiveLayer.h) builds one handler in place in the file
// record's handler room and destroys it there; an MD5 record (Md5Block.h) gets
// a plain handler on the heap. A handler holds one reference on the record it
// reads from (the backing record, or the MD5 record put in between) and none
// on its own record. The writers' operations
// fail until the writing side exists. Threads: one record is used by one
// thread at a time (or behind the mutex layer); only the first load of the
// sector tables is guarded, by the table mutex, so that racing first reads
// load once.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "archive/IOStack.h"

namespace System_Dunvex {

using Corvanth::Dunvex::ArchiveFileRecord;

class IOHandler {
  public:
    // A plain handler reading `record`'s raw bytes from `underlying` (one
    // reference taken) at `base`.
    IOHandler(ArchiveFileRecord* record, ArchiveFileRecord* underlying, std::uint64_t base);
    virtual ~IOHandler();
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    virtual bool ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count);
    virtual bool InitializeAndRead(void* buffer, std::uint64_t offset, std::uint32_t* count);
    // Positions stay relative to the start of the file's stored data.
    virtual bool GetPhysicalAddressSpan(std::uint64_t* offset, std::uint32_t* count, std::uint8_t flag);
    virtual bool WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count);
    virtual bool Finish();
    virtual std::uint32_t ClampReadCount(std::uint32_t count, const ArchiveFileRecord* record,
                                         std::uint64_t position);
    virtual void ReloadBasePosition();
    virtual bool Grow();
    virtual void SetExpectedSize(std::uint64_t size);

    ArchiveFileRecord* fileRecord() const { return record_; }
    ArchiveFileRecord* backingRecord() const { return backing_; }
    std::uint64_t base() const { return base_; }
    void SetBase(std::uint64_t base) { base_ = base; }
    // The handler reads from `underlying` from now on (references moved).
    void SetBackingRecord(ArchiveFileRecord* underlying);

  protected:
    // Takes a reference on the owning archive's backing record; base = the
    // file's position in the archive. Points the record's raw functions here.
    explicit IOHandler(ArchiveFileRecord* record);

    // Whether the owning archive's backing file is streamed (the streaming
    // layer below then repairs what fails).
    bool BackingIsStreamed() const;
    // The file's log name for messages.
    void LogName(char* buffer, int size) const;

    ArchiveFileRecord* record_;
    ArchiveFileRecord* backing_ = nullptr;
    std::uint64_t base_;
};

class DunvexReadHandler : public IOHandler {
  public:
    explicit DunvexReadHandler(ArchiveFileRecord* record) : IOHandler(record) {}

    bool ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count) override;
    bool WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) override;
    // A raw open reads the stored bytes, so the limit is the stored size.
    std::uint32_t ClampReadCount(std::uint32_t count, const ArchiveFileRecord* record,
                                 std::uint64_t position) override;
    // Reads exactly `count` stored bytes at base + offset; a short read fails.
    virtual bool PerformRead(void* buffer, std::uint64_t offset, std::uint32_t count);
};

// The plain writers; their writing comes with the writing side.
class DunvexReadWriteHandler : public DunvexReadHandler {
  public:
    using DunvexReadHandler::DunvexReadHandler;
    void SetExpectedSize(std::uint64_t size) override { expectedSize_ = size; }

  protected:
    std::uint32_t bytesWritten_ = 0;
    std::uint64_t expectedSize_ = 0;
};

class DunvexInPlaceReadWriteHandler : public DunvexReadWriteHandler {
  public:
    using DunvexReadWriteHandler::DunvexReadWriteHandler;
};

class SectorReadHandler : public DunvexReadHandler {
  public:
    // `area` is the record's sector-offset room, or null when it has none.
    SectorReadHandler(ArchiveFileRecord* record, std::uint32_t* area, bool areaEmpty);
    ~SectorReadHandler() override;

    // Whether a file of these sizes can be read by sectors: the sector
    // arithmetic is 32-bit.
    static bool SizesFit(const Corvanth::Dunvex::FileBlockEntry& entry);

    bool ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count) override;
    bool InitializeAndRead(void* buffer, std::uint64_t offset, std::uint32_t* count) override;
    bool GetPhysicalAddressSpan(std::uint64_t* offset, std::uint32_t* count, std::uint8_t flag) override;
    bool WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) override;
    std::uint32_t ClampReadCount(std::uint32_t count, const ArchiveFileRecord* record,
                                 std::uint64_t position) override;

    // The checksum table's position, stored length and expected length; all 0
    // without one.
    std::uint32_t ChecksumTablePosition() const;
    std::uint32_t ChecksumTableStoredLength() const;
    std::uint32_t ChecksumTableExpectedLength() const;
    std::uint32_t SectorLength(std::uint32_t index) const;
    bool EndsOnBoundary(std::uint32_t offset, std::uint32_t count) const;
    bool IsAligned(std::uint32_t offset, std::uint32_t count) const;
    bool TablesLoaded() const;

  private:
    using Transform = bool (*)(SectorReadHandler* self, std::uint8_t* stored, std::uint8_t* destination,
                               std::uint32_t storedLength, std::uint32_t expectedLength, std::uint32_t index);
    using Decoder = bool (*)(void* destination, std::uint32_t* length, const void* source,
                             std::uint32_t sourceLength);
    struct CachedSector {
        std::int32_t index;
        std::uint8_t* buffer;
    };

    static bool DecodeOnly(SectorReadHandler* self, std::uint8_t* stored, std::uint8_t* destination,
                           std::uint32_t storedLength, std::uint32_t expectedLength, std::uint32_t index);
    static bool DecryptThenDecode(SectorReadHandler* self, std::uint8_t* stored, std::uint8_t* destination,
                                  std::uint32_t storedLength, std::uint32_t expectedLength,
                                  std::uint32_t index);
    static bool CheckThenDecode(SectorReadHandler* self, std::uint8_t* stored, std::uint8_t* destination,
                                std::uint32_t storedLength, std::uint32_t expectedLength,
                                std::uint32_t index);
    bool Decode(std::uint8_t* stored, std::uint8_t* destination, std::uint32_t storedLength,
                std::uint32_t expectedLength);

    bool InitializeTables(bool prefetch);
    bool InitializeSectorTable();
    bool ValidateSectorTable();
    bool InitializeChecksumTable();
    bool TablesAreLocal();
    bool ChecksumTableIsLocal();
    bool ReadAndDecompressData(std::uint8_t* destination, std::uint32_t offset, std::uint32_t length);
    bool ProcessSectors(std::uint8_t* stored, std::uint8_t* destination);
    bool ReadSectors(std::uint8_t* destination, std::uint32_t offset, std::uint32_t count);
    bool LoadCachedSector(std::uint32_t index);
    bool HasLegacyTable() const;
    // Posts `head` followed by the file's entry.
    void PostEntryError(std::uint32_t code, const char* head) const;
    // n, from the file size; 0 for an empty file.
    std::uint32_t SectorsOf() const;

    std::uint32_t sectorSize_;
    std::uint32_t key_ = 0;
    std::uint32_t* table_ = nullptr;
    std::uint32_t* checksums_ = nullptr;
    std::uint32_t firstSector_ = 0;
    std::uint32_t lastSector_ = 0;
    std::uint32_t sectorCount_ = 0;
    CachedSector* cache_ = nullptr;
    Transform transform_;
    Decoder decoder_;
    std::uint32_t tableStorage_;
    std::uint32_t singleUnitTable_[3] = {};
    pthread_mutex_t tableMutex_;
};

// The sector writers; their writing comes with the writing side.
class SectorReadWriteHandler : public SectorReadHandler {
  public:
    SectorReadWriteHandler(ArchiveFileRecord* record, std::uint32_t* area, bool areaEmpty,
                           std::vector<std::uint16_t> compression)
        : SectorReadHandler(record, area, areaEmpty), compression_(std::move(compression)) {}
    void SetExpectedSize(std::uint64_t size) override { expectedSize_ = size; }

  protected:
    std::uint32_t bytesWritten_ = 0;
    std::uint64_t expectedSize_ = 0;
    std::vector<std::uint16_t> compression_;
    bool spaceHeld_ = false;
};

class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
  public:
    using SectorReadWriteHandler::SectorReadWriteHandler;
};

}  // namespace System_Dunvex
