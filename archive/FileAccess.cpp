/*
 * Answers questions about an open file or archive and passes file operations down to the layers.
 * File calls resolve the handle with RecordOf; those that do IO build one request and run it on
 * the record's stack. Archive calls go through WithArchive, which holds a reference while a small
 * lambda reads or sets a field. The file position lives in the record, so a seek changes that
 * field alone and a write passes its offset explicitly.
 */
#include "archive/FileAccess.h"

#include <algorithm>
#include <cstring>

#include "archive/ArchiveGlobals.h"
#include "archive/FileLookup.h"
#include "archive/FileOpen.h"
#include "archive/HashTable.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {
namespace {

// Treats a null handle and a handle whose record is gone alike, so callers test one pointer for
// both.
ArchiveFileRecord* RecordOf(HSFILE file) {
    return file != nullptr ? file->record : nullptr;
}

// False without a record, before any request is built. The offset field has a second use: for
// kSetSize it carries the new size. Flush and discard pass null and zeros.
bool RunOn(HSFILE file, System_Dunvex::IOOp op, void* buffer, std::int64_t offset, std::uint32_t count) {
    ArchiveFileRecord* record = RecordOf(file);
    if (record == nullptr)
        return false;
    System_Dunvex::IOParams params = MakeIORequest(op, record);
    params.buffer = buffer;
    params.offset = offset;
    params.count = count;
    return RunIO(record, &params);
}

// Runs `read` on the archive of `handle` under a reference; `fallback` when invalid.
template <typename T, typename Read>
T WithArchive(ArchiveHandle handle, T fallback, Read read) {
    // For an invalid handle the lambda never runs, so out values that a caller preset stay as they
    // are.
    DvxArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr)
        return fallback;
    // The archive mutex is not taken here; a lambda that needs it locks it itself. Such a lock
    // ends with the lambda, before the reference is dropped, so the mutex is not touched after the
    // archive may have gone.
    T value = read(archive);
    ReleaseArchivePtr(archive);
    return value;
}

constexpr std::uint32_t kCopyNotFast = 0x100000;

}  // namespace

// Never null, so the result can go straight to string functions. It points at the record's own
// name, not at a copy, and must not be used after the record is gone.
const char* SFileGetFileName(HSFILE file) {
    ArchiveFileRecord* record = RecordOf(file);
    return record != nullptr && record->name != nullptr ? record->name : "";
}

// A handle without a record copies an empty string and still counts as success.
bool SFileCopyFileName(HSFILE file, char* buffer, int size) {
    Util::StrCopy(buffer, SFileGetFileName(file), size);
    return true;
}

std::int64_t SFileGetFileSize(HSFILE file) {
    return GetHSFileSize(file);
}

bool SFileGetFileMD5(HSFILE file, std::uint8_t md5[16]) {
    ArchiveFileRecord* record = RecordOf(file);
    if (record == nullptr) {
        std::memset(md5, 0, 16);
        return false;
    }
    std::memcpy(md5, record->entry.md5, 16);
    // One nonzero byte is enough. An entry with 16 zero bytes has them copied out as well, so the
    // caller gets the same zeros and false as for a missing record.
    return std::any_of(md5, md5 + 16, [](std::uint8_t b) { return b != 0; });
}

std::uint32_t SFileGetFileFlags(HSFILE file) {
    ArchiveFileRecord* record = RecordOf(file);
    return record != nullptr ? record->entry.flags : 0;
}

bool SFileWriteFile(HSFILE file, const void* buffer, std::uint32_t length) {
    ArchiveFileRecord* record = RecordOf(file);
    if (record == nullptr)
        return false;
    // The request has one non-const buffer pointer for all operations, hence the cast. At position
    // 100 a successful write of 50 bytes leaves 150; a failed one returns before the addition and
    // leaves 100.
    if (!RunOn(file, System_Dunvex::IOOp::kWrite, const_cast<void*>(buffer),
               static_cast<std::int64_t>(record->position), length))
        return false;
    record->position += length;
    return true;
}

bool SFileWriteFileAt(HSFILE file, const void* buffer, std::uint64_t offset, std::uint32_t length) {
    return RunOn(file, System_Dunvex::IOOp::kWrite, const_cast<void*>(buffer),
                 static_cast<std::int64_t>(offset), length);
}

// -1 stands for a missing record because 0 is a valid position.
std::int64_t SFileGetFilePointer(HSFILE file) {
    ArchiveFileRecord* record = RecordOf(file);
    return record != nullptr ? static_cast<std::int64_t>(record->position) : -1;
}

void SFileSetFilePointer(HSFILE file, std::uint64_t position) {
    if (ArchiveFileRecord* record = RecordOf(file))
        record->position = position;
}

std::int64_t SFileSeekFile(HSFILE file, std::int64_t offset, int origin) {
    std::int64_t base = 0;
    if (origin == 1)
        base = SFileGetFilePointer(file);
    else if (origin == 2)
        base = GetHSFileSize(file);
    // At position 100 with origin 1, an offset of -30 gives 70 and one of -130 gives 0. The result
    // is not capped at the file size, and an origin other than 1 or 2 counts from the start.
    const std::int64_t position = std::max<std::int64_t>(base + offset, 0);
    SFileSetFilePointer(file, static_cast<std::uint64_t>(position));
    return position;
}

bool SFileSetFileSize(HSFILE file, std::uint64_t size) {
    // Nothing to resize counts as success. The test is needed because RunOn would answer false for
    // a missing record; SFileFlushFile does the same.
    if (RecordOf(file) == nullptr)
        return true;
    return RunOn(file, System_Dunvex::IOOp::kSetSize, nullptr, static_cast<std::int64_t>(size), 0);
}

bool SFileFlushFile(HSFILE file) {
    if (RecordOf(file) == nullptr)
        return true;
    return RunOn(file, System_Dunvex::IOOp::kFlush, nullptr, 0, 0);
}

// Unlike a flush, this gives false for a missing record, as RunOn's answer is passed on.
bool SFileDiscardFile(HSFILE file) {
    return RunOn(file, System_Dunvex::IOOp::kDiscard, nullptr, 0, 0);
}

bool SFileDiscardAndCloseFile(HSFILE file) {
    // The discard needs the handle's record, so it comes before the close. Its answer is ignored:
    // the handle is closed either way.
    SFileDiscardFile(file);
    SFileCloseFile(file);
    return true;
}

ArchiveHandle SFileGetFileArchive(HSFILE file) {
    ArchiveFileRecord* record = RecordOf(file);
    return record != nullptr && record->archive != nullptr ? record->archive->handle : 0;
}

std::int32_t ReleaseHandleRecord(HSFILE file) {
    ArchiveFileRecord* record = RecordOf(file);
    if (record == nullptr)
        return 0;
    const std::int32_t left = ReleaseArchiveFileRecord(record);
    // While other references remain the handle keeps its record: with two references the first
    // call gives 1 and leaves the pointer, the second gives 0 and clears it. From then on RecordOf
    // sees a handle without a record.
    if (left == 0)
        file->record = nullptr;
    return left;
}

bool CanCopyFileFast(HSFILE source, ArchiveHandle target, std::uint32_t openFlags, std::uint64_t range) {
    ArchiveFileRecord* record = RecordOf(source);
    // The source is tested first because these checks need no reference on the target. Any nonzero
    // range rules the copy out, since only whole files are copied as stored.
    if ((openFlags & kCopyNotFast) || range != 0 || record == nullptr ||
        (record->entry.flags & kBlockEncipheredMask) || record->archive == nullptr)
        return false;
    DvxArchive* from = record->archive;
    return WithArchive(target, false, [from](DvxArchive* to) {
        // Stored sectors are cut to the archive's sector size, so with 4096 on one side and 8192
        // on the other the copied bytes would not line up.
        return from->file != nullptr && to->file != nullptr && from->sectorSize == to->sectorSize;
    });
}

int GetFileBlockEntryResult(ArchiveHandle handle, const char* name, std::uint32_t openFlags,
                            FileBlockEntry* entry) {
    if (entry != nullptr)
        *entry = FileBlockEntry{};
    // These bytes are passed as the expected MD5. The lookup reads the first 16 and takes all
    // zeros as no digest to compare; the -1 at the end of the call turns the size test off in the
    // same way.
    const std::uint8_t zeroLocale[24] = {};
    DvxArchive* archive = nullptr;
    std::int32_t block = -1;
    char path[kLookupPathSize];
    const int kind =
        GetFileBlockEntry(handle, name, zeroLocale, openFlags, nullptr, &archive, &block, path, -1);
    if (archive != nullptr) {
        if (kind == kLookupInArchive && entry != nullptr && block >= 0) {
            // The lookup has dropped its table lock by now, so the index is checked against the
            // count again under the mutex before the entry is read. If it no longer fits, `*entry`
            // stays cleared.
            Lock::ScopedLock lock(archive->mutex);
            if (static_cast<std::uint32_t>(block) < BlockEntryCount(archive))
                *entry = GetBlockEntry(archive, static_cast<std::uint32_t>(block));
        }
        // The lookup hands its archive out with a reference, which is dropped here whether or not
        // the entry was read.
        ReleaseArchivePtr(archive);
    }
    return kind == kLookupDeleted ? kLookupNotFound : kind;
}

std::uint32_t SFileGetSectorSize(ArchiveHandle handle) {
    // The type of the fallback decides T and so what WithArchive returns; a bare 4096 would turn
    // the unsigned size into an int on the way.
    return WithArchive(handle, std::uint32_t{4096}, [](DvxArchive* a) { return a->sectorSize; });
}

std::uint32_t SFileGetRawChunkSize(ArchiveHandle handle) {
    return WithArchive(handle, std::uint32_t{0}, [](DvxArchive* a) {
        // Only a header as long as the struct has its chunk size used; for another length the
        // field is not consulted.
        return a->header.headerSize == sizeof(DvxHeader) ? a->header.md5ChunkSize : 0u;
    });
}

std::uint32_t SFileGetHeaderSize(ArchiveHandle handle) {
    return WithArchive(handle, std::uint32_t{0}, [](DvxArchive* a) { return a->header.headerSize; });
}

bool SFileGetArchiveName(ArchiveHandle handle, char* buffer, int size) {
    return WithArchive(handle, false, [&](DvxArchive* a) {
        Util::StrCopy(buffer, a->name, size);
        return true;
    });
}

bool SFileGetArchiveFullName(ArchiveHandle handle, char* buffer, int size) {
    return WithArchive(handle, false, [&](DvxArchive* a) {
        // A view named "data" with the prefix "sub/" gives "data#sub/". A prefix without a parent
        // belongs to a directory archive and is given alone.
        if (a->prefix.empty())
            Util::StrCopy(buffer, a->name, size);
        else if (a->parent != 0)
            Util::StrPrintf(buffer, size, "%s#%s", a->name, a->prefix.c_str());
        else
            Util::StrCopy(buffer, a->prefix.c_str(), size);
        return true;
    });
}

bool SFileGetArchivePriority(ArchiveHandle handle, std::uint32_t* priority) {
    // Cleared before the handle is resolved, so an invalid handle leaves 0. The pointer may be
    // null; the call then only tells whether the handle is valid.
    if (priority != nullptr)
        *priority = 0;
    return WithArchive(handle, false, [&](DvxArchive* a) {
        if (priority != nullptr)
            *priority = a->priority;
        return true;
    });
}

bool SFileIsArchiveView(ArchiveHandle handle, bool* isView) {
    if (isView != nullptr)
        *isView = false;
    return WithArchive(handle, false, [&](DvxArchive* a) {
        if (isView != nullptr)
            *isView = a->parent != 0;
        return true;
    });
}

bool SFileIsArchiveFile(ArchiveHandle handle, bool* isFile) {
    // An invalid handle and a directory archive both give false here, and the return value does
    // not tell them apart.
    const bool backed = WithArchive(handle, false, [](DvxArchive* a) { return a->file != nullptr; });
    if (isFile != nullptr)
        *isFile = backed;
    return true;
}

bool SFileGetArchiveOffset(ArchiveHandle handle, std::uint64_t* offset) {
    // The out is not preset, so `*offset` means something only when the answer is true.
    return WithArchive(handle, false, [&](DvxArchive* a) {
        if (offset != nullptr)
            *offset = a->archiveOffset;
        return true;
    });
}

std::uint32_t SFileGetCreateChunkSize(ArchiveHandle handle) {
    return WithArchive(handle, std::uint32_t{0}, [](DvxArchive* a) { return a->create.md5ChunkSize; });
}

std::uint16_t SFileGetLocale(ArchiveHandle handle) {
    return WithArchive(handle, std::uint16_t{0}, [](DvxArchive* a) {
        // Locked inside the lambda because the reference must come first: it keeps the archive,
        // and the mutex in it, alive while the lock is held.
        Lock::ScopedLock lock(a->mutex);
        return a->locale;
    });
}

void SFileSetLocale(ArchiveHandle handle, std::uint16_t locale) {
    WithArchive(handle, false, [&](DvxArchive* a) {
        Lock::ScopedLock lock(a->mutex);
        a->locale = locale;
        return true;
    });
}

void SFileSetPlatform(ArchiveHandle handle, std::uint8_t platform) {
    WithArchive(handle, false, [&](DvxArchive* a) {
        Lock::ScopedLock lock(a->mutex);
        a->platform = platform;
        return true;
    });
}

std::uint32_t SFileGetSearchFlags(ArchiveHandle handle) {
    return WithArchive(handle, std::uint32_t{0}, [](DvxArchive* a) { return a->searchFlags; });
}

void SFileSetSearchFlags(ArchiveHandle handle, std::uint32_t flags) {
    WithArchive(handle, false, [&](DvxArchive* a) {
        a->searchFlags = flags;
        return true;
    });
}

bool SFileEnableArchiveSearch(ArchiveHandle handle, bool enable) {
    return WithArchive(handle, false, [&](DvxArchive* a) {
        // The counter is atomic, so no lock is needed. Two disables and one enable leave 1 and the
        // archive still skipped; each disable needs its own enable.
        a->searchDisableCount.fetch_add(enable ? -1 : 1);
        return true;
    });
}

bool SFileGetChecksumFlags(ArchiveHandle handle, std::uint32_t* flags) {
    if (flags != nullptr)
        *flags = 0;
    return WithArchive(handle, false, [&](DvxArchive* a) {
        Lock::ScopedLock lock(a->mutex);
        if (flags != nullptr)
            *flags = a->checksumFlags;
        return true;
    });
}

bool SFileSetChecksumFlags(ArchiveHandle handle, std::uint32_t flags) {
    return WithArchive(handle, false, [&](DvxArchive* a) {
        Lock::ScopedLock lock(a->mutex);
        a->checksumFlags = flags;
        return true;
    });
}

void SFileSetCompressionTypes(ArchiveHandle handle, std::uint32_t count, const std::uint16_t* types) {
    WithArchive(handle, false, [&](DvxArchive* a) {
        Lock::ScopedLock lock(a->mutex);
        // Null clears the list whatever `count` says. Otherwise `count` values are copied, and the
        // caller's array is not needed after the call.
        if (types == nullptr)
            a->compressionTypes.clear();
        else
            a->compressionTypes.assign(types, types + count);
        return true;
    });
}

bool SFileFlushArchive(ArchiveHandle handle) {
    return WithArchive(handle, false, [](DvxArchive* a) {
        if (a->file == nullptr)
            return true;
        ArchiveFileRecord* record = GetArchiveFileRecord(a);
        // A directory archive has returned true by now, as it has no file to flush. An archive
        // with a file but without a record or stack is a failure.
        if (record == nullptr || record->stack == nullptr)
            return false;
        System_Dunvex::IOParams flush = MakeIORequest(System_Dunvex::IOOp::kFlush, record);
        return RunIO(record, &flush);
    });
}

void SFileReopenArchive(ArchiveHandle handle) {
    WithArchive(handle, false, [](DvxArchive* a) {
        // Held across the reopen, so that lookups, which read the tables under this mutex, wait
        // until it is done.
        Lock::ScopedLock lock(a->mutex);
        ArchiveFileRecord* record = GetArchiveFileRecord(a);
        if (record != nullptr)
            SFileReopenFile(record);
        return true;
    });
}

void SFileCloseArchiveDiscard(ArchiveHandle handle) {
    WithArchive(handle, false, [](DvxArchive* a) {
        // The hook has to go before SFileCloseArchive runs. The lambda's reference is dropped
        // before that call too, and an invalid handle skips the lambda but is still passed on to
        // it.
        a->closeHook = nullptr;
        if (ArchiveFileRecord* record = GetArchiveFileRecord(a)) {
            System_Dunvex::IOParams discard = MakeIORequest(System_Dunvex::IOOp::kDiscard, record);
            RunIO(record, &discard);
        }
        return true;
    });
    SFileCloseArchive(handle);
}

bool SFileDuplicateArchiveFile(ArchiveHandle handle, HSFILE* out) {
    if (out != nullptr)
        *out = nullptr;
    return WithArchive(handle, false, [&](DvxArchive* a) {
        // A null `out` fails here, before a new handle is made that nobody could close.
        if (a->file == nullptr || out == nullptr)
            return false;
        *out = CopyFileRecordRef(static_cast<HSFILE>(a->file));
        return *out != nullptr;
    });
}

File::FileHandle* SFileGetFileHandle(HSFILE file) {
    ArchiveFileRecord* record = RecordOf(file);
    if (record == nullptr)
        return nullptr;
    // The record's own file handle wins. Only an archived file without one falls back to the
    // archive's; a loose record without one gives null.
    if (record->fileHandle != nullptr || record->archive == nullptr)
        return record->fileHandle;
    return GetArchiveFileHandle(record->archive);
}

void SFileReopenFile(ArchiveFileRecord* record) {
    if (record == nullptr || record->stack == nullptr)
        return;
    System_Dunvex::IOParams reopen = MakeIORequest(System_Dunvex::IOOp::kReopen, record);
    reopen.name = record->name;
    RunIO(record, &reopen);
}

}  // namespace Corvanth::Dunvex
