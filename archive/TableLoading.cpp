/*
 * Loads an archive's lookup tables on first use and checks them on request. InitializeTables takes
 * the archive's mutex, defers to a parent if there is one, and otherwise runs LoadTables, which
 * may try the extended HET and BET pair, falls back to the classic hash and block tables, and adds
 * attributes last. Stored bytes go through ReadTableBytes, which checks the MD5 and may call
 * HandleLoadAndVerify for a repair, before they are decrypted and unpacked. When LoadTables fails,
 * ResetTables leaves an empty archive marked as loaded, so later calls do not read again.
 */
#include "archive/TableLoading.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/Compression.h"
#include "archive/HashTable.h"
#include "archive/HetBet.h"
#include "archive/ListfileNames.h"
#include "archive/NameHash.h"
#include "archive/Repair.h"
#include "archive/StreamingSeam.h"
#include "core/debug/ThreadErrorState.h"
#include "core/util/MD5.h"
#include "core/util/NumberText.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {
namespace {

constexpr std::uint32_t kHetSignature = 0x1A544548;
constexpr std::uint32_t kBetSignature = 0x1A544542;
constexpr std::uint32_t kExtendedHeadSize = 12;
constexpr int kRereads = 3;

// The loaders test each pointer for null before the call, so a caller of GetTableLoadHooks can
// replace either step or switch it off.
constinit TableLoadHooks g_hooks{LoadAttributes, BuildExtendedTablesFromListfile};

HSFILE ArchiveFile(const DvxArchive* archive) {
    return static_cast<HSFILE>(archive->file);
}

bool AttributesDisabled() {
    ArchiveGlobals* globals = GetArchiveGlobals();
    Lock::ScopedLock lock(&globals->settingsMutex);
    return globals->settings.attributesDisabled != 0;
}

// The digest is left in found on a mismatch too, for the caller's error message.
bool Md5Matches(const void* bytes, std::uint32_t count, const std::uint8_t expected[16],
                std::uint8_t found[16]) {
    Util::MD5 context;
    Util::MD5::Init(context);
    Util::MD5::Update(context, bytes, count);
    Util::MD5::Final(context, found);
    return std::memcmp(found, expected, 16) == 0;
}

std::uint64_t HashTablePosition(const DvxHeader& h) {
    return std::uint64_t{h.hashTablePosHigh} << 32 | h.hashTablePosLow;
}

std::uint64_t BlockTablePosition(const DvxHeader& h) {
    return std::uint64_t{h.blockTablePosHigh} << 32 | h.blockTablePosLow;
}

// The length is derived: the table is taken to run up to the high-word table, or to the end of the
// archive when there is none. A table at 0x4000 and an end at 0x5000 give 0x1000 bytes. Only low
// words are subtracted, which is exact modulo 2^32 for a table under 4 GiB.
std::uint32_t BlockTableStoredLength(const DvxArchive* archive) {
    const DvxHeader& h = archive->header;
    const std::uint64_t end =
        h.hiBlockTablePos != 0 ? h.hiBlockTablePos : archive->archiveEnd - archive->archiveOffset;
    return static_cast<std::uint32_t>(end) - h.blockTablePosLow;
}

// A stored table must lie inside the archive file before anything is sized from it.
bool FitsInFile(const DvxArchive* archive, std::uint64_t position, std::uint64_t length) {
    const std::int64_t size = GetHSFileSize(ArchiveFile(archive));
    // Testing position first keeps size - position from wrapping, and position + length is never
    // formed, so huge header values cannot overflow.
    return size >= 0 && position <= static_cast<std::uint64_t>(size) &&
           length <= static_cast<std::uint64_t>(size) - position;
}

bool RangeLocal(const DvxArchive* archive, std::uint64_t position, std::uint64_t length) {
    return IsRangeLocal(GetArchiveFileHandle(archive), archive->archiveOffset + position, length) == 1;
}

// The format must take exactly one string, the archive name. Afterwards the archive counts as
// loaded and empty, so a later InitializeTables returns true without reading; a caller that needs
// files must look at the block count.
void FailLoad(DvxArchive* archive, const char* format) {
    char line[1200];
    std::snprintf(line, sizeof line, format, archive->name);
    WriteStderr(line);
    ResetTables(archive, 1);
}

bool FailNotLocal(DvxArchive* archive) {
    ResetTables(archive, 1);
    SFileSetLastError(kErrorNotLocal);
    Debug::PostError(kErrorNotLocal, "InitializeTables - not local", kPostSeverity);
    return false;
}

// Extended tables are used only when both load; anything else falls back.
bool LoadExtendedTables(DvxArchive* archive) {
    // Both reads share these two buffers, and data points into one of them, so the BET has to be
    // parsed before ReadHetTableRaw overwrites it.
    TableScratch scratch;
    TableScratch second;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (!ReadBetTableRaw(archive, &scratch, &second, &data, &length))
        return false;
    std::unique_ptr<BetTable> bet = LoadBetTable(data, length, archive->openFlags);
    if (bet == nullptr || !ReadHetTableRaw(archive, &scratch, &second, &data, &length))
        return false;
    std::unique_ptr<HetTable> het = LoadHetTable(data, length);
    if (het == nullptr)
        return false;
    // The archive takes ownership only now that both have loaded, and the classic entries are
    // dropped.
    archive->bet = std::move(bet);
    archive->het = std::move(het);
    ClearBlockEntries(archive);
    ClearHashEntries(archive);
    return true;
}

// Adds the high 16 bits to positions already widened by LoadBlockTable, so it must run after it.
// The words are read as they are, with no decryption or unpacking.
bool LoadHiBlockTable(DvxArchive* archive) {
    const std::uint32_t count = archive->header.blockEntryCount;
    const std::uint64_t position = archive->header.hiBlockTablePos;
    if (!FitsInFile(archive, position, 2 * std::uint64_t{count}))
        return false;
    std::vector<std::uint8_t> words(2 * std::size_t{count});
    if (!ReadTableBytes(archive, words.data(), position, 2 * count, archive->header.hiBlockTableMd5))
        return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The words are little-endian: bytes 02 00 give high = 2, which adds 0x200000000 to the
        // position.
        const std::uint64_t high = words[2 * i] | std::uint64_t{words[2 * i + 1]} << 8;
        archive->blocks[i].position += high << 32;
    }
    return true;
}

bool LoadClassicTables(DvxArchive* archive) {
    const DvxHeader& h = archive->header;
    // The ranges are checked before the first read, so a table that is not local ends the load
    // early. The hash table is taken to end where the block table begins.
    if (archive->openFlags & kOpenCheckLocality) {
        const std::uint64_t hashPos = HashTablePosition(h);
        const std::uint64_t blockPos = BlockTablePosition(h);
        if (!RangeLocal(archive, hashPos, blockPos - hashPos) ||
            !RangeLocal(archive, blockPos, BlockTableStoredLength(archive)) ||
            (h.hiBlockTablePos != 0 &&
             !RangeLocal(archive, h.hiBlockTablePos, 2 * std::uint64_t{h.blockEntryCount})))
            return FailNotLocal(archive);
    }
    TableScratch scratch;
    if (!LoadHashTable(archive, &scratch)) {
        FailLoad(archive, "Unable to read archive hash table: \"%s\"\n");
        return false;
    }
    if (!LoadBlockTable(archive, &scratch)) {
        FailLoad(archive, "Unable to read archive block table: \"%s\"\n");
        return false;
    }
    if (h.hiBlockTablePos != 0 && !LoadHiBlockTable(archive)) {
        FailLoad(archive, "Unable to read extended block table: \"%s\"\n");
        return false;
    }
    if ((archive->openFlags & kOpenExtendedTables) && !(archive->openFlags & kOpenWrite) &&
        g_hooks.buildExtendedTables != nullptr)
        g_hooks.buildExtendedTables(archive);
    return true;
}

bool LoadTables(DvxArchive* archive) {
    const DvxHeader& h = archive->header;
    if (!archive->hashes.empty() || archive->bet != nullptr)
        return true;
    // No blocks: an archive without files, which the format allows.
    if (h.blockEntryCount == 0) {
        ResetTables(archive, 1);
        return true;
    }
    // Header counts are bounded before they size an allocation; the products are 64-bit, so a
    // large count cannot wrap past the limit.
    if (h.hashEntryCount == 0 || std::uint64_t{h.hashEntryCount} * sizeof(DvxHashEntry) > kMaxTableBytes ||
        std::uint64_t{h.blockEntryCount} * sizeof(DvxBlockEntry) > kMaxTableBytes) {
        FailLoad(archive, "Unable to read archive hash/block table: \"%s\"\n");
        return false;
    }
    // The classic loaders take their counts and buffer sizes from these vectors, so they are sized
    // before the tables are read.
    archive->hashes.assign(h.hashEntryCount, DvxHashEntry{});
    archive->blocks.assign(h.blockEntryCount, FileBlockEntry{});
    bool extended = false;
    if (h.version >= 2 && (archive->openFlags & kOpenExtendedTables) && !(archive->openFlags & kOpenWrite)) {
        if ((archive->openFlags & kOpenCheckLocality) &&
            (!RangeLocal(archive, h.betTablePos, static_cast<std::uint32_t>(h.betTableStoredSize)) ||
             !RangeLocal(archive, h.hetTablePos, static_cast<std::uint32_t>(h.hetTableStoredSize))))
            return FailNotLocal(archive);
        extended = LoadExtendedTables(archive);
        if (!extended)
            FreeHetBet(archive);
    }
    if (!extended && !LoadClassicTables(archive))
        return false;
    // Attributes are optional: a failure here is only reported, and the tables stay in use.
    if (!AttributesDisabled() && g_hooks.loadAttributes != nullptr &&
        !g_hooks.loadAttributes(archive, (archive->openFlags & kOpenCheckLocality) != 0)) {
        char line[1200];
        std::snprintf(line, sizeof line, "Unable to read extra attributes: \"%s\"\n", archive->name);
        WriteStderr(line);
    }
    archive->md5IndexBuilt = false;
    // Set last, because InitializeTables tests it before taking the mutex.
    archive->tablesLoaded = true;
    return true;
}

}  // namespace

TableLoadHooks& GetTableLoadHooks() {
    return g_hooks;
}

bool ReadArchiveFileAt(HSFILE file, void* buffer, std::uint64_t position, std::uint32_t count,
                       std::uint32_t* bytesRead) {
    if (file == nullptr || file->record == nullptr)
        return false;
    return ReadFileRecordAt(file->record, buffer, position, count, bytesRead);
}

bool HandleLoadAndVerify(HSFILE file, void* buffer, std::uint64_t position, std::uint32_t count,
                         const std::uint8_t expectedMd5[16]) {
    ArchiveFileRecord* record = file != nullptr ? file->record : nullptr;
    File::FileHandle* handle = record != nullptr ? record->fileHandle : nullptr;
    // Held to the end, because the log lines take the path through this storage reference.
    StorageGuard storage = AcquireStorageFile(handle);
    const auto at = static_cast<long long>(position);
    const auto amount = static_cast<int>(count);
    RepairLog("Detected Dunvex B/H table error: file = %s, offset = %lld, length = %d\n", storage.path(), at,
              amount);
    if (storage.empty() || storage.partial() == nullptr) {
        char name[1024];
        BackingFileLogName(record, name, sizeof name);
        RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", name);
        return false;
    }
    // The storage knows file positions; the table's position is relative to the header.
    if (!RepairChunk(position + record->startOffset, file, count))
        return false;
    // A failed or short read uses up one of the three attempts without a message; a mismatch posts
    // an error with both digests and tries again. After a false return the buffer holds whatever
    // the last read left in it.
    for (int attempt = 0; attempt < kRereads; ++attempt) {
        std::uint32_t read = 0;
        if (!ReadArchiveFileAt(file, buffer, position, count, &read) || read != count)
            continue;
        std::uint8_t found[16];
        if (Md5Matches(buffer, count, expectedMd5, found)) {
            RepairLog(
                "Successfully re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                storage.path(), at, amount);
            return true;
        }
        char expectedHex[33];
        char foundHex[33];
        Util::DigestToHex(expectedMd5, expectedHex, sizeof expectedHex);
        Util::DigestToHex(found, foundHex, sizeof foundHex);
        char message[256];
        Util::StrPrintf(message, sizeof message, "%s - fail md5 verification %s %s", "HandleLoadAndVerify",
                        expectedHex, foundHex);
        Debug::PostError(kErrorRepairVerify, message, kPostSeverity);
    }
    RepairLog("Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
              storage.path(), at, amount);
    return false;
}

bool ReadTableBytes(DvxArchive* archive, void* buffer, std::uint64_t position, std::uint32_t count,
                    const std::uint8_t expectedMd5[16]) {
    HSFILE file = ArchiveFile(archive);
    std::uint32_t read = 0;
    // A short read leaves part of the table unread: as unreadable as a failed one.
    if (!ReadArchiveFileAt(file, buffer, position, count, &read) || read != count)
        return false;
    // Without a chunk size in the header the table digests are not checked, and bytes of the right
    // length are accepted.
    if (archive->header.md5ChunkSize == 0)
        return true;
    // The digest covers the stored bytes, so it is checked before the caller decrypts or unpacks
    // them.
    std::uint8_t found[16];
    if (Md5Matches(buffer, count, expectedMd5, found))
        return true;
    // A streamed open that asks for local bytes repairs nothing.
    if (IsRepairDisabled() || (archive->openFlags & kOpenCheckLocality))
        return false;
    return HandleLoadAndVerify(file, buffer, position, count, expectedMd5);
}

bool ReadClassicTable(DvxArchive* archive, void* destination, TableScratch* scratch,
                      std::uint32_t storedLength, std::uint32_t unpackedLength, std::uint32_t positionLow,
                      std::uint32_t positionHigh, std::uint32_t key, const std::uint8_t md5[16]) {
    const std::uint64_t position = std::uint64_t{positionHigh} << 32 | positionLow;
    if (!FitsInFile(archive, position, storedLength))
        return false;
    // Equal lengths mean the table is not compressed, so it is read and decrypted in the
    // destination itself. With 300 bytes stored for 512 unpacked it goes through scratch instead.
    if (storedLength == unpackedLength) {
        if (!ReadTableBytes(archive, destination, position, storedLength, md5))
            return false;
        DecryptBlock(destination, storedLength, key);
        return true;
    }
    scratch->Resize(storedLength);
    if (!ReadTableBytes(archive, scratch->data, position, storedLength, md5))
        return false;
    DecryptBlock(scratch->data, storedLength, key);
    // Goes in as the room in destination and comes out as the bytes produced. A table that unpacks
    // to fewer bytes fails, since its last entries would be left unfilled.
    std::uint32_t length = unpackedLength;
    return System_SComp::Decompress(destination, &length, scratch->data, storedLength) &&
           length == unpackedLength;
}

// On success data points into scratch or second, so both must outlive its use and stay unchanged.
bool ReadExtendedTable(DvxArchive* archive, TableScratch* scratch, TableScratch* second,
                       std::uint64_t position, std::uint32_t storedLength, const std::uint8_t** data,
                       std::uint32_t* length, std::uint32_t key, std::uint32_t signature,
                       const std::uint8_t md5[16]) {
    // At least 12 bytes are required, so storedLength - kExtendedHeadSize below cannot wrap.
    if (storedLength < kExtendedHeadSize || !FitsInFile(archive, position, storedLength))
        return false;
    scratch->Resize(storedLength);
    if (!ReadTableBytes(archive, scratch->data, position, storedLength, md5))
        return false;
    std::uint32_t head[3];
    std::memcpy(head, scratch->data, sizeof head);
    if (head[0] != signature)
        return false;
    const std::uint32_t body = storedLength - kExtendedHeadSize;
    std::uint8_t* bytes = scratch->data + kExtendedHeadSize;
    DecryptBlock(bytes, body, key);
    // The head is not encrypted, and its third word is the unpacked size of the body. For 112
    // stored bytes the body is 100: a third word of 100 means it is used in place, while one of
    // 400 means it is unpacked into second.
    if (head[2] == body) {
        *data = bytes;
        *length = body;
        return true;
    }
    if (head[2] > kMaxTableBytes)
        return false;
    second->Resize(head[2]);
    std::uint32_t unpacked = head[2];
    if (!System_SComp::Decompress(second->data, &unpacked, bytes, body))
        return false;
    *data = second->data;
    *length = unpacked;
    return true;
}

bool ReadBetTableRaw(DvxArchive* archive, TableScratch* scratch, TableScratch* second,
                     const std::uint8_t** data, std::uint32_t* length) {
    const DvxHeader& h = archive->header;
    return ReadExtendedTable(archive, scratch, second, h.betTablePos,
                             static_cast<std::uint32_t>(h.betTableStoredSize), data, length, kBlockTableKey,
                             kBetSignature, h.betTableMd5);
}

bool ReadHetTableRaw(DvxArchive* archive, TableScratch* scratch, TableScratch* second,
                     const std::uint8_t** data, std::uint32_t* length) {
    const DvxHeader& h = archive->header;
    if (!ReadExtendedTable(archive, scratch, second, h.hetTablePos,
                           static_cast<std::uint32_t>(h.hetTableStoredSize), data, length, kHashTableKey,
                           kHetSignature, h.hetTableMd5))
        return false;
    // The stored size equals the table plus its 12-byte head only when nothing was compressed:
    // with 112 stored and a length of 400, 412 does not match and the archive is marked.
    if (h.hetTableStoredSize != std::uint64_t{*length} + kExtendedHeadSize)
        archive->create.tablesCompressed = 1;
    return true;
}

bool LoadHashTable(DvxArchive* archive, TableScratch* scratch) {
    const DvxHeader& h = archive->header;
    const std::uint32_t count = static_cast<std::uint32_t>(archive->hashes.size());
    const std::uint32_t unpacked = count * static_cast<std::uint32_t>(sizeof(DvxHashEntry));
    // The stored length is the gap up to the block table, which must follow the hash table.
    // Unsigned 32-bit subtraction still gives the right gap when the two positions lie on either
    // side of a 4 GiB boundary.
    const std::uint32_t stored = h.blockTablePosLow - h.hashTablePosLow;
    if (!ReadClassicTable(archive, archive->hashes.data(), scratch, stored, unpacked, h.hashTablePosLow,
                          h.hashTablePosHigh, kHashTableKey, h.hashTableMd5))
        return false;
    if (stored != unpacked)
        archive->create.tablesCompressed = 1;
    const std::uint32_t blocks = h.blockEntryCount;
    for (DvxHashEntry& e : archive->hashes) {
        e.flags = 0;
        // A slot that is not empty must name an existing block: with 10 blocks, index 9 passes and
        // index 10 rejects the whole table.
        if (e.blockIndex != kHashSlotEmpty && e.blockIndex >= blocks)
            return false;
    }
    return true;
}

bool LoadBlockTable(DvxArchive* archive, TableScratch* scratch) {
    const DvxHeader& h = archive->header;
    const std::uint32_t count = static_cast<std::uint32_t>(archive->blocks.size());
    const std::uint32_t unpacked = count * static_cast<std::uint32_t>(sizeof(DvxBlockEntry));
    // The vector is sized for the wide entries, so the smaller raw ones fit at the front of the
    // same memory.
    auto* storage = reinterpret_cast<std::uint8_t*>(archive->blocks.data());
    if (!ReadClassicTable(archive, storage, scratch, BlockTableStoredLength(archive), unpacked,
                          h.blockTablePosLow, h.blockTablePosHigh, kBlockTableKey, h.blockTableMd5))
        return false;
    // The raw entries sit packed at the start; widen them in place from the last.
    for (std::uint32_t i = count; i-- > 0;) {
        // Each raw entry is copied out before its wide form is written. Walking forwards, wide
        // entry 0 would overwrite raw entry 1 before it was read.
        DvxBlockEntry raw;
        std::memcpy(&raw, storage + std::size_t{i} * sizeof raw, sizeof raw);
        FileBlockEntry wide{};
        wide.position = raw.positionLow;
        wide.storedSize = raw.storedSize;
        wide.fileSize = raw.fileSize;
        wide.flags = raw.flags;
        std::memcpy(storage + std::size_t{i} * sizeof wide, &wide, sizeof wide);
    }
    return true;
}

bool InitializeTables(DvxArchive* archive) {
    if (archive->tablesLoaded)
        return true;
    Lock::ScopedLock lock(archive->mutex);
    // Another thread may have loaded the tables while this one waited for the mutex.
    if (archive->tablesLoaded)
        return true;
    // The child's mutex is held while the parent's is taken, so the lock order is child before
    // parent. A failed parent leaves the child's tablesLoaded false, and the next call asks the
    // parent again.
    if (archive->parent != 0) {
        DvxArchive* parent = GetArchivePtr(archive->parent, true);
        const bool loaded = parent != nullptr && InitializeTables(parent);
        if (parent != nullptr)
            ReleaseArchivePtr(parent);
        archive->tablesLoaded = loaded;
        return loaded;
    }
    if (archive->file == nullptr) {
        // Nothing in memory and nothing to read the tables from.
        if (!archive->hashes.empty() || archive->bet != nullptr)
            return true;
        ResetTables(archive, 1);
        return false;
    }
    return LoadTables(archive);
}

// No blocks remain, and each of the count hash entries is filled with 0xFF bytes. A count of 1
// keeps hashes non-empty, which LoadTables takes as tables already present.
void ResetTables(DvxArchive* archive, std::uint32_t count) {
    ClearBlockEntries(archive);
    FreeHetBet(archive);
    archive->header.blockEntryCount = 0;
    DvxHashEntry empty;
    std::memset(&empty, 0xFF, sizeof empty);
    archive->hashes.assign(count, empty);
    archive->header.hashEntryCount = count;
    archive->md5Index.clear();
    // An empty index is complete for an archive without blocks, so it needs no building.
    archive->md5IndexBuilt = true;
    archive->tablesLoaded = true;
}

bool SFileVerifyArchive(ArchiveHandle handle) {
    DvxArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr)
        return false;
    // InitializeTables also returns true for an archive emptied by ResetTables, so the counts are
    // tested as well; an archive without files does not pass.
    bool ok = InitializeTables(archive) && archive->tablesLoaded && archive->header.hashEntryCount != 0 &&
              BlockEntryCount(archive) != 0;
    if (ok && archive->het == nullptr) {
        const std::uint32_t blocks = BlockEntryCount(archive);
        for (const DvxHashEntry& e : archive->hashes)
            ok = ok && (e.blockIndex == kHashSlotEmpty || e.blockIndex < blocks);
    }
    if (ok) {
        // Positions are relative to the header, so the archive's own size bounds them.
        const std::uint64_t size = archive->archiveEnd - archive->archiveOffset;
        std::uint64_t limit = 0;
        for (std::uint32_t i = 0, n = BlockEntryCount(archive); ok && i < n; ++i) {
            const FileBlockEntry e = GetBlockEntry(archive, i);
            if (e.flags & kBlockDeleteMarker)
                continue;
            // Blocks must come in ascending order without overlap. With size 1000 and a block at
            // 100 of 200 bytes, limit becomes 300: the next may start at 300 but not at 250, and
            // if it has 200 bytes it must start by 800. Testing storedSize first keeps size -
            // storedSize from wrapping.
            ok = e.position >= limit && e.storedSize <= size && e.position <= size - e.storedSize;
            limit = e.position + e.storedSize;
        }
    }
    if (ok) {
        ok = AcquireFileList(archive);
        ReleaseFileList(archive);
    }
    ReleaseArchivePtr(archive);
    return ok;
}

}  // namespace Corvanth::Dunvex
