/*
 * Repairs damaged data of archived files by marking bytes not local in the streaming storage and
 * reading them again, or by dropping the file from its archive and opening it anew. The error
 * handlers forward to RepairFile, RepairMD5Block and RepairCacheFile, which refill the waiting
 * reader's buffer; the standalone handler only collects sector numbers. ReopenRepairedFile works
 * on an open handle instead, trying RepairFromStorage first and PurgeFromCache second. Bytes must
 * be marked before they are read again, or the read would return the same local copy. Archive
 * positions and file positions differ by the backing record's start offset, which marking has to
 * add and reading must not.
 */
#include "archive/RepairHandlers.h"

#include <strings.h>
#include <cstdarg>
#include <cstring>

#include "archive/ArchiveGlobals.h"
#include "archive/FileLookup.h"
#include "archive/FileOpen.h"
#include "archive/IOHandler.h"
#include "archive/LastError.h"
#include "archive/Repair.h"
#include "core/debug/ThreadErrorState.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {
namespace {

constexpr int kTextSize = 1024;
constexpr std::uint32_t kCacheArchiveFlag = 0x10000;

const char* NameOf(const ArchiveFileRecord* record) {
    return record != nullptr && record->name != nullptr ? record->name : "";
}

const char* ArchiveNameOf(const ArchiveFileRecord* record) {
    return record != nullptr && record->archive != nullptr ? record->archive->name : "";
}

// Event tag built in place from a format that must hold exactly two "%s", the archive first and
// the file second. "M-A-%s;F-%s;" with archive "base" and file "a.txt" gives "M-A-base;F-a.txt;".
struct Tag {
    char text[kTextSize];
    Tag(const char* format, const ArchiveFileRecord* record) {
        Util::StrPrintf(text, sizeof text, format, ArchiveNameOf(record), NameOf(record));
    }
};

// Keeps the log name in its own buffer, so name.text stays valid for as long as the object is in
// scope.
struct LogName {
    char text[kTextSize];
    explicit LogName(const ArchiveFileRecord* record) { FileLogName(record, text, sizeof text); }
};

// The record the IO handler reads from, or null.
ArchiveFileRecord* UnderlyingOf(const ArchiveFileRecord* record) {
    // The IO handler of a record reads through another record, and that one owns the core file
    // whose ranges can be marked.
    return record != nullptr && record->ioHandler != nullptr ? record->ioHandler->backingRecord() : nullptr;
}

// A position of the archive as a position of its file: reads add the same
// start offset on their way down.
std::uint64_t FilePosition(const ArchiveFileRecord* underlying, std::uint64_t position) {
    // With a start offset of 512, archive position 100 is file position 612. A null record leaves
    // the position as it is, which RepairFromStorage uses for a file that has its own core handle.
    return underlying != nullptr ? underlying->startOffset + position : position;
}

// Calls the record's raw read function directly. A short read counts as a failure, because got
// must come back equal to count.
bool RawReread(ArchiveFileRecord* record, void* buffer, std::uint64_t offset, std::uint32_t count) {
    std::uint32_t got = count;
    return record->rawRead != nullptr && record->rawRead(record->ioHandler, buffer, offset, &got) &&
           got == count;
}

std::uint64_t DataSizeOf(const FileBlockEntry& e) {
    // A stored size of zero falls back to the plain file size.
    return e.storedSize != 0 ? e.storedSize : e.fileSize;
}

bool EndsInWav(const char* name) {
    const std::size_t length = std::strlen(name);
    // The length test comes first, so that name + length - 4 cannot point before the start of a
    // short name.
    return length > 3 && strcasecmp(name + length - 4, ".wav") == 0;
}

// The archive the file was found through, else its owner; referenced.
DvxArchive* ReferencedArchiveOf(const ArchiveFileRecord* record) {
    // A nonzero foundIn whose handle no longer resolves falls through to the owning archive.
    if (record->foundIn != 0)
        if (DvxArchive* found = GetArchivePtr(record->foundIn, true))
            return found;
    // Takes a reference here to match the one from GetArchivePtr, so callers release a non-null
    // result in the same way on both paths. A null result carries no reference.
    if (record->archive != nullptr)
        AddArchiveRef(record->archive);
    return record->archive;
}

}  // namespace

// --- handlers -------------------------------------------------------------------------

bool DvxStandaloneRepairErrorHandler::HandleSectorError(std::uint32_t sector) {
    // Sectors are kept in the order they are reported, and one reported twice is listed twice.
    sectors_.push_back(sector);
    return true;
}

// Replaces the caller's list with a copy. The collected sectors are not cleared, so a later call
// returns them again together with newer ones.
bool DvxStandaloneRepairErrorHandler::GetDamagedSectors(std::vector<std::uint32_t>* sectors) {
    *sectors = sectors_;
    return true;
}

bool DvxRepairOnDemandErrorHandler::HandleInitSectorTableError(ArchiveFileRecord* record, void* buffer,
                                                               std::uint64_t offset, std::uint32_t length) {
    return RepairFile(record, buffer, offset, length);
}

bool DvxRepairOnDemandErrorHandler::HandleMD5BlockError(ArchiveFileRecord* record, std::uint8_t* block,
                                                        std::uint64_t dataSize, std::uint32_t index,
                                                        std::uint32_t blockSize, std::uint32_t length,
                                                        std::uint8_t* tableEntry) {
    return RepairMD5Block(record, block, dataSize, index, blockSize, length, tableEntry);
}

// Data that cannot be streamed again has no range to mark, so this goes straight to removing and
// reopening the file.
bool DvxRepairOnDemandErrorHandler::HandleNonStreamableFileError(ArchiveFileRecord* record, void* buffer,
                                                                 std::uint64_t offset, std::uint32_t count) {
    return RepairCacheFile(buffer, record, static_cast<std::int64_t>(offset), count);
}

// --- repairs --------------------------------------------------------------------------

bool MarkOffsetRemote(ArchiveFileRecord* record, std::uint64_t offset, std::uint32_t amount) {
    // The two failures differ: without an underlying core file the result is a silent false, while
    // a refused marking is logged and posted.
    ArchiveFileRecord* underlying = UnderlyingOf(record);
    if (underlying == nullptr || underlying->fileHandle == nullptr)
        return false;
    // Adds both offsets: with a start offset of 512, a handler base of 4096 and an offset of 100,
    // the marked range starts at 4708. The log lines keep the caller's offset of 100.
    const std::uint64_t position = FilePosition(underlying, record->ioHandler->base() + offset);
    const LogName name(record);
    const auto at = static_cast<long long>(offset);
    const auto length = static_cast<int>(amount);
    if (MarkStorageRangeRemote(underlying->fileHandle, position, amount)) {
        RepairLog("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", name.text, at,
                  length);
        return true;
    }
    RepairLog("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", name.text, at, length);
    PostRepairError("%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                    "MarkOffsetRemote", name.text, at, length);
    return false;
}

// Marks the section in the backing file, then reads it into the caller's buffer through the
// record's IO handler. True means that the full length was read, not that the content was checked.
bool RepairFile(ArchiveFileRecord* record, void* buffer, std::uint64_t offset, std::uint32_t length) {
    const LogName name(record);
    const auto at = static_cast<long long>(offset);
    const auto amount = static_cast<int>(length);
    RepairLog("Detected DVX sector table error: file = %s, offset = %lld, length = %d\n", name.text, at,
              amount);
    DvxArchive* archive = record != nullptr ? record->archive : nullptr;
    ArchiveFileRecord* backing = GetArchiveFileRecord(archive);
    // Archives with MD5 blocks are turned away here, since their repair goes block by block
    // through RepairMD5Block. The header is read only once a backing record has been found.
    if (backing == nullptr || archive->header.md5ChunkSize != 0)
        return false;
    if (!IsStorageRepairable(backing->fileHandle)) {
        RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", name.text);
        return false;
    }
    RepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n", name.text, at, amount);
    NotifyRepairCorrupted("Section_corrupted", offset, length);
    const std::uint64_t data = record->entry.position;
    // The entry's position is where the file's data starts in the archive, so the section's own
    // offset is added before the change to a file position.
    bool marked = MarkStorageRangeRemote(backing->fileHandle, FilePosition(backing, data + offset), length);
    // The MD5 area behind the data: empty here, as this repair runs only without MD5 blocks.
    const std::uint32_t md5Block = archive->header.md5ChunkSize;
    const std::uint64_t md5Length =
        md5Block != 0 ? 16 * ((DataSizeOf(record->entry) + md5Block - 1) / md5Block) : 0;
    if (marked && md5Length != 0)
        marked = MarkStorageRangeRemote(backing->fileHandle,
                                        FilePosition(backing, data + DataSizeOf(record->entry)), md5Length);
    if (!marked) {
        RepairLog("Failed to make remote the section: file = %s, offset = %lld, length = %d\n", name.text, at,
                  amount);
        PostRepairError("%s - Failed to make remote the section: file = %s, offset = %lld, length = %d",
                        "RepairFile", name.text, at, amount);
        // When the storage refuses the range, removing and reopening the file is the remaining way
        // to fill the buffer, and its result becomes the result of this call.
        return RepairCacheFile(buffer, record, static_cast<std::int64_t>(offset), length);
    }
    RepairLog("Successfully made remote the section: file = %s, offset = %lld, length = %d\n", name.text, at,
              amount);
    const Tag tag("S-A-%s;F-%s;", record);
    // Tries the read up to three times and stops at the first full one. Each failed try logs and
    // posts an error, but the failure event is raised once, after the last.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ArchiveFileRecord* underlying = UnderlyingOf(record);
        if (underlying != nullptr) {
            System_Dunvex::IOParams read = MakeIORequest(System_Dunvex::IOOp::kRead, underlying);
            read.buffer = buffer;
            // The start offset is left out here, unlike in the marking above, because the layers
            // below add it; adding it here would count it twice.
            read.offset = static_cast<std::int64_t>(record->ioHandler->base() + offset);
            read.count = length;
            // The count is compared after the call, so a read that succeeds but returns fewer
            // bytes than asked is treated as a failed try.
            if (RunIO(underlying, &read) && read.count == length) {
                RepairLog("Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n",
                          name.text, at, amount);
                NotifyRepaired(tag.text, offset, length);
                return true;
            }
        }
        PostRepairError("%s - Failed to re-read the bad section: file = %s, offset = %lld, length = %d",
                        "RepairFile", name.text, at, amount);
        RepairLog("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n", name.text, at,
                  amount);
    }
    NotifyRepairFailed(tag.text, offset, length, "read_error");
    return false;
}

// Works in a fixed order: mark the data block, read it, mark its 16-byte table entry, read that. A
// failure at any step returns false and leaves the earlier steps done, so block may already hold
// new bytes while tableEntry is still old. The new data is not compared with the new entry here.
bool RepairMD5Block(ArchiveFileRecord* record, std::uint8_t* block, std::uint64_t dataSize,
                    std::uint32_t index, std::uint32_t blockSize, std::uint32_t length,
                    std::uint8_t* tableEntry) {
    const LogName name(record);
    const auto number = static_cast<int>(index);
    const auto amount = static_cast<int>(length);
    RepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", name.text, number, amount);
    NotifyRepairCorrupted("MD5block_corrupted", index, length);
    ArchiveFileRecord* underlying = UnderlyingOf(record);
    // A storage that cannot be repaired ends the call after the corruption event, with no failure
    // event or posted error.
    if (underlying == nullptr || !IsStorageRepairable(underlying->fileHandle))
        return false;
    const Tag tag("M-A-%s;F-%s;", record);
    // Widened to 64 bits before multiplying, so blocks beyond 4 GB are located correctly. Block 3
    // with a block size of 16384 starts at 49152. The length is passed separately and need not
    // equal blockSize.
    const std::uint64_t blockOffset = std::uint64_t{blockSize} * index;
    if (!MarkOffsetRemote(record, blockOffset, length)) {
        RepairLog("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n",
                  name.text, number, amount);
        NotifyRepairFailed(tag.text, index, length, "make_remote_error");
        PostRepairError("%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)",
                        "HandleMD5BlockError", name.text, number, amount);
        return false;
    }
    const auto at = static_cast<long long>(blockOffset);
    if (!RawReread(record, block, blockOffset, length)) {
        RepairLog("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", name.text, at, length);
        NotifyRepairFailed(tag.text, blockOffset, length, "read_data_error");
        PostRepairError("%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                        "HandleMD5BlockError", name.text, at, length);
        return false;
    }
    RepairLog("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", name.text, at, length);
    // Reports the data block alone. A complete repair raises a second event, "MD5block_repaired",
    // once the table entry has been read too.
    NotifyRepaired(tag.text, index, length);
    // The MD5 entries follow the data, 16 bytes for each block: with 100000 bytes of data, the
    // entry of block 3 is at 100048. Like blockOffset, this is relative to the IO handler's base.
    const std::uint64_t entryAt = dataSize + 16ull * index;
    if (!MarkOffsetRemote(record, entryAt, 16)) {
        RepairLog("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n",
                  name.text, number, amount);
        NotifyRepairFailed(tag.text, index, length, "make_remote_error");
        PostRepairError("%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)",
                        "HandleMD5BlockError", name.text, number, amount);
        return false;
    }
    const auto entryOffset = static_cast<long long>(entryAt);
    // Fills the caller's table entry in place, so that a later check of this block uses the
    // fetched digest and not the damaged one.
    if (!RawReread(record, tableEntry, entryAt, 16)) {
        RepairLog("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", name.text, entryOffset,
                  16u);
        NotifyRepairFailed(tag.text, entryAt, 16, "read_md5_error");
        PostRepairError("%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                        "HandleMD5BlockError", name.text, entryOffset, 16u);
        return false;
    }
    RepairLog("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", name.text, entryOffset,
              16u);
    NotifyRepaired("MD5block_repaired", index, length);
    return true;
}

bool RemoveArchivedFile(DvxArchive*, const char*) {
    return false;
}

// Needs the old copy removed before the name is opened again; otherwise the open could find the
// same damaged file. A null record gives an empty name and counts as not removed.
bool RepairCacheFile(void* buffer, ArchiveFileRecord* record, std::int64_t offset, std::uint32_t count) {
    const char* name = NameOf(record);
    const bool removed = record != nullptr && RemoveArchivedFile(record->archive, name);
    // WAV files are not read again, so the result is false whether or not the removal worked, and
    // the buffer stays untouched.
    if (EndsInWav(name)) {
        if (removed)
            RepairLog("Deleted and skipped reloading cached WAV file %s\n", name);
        else
            PostRepairError("%s -  Failed to delete %s", "RepairCacheFile", name);
        return false;
    }
    const Tag tag("A-%s;F-%s;", record);
    const auto value = static_cast<std::uint64_t>(offset);
    if (!removed) {
        RepairLog("Failed to delete %s\n", name);
        NotifyRepairFailed(tag.text, value, count, "delete_file_error");
        PostRepairError("%s -  Error in deleting %s", "RepairCacheFile", name);
        return false;
    }
    RepairLog("Successfully deleted %s\n", name);
    const std::uint8_t zero[24] = {};
    HSFILE again = nullptr;
    if (SFileOpenFileEx(0, name, zero, 0, &again, nullptr, -1) == kFileOpenFailed) {
        RepairLog("Failed to reopen %s\n", name);
        NotifyRepairFailed(tag.text, value, count, "open_file_error");
        return false;
    }
    // The new handle is moved to the damaged offset before the read, and a negative offset is
    // taken as 0.
    again->record->position = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
    std::uint32_t got = 0;
    const bool read = SFileReadFile(again, buffer, count, &got);
    if (read) {
        // The temporary handle is closed on both branches; only the bytes in the caller's buffer
        // outlive this call.
        SFileCloseFile(again);
        RepairLog("Successfully reloaded %s\n", name);
        NotifyRepaired(tag.text, value, count);
    } else {
        RepairLog("Failed to reload %s\n", name);
        NotifyRepairFailed(tag.text, value, count, "read_file_error");
        SFileCloseFile(again);
    }
    return read;
}

// Only marks the bytes and reads nothing, so true means that a later read will fetch them again.
// The whole stored file is marked, not a single section.
bool RepairFromStorage(HSFILE file) {
    ArchiveFileRecord* record = file != nullptr ? file->record : nullptr;
    if (record == nullptr)
        return false;
    ArchiveFileRecord* backing = GetArchiveFileRecord(record->archive);
    File::FileHandle* handle = record->fileHandle;
    ArchiveFileRecord* holder = record;
    // A record with its own core handle is marked there; otherwise the bytes lie inside the
    // archive's backing file. The holder remembers which case applies, for the position below.
    if (handle == nullptr && backing != nullptr) {
        handle = backing->fileHandle;
        holder = backing;
    }
    if (handle == nullptr)
        return false;
    DvxArchive* archive = ReferencedArchiveOf(record);
    std::uint64_t length = record->entry.storedSize;
    if (archive != nullptr && archive->header.md5ChunkSize != 0) {
        const std::uint32_t block = archive->header.md5ChunkSize;
        // Adds 16 bytes for each started block, since the MD5 entries lie directly behind the
        // data. With 10000 stored bytes and blocks of 4096 there are 3 blocks, so the length
        // becomes 10048.
        length += 16 * ((record->entry.storedSize + block - 1) / block);
    }
    const std::uint64_t position = record->entry.position;
    const bool marked =
        MarkStorageRangeRemote(handle, FilePosition(holder == record ? nullptr : holder, position), length);
    RepairLog("Repair of %s: %s, %lld, %lld\n", NameOf(record), marked ? "success" : "failed",
              static_cast<long long>(position), static_cast<long long>(record->entry.storedSize));
    if (archive != nullptr)
        ReleaseArchivePtr(archive);
    return marked;
}

// Returns false without a log line when the archive is neither open for writing nor flagged as a
// cache; either flag is enough to try the removal.
bool PurgeFromCache(HSFILE file) {
    ArchiveFileRecord* record = file != nullptr ? file->record : nullptr;
    if (record == nullptr)
        return false;
    DvxArchive* archive = ReferencedArchiveOf(record);
    if (archive == nullptr)
        return false;
    bool removed = false;
    if (archive->openFlags & (kOpenWrite | kCacheArchiveFlag)) {
        removed = RemoveArchivedFile(archive, NameOf(record));
        RepairLog("Cache Purge of %s: %s\n", NameOf(record), removed ? "success" : "failed");
    }
    ReleaseArchivePtr(archive);
    return removed;
}

// Tries the storage first, as that keeps the open record and its handle. Only when marking fails
// is the file purged and opened again, and without a successful purge there is no reopening.
bool ReopenRepairedFile(HSFILE file) {
    if (file == nullptr || file->record == nullptr || IsRepairDisabled())
        return false;
    ArchiveFileRecord* record = file->record;
    // Refused before anything is marked or purged, so a file with an incomplete patch chain is
    // left as it was.
    if (!record->patchChainComplete) {
        RepairLog("Repair of %s: failed due to incomplete patch chain.\n", NameOf(record));
        return false;
    }
    if (!RepairFromStorage(file)) {
        if (!PurgeFromCache(file))
            return false;
        // Starts from the archive the file was found through, or from its owner when none is
        // recorded; kLookupAfterHandle is passed along with that handle.
        ArchiveHandle through = record->foundIn;
        if (through == 0 && record->archive != nullptr)
            through = record->archive->handle;
        // The first 16 bytes take the entry's MD5 and the last 8 stay zero. The digest is copied
        // out before the swap below, which gives up the old record.
        std::uint8_t expected[24] = {};
        std::memcpy(expected, record->entry.md5, 16);
        HSFILE again = nullptr;
        if (SFileOpenFileEx(through, record->name, expected, kLookupAfterHandle, &again, nullptr, -1) ==
            kFileOpenFailed)
            return false;
        // The caller's handle takes the new record; the temporary one closes the old.
        std::swap(file->record, again->record);
        CloseHSFile(again);
        // The old record went away with the temporary handle, so the pointer must be read again
        // before the flag is set.
        record = file->record;
    }
    // Set on whichever record the caller's handle now holds, the marked one or the reopened one.
    record->repaired = 1;
    return true;
}

}  // namespace Corvanth::Dunvex
