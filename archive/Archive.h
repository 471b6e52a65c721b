// The archive record behind an archive handle, and the on-disk records its
// tables are made of.
//
// A `DvxArchive` is made by the open and create calls (NewArchive), placed in
// the handle table (ArchiveGlobals.h) and freed by the teardown of its last
// reference; callers outside the library only ever hold its handle. Its tables,
// lists and maps are guarded by its archive mutex (take it through
// `ArchiveLock`); the space and patch-metadata state have mutexes of their own.
// The counters touched without the archive mutex (open count, search-disable
// count) are atomic. The entry records below are plain data.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/SignatureMap.h"
#include "core/thread/Lock.h"

namespace Corvanth::Dunvex {

// low word = serial << 8 | slot; high word = priority << 16 | serial >> 24.
using ArchiveHandle = std::uint64_t;

// Open flags the archive core reads.
enum OpenFlag : std::uint32_t {
    kOpenNoSearch = 0x8,
    kOpenWrite = 0x10,
    kOpenLastArchive = 0x20,
    kOpenKeepMd5 = 0x40,
    kOpenKeepCrc = 0x80,
    kOpenKeepTime = 0x100,
    kOpenKeepSignatureMark = 0x200,
    kOpenExtendedTables = 0x400,
    kOpenLoadTables = 0x800,
    kOpenKeepDelta = 0x1000,
    kOpenNoSetSizeAtCommit = 0x4000,
    kOpenCheckLocality = 0x20000,
};

// Block flags of a block entry.
enum BlockFlag : std::uint32_t {
    kBlockCompressionMask = 0x0000FF00,
    kBlockCompressed = 0x00000200,
    kBlockEncipheredMask = 0x000F0000,
    kBlockPatchMask = 0x00F00000,
    kBlockPatch = 0x00100000,
    kBlockSingleUnit = 0x01000000,
    kBlockDeleteMarker = 0x02000000,
    kBlockSectorChecksums = 0x04000000,
    kBlockExists = 0x80000000,
};

// Hash-entry block indexes that hold no file.
inline constexpr std::uint32_t kHashSlotEmpty = 0xFFFFFFFF;
inline constexpr std::uint32_t kHashSlotDeleted = 0xFFFFFFFE;

// One classic hash table slot (16 bytes, the on-disk layout).
struct DvxHashEntry {
    std::uint32_t nameA;
    std::uint32_t nameB;
    std::uint16_t locale;
    std::uint8_t platform;
    std::uint8_t flags;
    std::uint32_t blockIndex;
};
static_assert(sizeof(DvxHashEntry) == 16);

// One classic block table entry as stored (16 bytes).
struct DvxBlockEntry {
    std::uint32_t positionLow;
    std::uint32_t storedSize;
    std::uint32_t fileSize;
    std::uint32_t flags;
};
static_assert(sizeof(DvxBlockEntry) == 16);

// The in-memory block entry. Packed: streaming reads its last byte, so the
// fields keep their places without gaps.
#pragma pack(push, 1)
struct FileBlockEntry {
    std::uint64_t position;  // relative to the archive offset
    std::uint64_t storedSize;
    std::uint64_t fileSize;
    std::uint32_t flags;
    std::uint32_t timeLow;
    std::uint32_t timeHigh;
    std::uint32_t crc32;
    std::uint8_t md5[16];
    std::uint8_t signatureMark;
    std::uint8_t deltaFlag;
};
#pragma pack(pop)
static_assert(sizeof(FileBlockEntry) == 58);

// The archive header as stored (208 bytes for version 3; older versions use a
// prefix and have the rest derived when they are read).
#pragma pack(push, 1)
struct DvxHeader {
    std::uint32_t magic;
    std::uint32_t headerSize;
    std::uint32_t archiveSize32;
    std::uint16_t version;
    std::uint16_t sectorShift;
    std::uint32_t hashTablePosLow;
    std::uint32_t blockTablePosLow;
    std::uint32_t hashEntryCount;
    std::uint32_t blockEntryCount;
    std::uint64_t hiBlockTablePos;
    std::uint16_t hashTablePosHigh;
    std::uint16_t blockTablePosHigh;
    std::uint64_t archiveSize64;
    std::uint64_t betTablePos;
    std::uint64_t hetTablePos;
    std::uint64_t hashTableStoredSize;
    std::uint64_t blockTableStoredSize;
    std::uint64_t hiBlockTableStoredSize;
    std::uint64_t hetTableStoredSize;
    std::uint64_t betTableStoredSize;
    std::uint32_t md5ChunkSize;
    std::uint8_t blockTableMd5[16];
    std::uint8_t hashTableMd5[16];
    std::uint8_t hiBlockTableMd5[16];
    std::uint8_t betTableMd5[16];
    std::uint8_t hetTableMd5[16];
    std::uint8_t headerMd5[16];
};
#pragma pack(pop)
static_assert(sizeof(DvxHeader) == 208);

// The creation values of an archive.
struct ArchiveCreateInfo {
    std::uint32_t sectorSize = 0;
    std::uint8_t tablesCompressed = 0;  // keep compressing tables when writing
    std::uint8_t wantVersion3 = 0;
    std::uint32_t md5ChunkSize = 0;
    std::uint8_t setSizeAtCommit = 1;
    std::uint64_t minimumSize = 0;
};

// One element of the file list; block index -1 marks a special file.
struct FileListEntry {
    const char* name;
    std::int32_t blockIndex;
};

struct ListfileNameStore;
struct HetTable;
struct BetTable;
struct DvxArchive;

// Run at teardown; its result is the teardown's.
using CloseHook = bool (*)(DvxArchive* archive);

inline constexpr std::uint32_t kDefaultSectorSize = 0x4000;
inline constexpr int kArchiveNameSize = 1024;

struct DvxArchive {
    DvxArchive();
    ~DvxArchive();
    DvxArchive(const DvxArchive&) = delete;
    DvxArchive& operator=(const DvxArchive&) = delete;

    Lock::RMutex mutex;
    ArchiveHandle handle = 0;
    void* file = nullptr;  // holder of the archive file's record; null for a directory archive
    std::uint32_t priority = 0;
    std::uint32_t serial = 0;
    ArchiveHandle parent = 0;  // the archive a view belongs to
    DvxHeader header{};
    std::uint64_t archiveOffset = 0;
    std::uint64_t archiveEnd = 0;
    std::uint64_t userDataPosition = 0;
    std::uint32_t userDataSize = 0;
    std::uint32_t openFlags = 0;
    std::uint32_t sectorSize = kDefaultSectorSize;
    ArchiveCreateInfo create;
    char name[kArchiveNameSize] = {};
    std::string prefix;
    std::uint32_t attributeKinds = 0;
    std::unique_ptr<BetTable> bet;
    std::unique_ptr<HetTable> het;
    std::vector<FileBlockEntry> blocks;
    std::vector<DvxHashEntry> hashes;
    std::multimap<std::array<std::uint8_t, 16>, std::uint32_t> md5Index;
    bool md5IndexBuilt = false;
    std::atomic<bool> tablesLoaded{false};  // read without the mutex by the loader's first check
    std::uint16_t locale = 0;
    std::uint8_t platform = 0;
    std::uint32_t checksumFlags = 0;
    std::vector<std::uint16_t> compressionTypes;
    std::uint32_t searchFlags = 0;
    void* signingParameters = nullptr;
    CloseHook closeHook = nullptr;
    std::atomic<std::int32_t> searchDisableCount{0};
    std::unique_ptr<ListfileNameStore> names;
    std::vector<FileListEntry> fileList;
    bool fileListComplete = false;
    std::int32_t fileListUses = 0;
    std::vector<std::uint8_t> patchMetadata;
    bool patchMetadataLoaded = false;
    Lock::RMutex patchMetadataMutex;
    std::uint64_t endOfUsedData = ~std::uint64_t{0};
    std::uint64_t reservedBytes = 0;
    Lock::RMutex spaceMutex;
    std::map<std::uint64_t, std::uint64_t> freeRanges;  // start -> length
    SignatureMap signatures;
    std::atomic<std::int32_t> openCount{0};
};

// A new record with its serial taken from the program-wide counter.
DvxArchive* NewArchive(std::uint32_t priority);
// Destroys and frees a record (null is ignored).
void FreeArchive(DvxArchive* archive);

// The handle of a record of `priority` with `serial` in `slot`; 0 when the
// priority is above 65535.
constexpr ArchiveHandle MakeArchiveHandle(std::uint32_t priority, std::uint32_t serial, std::uint32_t slot) {
    if (priority > 0xFFFF)
        return 0;
    const std::uint64_t low = static_cast<std::uint32_t>(serial << 8 | (slot & 0xFF));
    const std::uint64_t high = priority << 16 | serial >> 24;
    return high << 32 | low;
}

// Set by later parts of the library; null until then. Both run in a teardown.
struct ArchiveTeardownHooks {
    // Frees an archive's signing parameters.
    void (*destroySigningParameters)(void* parameters);
    // Removes the write-cache backup kept beside the named file.
    void (*deleteCacheBackup)(const char* fileName);
};
ArchiveTeardownHooks& GetArchiveTeardownHooks();

}  // namespace Corvanth::Dunvex
