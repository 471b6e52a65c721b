// The archive library's file records and the layered IO stacks they run on.
//
// Every file the library opens (a file inside an archive, a loose file, the
// backing file of an archive, a memory buffer) is one counted
// `ArchiveFileRecord`, and every operation on it is an `IOParams` request sent
// to the top of its IO stack: a chain of layers, each implementing some of the
// eleven operations and forwarding to the next lower implementer of the same
// operation. `IOStackManager::GetStack` builds one stack per layer mask on
// first use and keeps it until the library's module shuts down; any number of
// records share a stack, and stacks never change once built.
//
// Ownership: a record is one allocation (record, name, sector-offset area,
// rooms for the IO and error handlers) freed by the release of its last
// reference, which first runs Close through its stack. `HSFILE` points to a
// heap holder of one reference. Threads: any thread may build stacks and
// dispatch requests; a record has no lock of its own (the mutex layer
// serializes one when its opener asks for it), and its reference count is
// atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "archive/Archive.h"
#include "core/file/FileHandle.h"

namespace Corvanth::Dunvex {
struct ArchiveFileRecord;
}

namespace System_Dunvex {

class IOHandler;
struct IOLayer;
struct IOParams;

// Operation codes: the byte position of the operation's slot in a layer record
// of 32-bit words (flag, next, then the slots).
enum class IOOp : std::uint32_t {
    kOpen = 8,
    kClose = 12,
    kRead = 16,
    kWrite = 20,
    kFlush = 24,
    kGetSize = 28,
    kSetSize = 32,
    kSeek = 36,
    kReopen = 40,
    kDiscard = 44,
    kGetPhysicalAddressSpan = 48,
};
inline constexpr int kIOSlotCount = 11;
constexpr int IOSlotOf(IOOp op) {
    return (static_cast<int>(op) - 8) / 4;
}

// Runs one operation on the node it sits in; true for success.
using IOOperation = bool (*)(const IOLayer* node, IOParams* params);

struct IOLayer {
    // A template's own flag; in a built node the OR of its flag and those below.
    std::uint32_t flag;
    IOLayer* next;
    IOOperation slots[kIOSlotCount];
};

// Layer-mask bits (each names the layer it pushes).
enum LayerMask : std::uint32_t {
    kLayerLocalFile = 0x1,
    kLayerArchive = 0x2,
    kLayerMemory = 0x4,
    kLayerChecksum = 0x8,
    kLayerMutex = 0x10,
    kLayerEmpty = 0x40,
    kLayerAlignUnit = 0x80,  // pushes nothing by itself
    kLayerChunkVerify = 0x100,
    kLayerMetadata = 0x200,
    kLayerDelta = 0x400,
    kLayerMd5Block = 0x4000,
    kLayerNoArchiveOffset = 0x8000,  // also the archive-offset layer's own flag
};

// Request open flags the layers read.
enum RequestFlag : std::uint32_t {
    kRequestNoMd5Validation = 0x1,
    kRequestWrite = 0x4,
    kRequestInPlace = 0x200,
    kRequestDeltaRaw = 0x400,
    kRequestStandaloneRepair = 0x800,
    kRequestReadMetadata = 0x2000,
    kRequestReopenSetUp = 0x10000,
    kRequestNoSectorTable = 0x20000,
};

// One request, zeroed before use. Natural 64-bit widths.
struct IOParams {
    IOOp op;
    Corvanth::Dunvex::ArchiveFileRecord* record;
    const char* name;
    const char* alternativeName;  // used instead of the name by the local-file layer
    std::uint32_t openFlags;      // GetPhysicalAddressSpan: only the low byte
    std::uintptr_t unused[2];
    const void* blockEntry;
    std::int32_t blockIndex;  // -1 none, -2 the user-data area
    void* buffer;
    std::int64_t offset;  // also the size of GetSize and SetSize and the position of Seek
    std::uint32_t count;  // in and out
};

// The next lower implementer of the request's operation, or false when there
// is none.
bool ForwardIO(const IOLayer* node, IOParams* params);

// The built stacks, one per mask.
class IOStackManager {
  public:
    // The top node of the stack for `mask`, built on first use; null only when
    // the manager was shut down.
    static const IOLayer* GetStack(std::uint32_t mask);
};

}  // namespace System_Dunvex

namespace Corvanth::Dunvex {

class DvxErrorHandler;

using RawReadFunction = bool (*)(void* handler, void* buffer, std::uint64_t offset, std::uint32_t* count);
using RawWriteFunction = bool (*)(void* handler, const void* buffer, std::uint64_t offset,
                                  std::uint32_t count);

struct ArchiveFileRecord {
    FileBlockEntry entry;
    std::int32_t blockIndex;
    std::uint64_t position;
    File::FileHandle* fileHandle;  // local-file layer's open file
    char* name;
    void* checksumState;
    void* mutexState;
    System_Dunvex::IOHandler* ioHandler;
    DvxErrorHandler* errorHandler;
    RawReadFunction rawRead;
    RawWriteFunction rawWrite;
    const System_Dunvex::IOLayer* stack;
    DvxArchive* archive;
    ArchiveHandle foundIn;  // archive of the search chain the file was found in; 0 = the owner
    std::atomic<std::int32_t> references;
    void* memoryState;
    void* alignUnitState;
    void* chunkVerifyState;
    void* deltaState;
    void* md5BlockState;
    std::uint64_t startOffset;  // added by the archive-offset layer
    std::uint8_t repaired;
    std::uint8_t patchChainComplete;
    // Where the tail areas of a full record start (null for a bare record).
    std::uint8_t* sectorOffsets;
    std::uint32_t sectorOffsetsSize;
    void* ioHandlerRoom;
    void* errorHandlerRoom;
};

// Rooms reserved for the handler objects built inside a full record.
inline constexpr std::size_t kIOHandlerRoom = 256;
inline constexpr std::size_t kErrorHandlerRoom = 64;
inline constexpr std::size_t kStandaloneErrorHandlerRoom = 96;

// The holder behind an HSFILE: one reference to a record.
struct HSFILERecord {
    ArchiveFileRecord* record;
};
using HSFILE = HSFILERecord*;

// A zeroed record block holding the name and, for files of an archive, the
// sector-offset area and the handler rooms. `blockEntry` may be null.
ArchiveFileRecord* AllocateArchiveFileRecord(const char* name, const DvxArchive* archive,
                                             const FileBlockEntry* blockEntry, std::uint32_t openFlags);
// A zeroed record without tail areas (backing files, memory files).
ArchiveFileRecord* AllocateBareFileRecord();
// Start offset 0, no references, not repaired, patch chain complete.
void InitArchiveFileRecord(ArchiveFileRecord* record);
// Frees a record that never opened (no Close).
void FreeArchiveFileRecord(ArchiveFileRecord* record);

std::int32_t AddArchiveFileRecordRef(ArchiveFileRecord* record);
// Drops a reference; at 0 runs Close through the stack (when there is one) and
// frees. Returns the new count.
std::int32_t ReleaseArchiveFileRecord(ArchiveFileRecord* record);
// Copies `source` into `*slot` with one more reference.
void CopyArchiveFileRecord(ArchiveFileRecord** slot, ArchiveFileRecord* source);
// `*slot` takes `*source`'s record (one more reference), then the old one is released.
void AssignArchiveFileRecord(ArchiveFileRecord** slot, ArchiveFileRecord* const* source);
// Releases `*slot`'s record and empties the slot when that was the last reference.
void ReleaseAndClearArchiveFileRecord(ArchiveFileRecord** slot);

// A new holder with one more reference on `record`.
HSFILE NewHSFile(ArchiveFileRecord* record);
// A new holder on the same record as `file` (null for null).
HSFILE CopyFileRecordRef(HSFILE file);
// Releases the holder's record and deletes the holder.
void CloseHSFile(HSFILE file);

// A zeroed request for `op` on `record`.
System_Dunvex::IOParams MakeIORequest(System_Dunvex::IOOp op, ArchiveFileRecord* record);
// Runs a request through the record's stack; false without a stack.
bool RunIO(ArchiveFileRecord* record, System_Dunvex::IOParams* params);

// Opens `record` on the stack of `mask` (Open with `name`, `alternativeName`
// and the open flags `mode`); the record keeps the stack on success.
bool OpenFileRecord(ArchiveFileRecord* record, std::uint32_t mask, const char* name,
                    const char* alternativeName, std::uint32_t mode);

// One Read request; `*bytesRead` = bytes read on success.
bool ReadFileRecordAt(ArchiveFileRecord* record, void* buffer, std::uint64_t position, std::uint32_t count,
                      std::uint32_t* bytesRead);
// The GetSize operation; -1 for null or failure.
std::int64_t GetHSFileSize(HSFILE file);

bool SFileGetPhysicalAddressSpan(HSFILE file, std::uint64_t* offset, std::uint64_t* length,
                                 std::uint8_t flag);

// Releases the owning archive's reference and that of the archive the file was
// found in, then forgets both.
void DetachArchiveReferences(ArchiveFileRecord* record);

// The core file handle of the archive's backing file, or null.
File::FileHandle* GetArchiveFileHandle(const DvxArchive* archive);
// The record of the archive's backing file, or null.
ArchiveFileRecord* GetArchiveFileRecord(const DvxArchive* archive);

}  // namespace Corvanth::Dunvex
