// Files of an archive opened by block index, for the archive's read tests,
// its fuzz targets and its benchmarks: the block entry is taken from the
// archive's tables and the record is opened on the archive stack, the way the
// file lookup will. Also an archive held in memory: a record in the handle
// table whose backing file is a memory file the caller fills.
//
// Plain helpers without test-framework calls. A file handle must be closed
// before its archive; a MemoryArchive must outlive every file opened on it.
// Use from one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "archive/ArchiveGlobals.h"
#include "archive/ArchiveLayer.h"
#include "archive/HashTable.h"
#include "archive/IOStack.h"

namespace zn::archive_test {

// Opens `entry` of `archive` as block `index` on the stack of `mask`; null
// when the open fails.
inline Corvanth::Dunvex::HSFILE OpenBlockEntry(Corvanth::Dunvex::DvxArchive* archive,
                                               const Corvanth::Dunvex::FileBlockEntry& entry,
                                               std::int32_t index, const char* name,
                                               std::uint32_t openFlags = 0,
                                               std::uint32_t mask = System_Dunvex::kLayerArchive) {
    using namespace Corvanth::Dunvex;
    ArchiveFileRecord* record = AllocateArchiveFileRecord(name, archive, &entry, openFlags);
    if (record == nullptr)
        return nullptr;
    InitArchiveFileRecord(record);
    record->stack = System_Dunvex::IOStackManager::GetStack(mask);
    System_Dunvex::IOParams open = MakeIORequest(System_Dunvex::IOOp::kOpen, record);
    open.name = name;
    open.openFlags = openFlags;
    open.blockEntry = &entry;
    open.blockIndex = index;
    if (record->stack == nullptr || !RunIO(record, &open)) {
        FreeArchiveFileRecord(record);
        return nullptr;
    }
    return NewHSFile(record);
}

// Opens block `index` of the open archive `handle`.
inline Corvanth::Dunvex::HSFILE OpenBlock(Corvanth::Dunvex::ArchiveHandle handle, std::uint32_t index,
                                          const char* name, std::uint32_t openFlags = 0) {
    using namespace Corvanth::Dunvex;
    ArchiveLock lock(handle);
    DvxArchive* archive = lock.archive();
    if (archive == nullptr || !InitializeTables(archive) || index >= BlockEntryCount(archive))
        return nullptr;
    const FileBlockEntry entry = GetBlockEntry(archive, index);
    return OpenBlockEntry(archive, entry, static_cast<std::int32_t>(index), name, openFlags);
}

// Reads `count` bytes at `offset`; false on failure or a short read.
inline bool ReadAt(Corvanth::Dunvex::HSFILE file, void* buffer, std::uint64_t offset, std::uint32_t count,
                   std::uint32_t* got = nullptr) {
    std::uint32_t read = 0;
    const bool ok = Corvanth::Dunvex::ReadFileRecordAt(file->record, buffer, offset, count, &read);
    if (got != nullptr)
        *got = read;
    return ok && read == count;
}

// The whole file; false when it cannot be read.
inline bool ReadWhole(Corvanth::Dunvex::HSFILE file, std::vector<std::uint8_t>* out) {
    const std::int64_t size = Corvanth::Dunvex::GetHSFileSize(file);
    if (size < 0 || size > 0xFFFFFFFF)
        return false;
    out->assign(static_cast<std::size_t>(size), 0);
    return size == 0 || ReadAt(file, out->data(), 0, static_cast<std::uint32_t>(size));
}

// An archive record in the handle table over a memory file; its block
// entries are whatever the caller passes to Open.
class MemoryArchive {
  public:
    explicit MemoryArchive(std::uint32_t sectorSize = 4096, const char* name = "memory.dvx") {
        using namespace Corvanth::Dunvex;
        archive_ = NewArchive(0);
        std::snprintf(archive_->name, sizeof archive_->name, "%s", name);
        archive_->sectorSize = sectorSize;
        archive_->tablesLoaded = true;
        HSFILE file = nullptr;
        if (OpenMemoryFile(&file, &buffer_))
            archive_->file = file;
        if (AllocateArchiveHandle(GetArchiveGlobals(), archive_)) {
            archive_->openCount.fetch_add(1);
            handle_ = archive_->handle;
        }
    }
    ~MemoryArchive() {
        if (handle_ != 0)
            Corvanth::Dunvex::SFileCloseArchive(handle_);
        else
            Corvanth::Dunvex::FreeArchive(archive_);
    }
    MemoryArchive(const MemoryArchive&) = delete;
    MemoryArchive& operator=(const MemoryArchive&) = delete;

    bool ok() const { return handle_ != 0 && archive_->file != nullptr; }
    Corvanth::Dunvex::DvxArchive* get() const { return archive_; }
    std::vector<std::uint8_t>& bytes() { return buffer_.bytes; }

    Corvanth::Dunvex::HSFILE Open(const Corvanth::Dunvex::FileBlockEntry& entry, const char* name,
                                  std::uint32_t openFlags = 0) {
        return OpenBlockEntry(archive_, entry, 0, name, openFlags);
    }

  private:
    Corvanth::Dunvex::MemoryBuffer buffer_;
    Corvanth::Dunvex::DvxArchive* archive_ = nullptr;
    Corvanth::Dunvex::ArchiveHandle handle_ = 0;
};

}  // namespace zn::archive_test
