/*
 * Turns a name into an open handle, reads through it, and loads whole files on top of those two
 * steps. The opening functions end in SFileOpenFileEx, which asks the lookup where the name lives,
 * then either builds a layer stack for an archive entry or opens the loose path. SFileReadFile
 * reads at the record's position and, when a read fails, goes through the reopen and sleep hooks
 * before giving up. The load functions share LoadWhole and differ only in where the buffer comes
 * from.
 */
#include "archive/FileOpen.h"

#include <cstdlib>
#include <cstring>

#include "archive/ArchiveGlobals.h"
#include "archive/ArchiveOpen.h"
#include "archive/FileLookup.h"
#include "archive/HashTable.h"
#include "archive/Md5Block.h"
#include "archive/RepairHandlers.h"
#include "core/debug/ThreadErrorState.h"
#include "core/thread/Thread.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {
namespace {

// Bits 8 to 20 of the entry flags. An entry with none of them set must have equal stored and file
// sizes to be opened.
constexpr std::uint32_t kStorageBits = 0x001FFF00;

// Per thread, so one thread's marked retry does not show up in reads running on another.
thread_local bool t_readRetryMarker = false;

void SleepMilliseconds(std::uint32_t ms) {
    Thread::Sleep(ms);
}

ReadRetryHooks g_retryHooks{ReopenRepairedFile, SleepMilliseconds};

void PostText(std::uint32_t code, const char* format, const char* a, const char* b = "") {
    char message[1200];
    Util::StrPrintf(message, sizeof message, format, a, b);
    Debug::PostError(static_cast<std::int32_t>(code), message, kPostSeverity);
}

// Zeroes the count first, so a read that fails without reporting one leaves the file position
// where it was.
bool ReadOnce(ArchiveFileRecord* record, void* buffer, std::uint64_t position, std::uint32_t count,
              std::uint32_t* got) {
    *got = 0;
    return ReadFileRecordAt(record, buffer, position, count, got);
}

// Opens, reads size bytes into the buffer `allocate` gives, closes; false when any step fails.
template <typename Allocate>
bool LoadWhole(ArchiveHandle handle, const char* name, std::uint32_t* size, std::uint32_t extra,
               std::uint32_t flags, Allocate allocate, void** loaded) {
    const std::uint8_t zeroLocale[24] = {};
    HSFILE file = nullptr;
    if (SFileOpenFileEx(handle, name, zeroLocale, flags, &file, nullptr, -1) == kFileOpenFailed)
        return false;
    const auto length = static_cast<std::uint32_t>(static_cast<std::uint64_t>(GetHSFileSize(file)));
    void* buffer = allocate(length, extra);
    bool ok = buffer != nullptr;
    if (ok) {
        std::uint32_t got = 0;
        // An empty file skips the read, because reading at the end would set the end-of-file error
        // on a load that succeeds.
        ok = length == 0 || (SFileReadFile(file, buffer, length, &got) && got == length);
    }
    if (ok) {
        // With a length of 10 and an extra of 1, byte 10 becomes zero, which terminates loaded
        // text.
        std::memset(static_cast<std::uint8_t*>(buffer) + length, 0, extra);
        if (size != nullptr)
            *size = length;
        *loaded = buffer;
    }
    SFileCloseFile(file);
    return ok;
}

}  // namespace

bool GetReadRetryMarker() {
    return t_readRetryMarker;
}

void SetReadRetryMarker(bool marker) {
    t_readRetryMarker = marker;
}

ReadRetryHooks& GetReadRetryHooks() {
    return g_retryHooks;
}

std::uint32_t GetDefaultLooseFileFlags() {
    ArchiveGlobals* globals = GetArchiveGlobals();
    Lock::ScopedLock lock(&globals->settingsMutex);
    // The mask keeps just the two loose-file lookup bits, 0x1 and 0x2.
    return globals->settings.defaultOpenFlags & 3;
}

// The record gets its stack, archive and handle before the open request runs down the layers.
// Until that request succeeds a failure frees the record directly; afterwards it has to go through
// CloseHSFile.
HSFILE OpenRecordOnStack(const char* name, ArchiveHandle foundHandle, DvxArchive* archive,
                         const FileBlockEntry& entry, std::int32_t blockIndex, std::uint32_t flags,
                         std::uint32_t mask) {
    ArchiveFileRecord* record = AllocateArchiveFileRecord(name, archive, &entry, flags);
    if (record == nullptr)
        return nullptr;
    InitArchiveFileRecord(record);
    record->stack = System_Dunvex::IOStackManager::GetStack(mask);
    record->archive = archive;
    record->foundIn = foundHandle;
    if (record->stack == nullptr) {
        FreeArchiveFileRecord(record);
        return nullptr;
    }
    System_Dunvex::IOParams open = MakeIORequest(System_Dunvex::IOOp::kOpen, record);
    open.name = name;
    open.openFlags = flags;
    open.blockEntry = &entry;
    open.blockIndex = blockIndex;
    if (!RunIO(record, &open)) {
        FreeArchiveFileRecord(record);
        return nullptr;
    }
    HSFILE file = NewHSFile(record);
    const std::uint32_t md5Block = archive->header.md5ChunkSize;
    // Chunk checksums are attached when the archive header gives a chunk size, but not for patch
    // entries.
    if (!(entry.flags & kBlockPatchMask) && md5Block > 0 &&
        !AttachMD5Record(record, md5Block, flags, nullptr)) {
        // Closed rather than freed: the open holds references the close gives back.
        CloseHSFile(file);
        return nullptr;
    }
    return file;
}

// Starts from the archive layer and adds others by need: the mutex layer on request, checksums for
// a marked entry while a signature hook is installed and not waived by the flags, and metadata for
// patch entries.
HSFILE OpenArchivedFile(const char* name, ArchiveHandle foundHandle, DvxArchive* archive,
                        const FileBlockEntry& entry, std::int32_t blockIndex, std::uint32_t flags) {
    std::uint32_t mask = System_Dunvex::kLayerArchive;
    if (flags & kFileOpenWithMutex)
        mask |= System_Dunvex::kLayerMutex;
    if (entry.signatureMark != 0 && SFileGetSignatureCheckHook() != nullptr &&
        !(flags & kFileOpenNoSignatureCheck))
        mask |= System_Dunvex::kLayerChecksum;
    // The modification itself begins with the writing side; the checksums it needs are kept from here.
    if ((flags & kFileOpenModify) && (archive->checksumFlags & 5))
        mask |= System_Dunvex::kLayerChecksum;
    if (entry.flags & kBlockPatchMask)
        mask |= System_Dunvex::kLayerMetadata;
    return OpenRecordOnStack(name, foundHandle, archive, entry, blockIndex, flags, mask);
}

// `pending` holds the error to report if the step under way fails, so each failure can fall
// through to the common tail. The result distinguishes archive from loose, and a hit in a
// directory archive counts as loose.
int SFileOpenFileEx(ArchiveHandle handle, const char* name, const std::uint8_t* localeRecord,
                    std::uint32_t flags, HSFILE* out, int*, std::int64_t expectedSize) {
    if (out != nullptr)
        *out = nullptr;
    ArchiveHandle where = 0;
    DvxArchive* archive = nullptr;
    std::int32_t block = -1;
    char path[kLookupPathSize] = {};
    const int kind =
        GetFileBlockEntry(handle, name, localeRecord, flags, &where, &archive, &block, path, expectedSize);
    std::uint32_t pending = kErrorFileIO;
    HSFILE file = nullptr;
    int result = kFileOpenFailed;
    if (kind == kLookupInArchive && archive != nullptr && block >= 0) {
        FileBlockEntry entry;
        {
            // The entry is copied under the archive's mutex, and the open then works on that copy
            // without holding the lock.
            Lock::ScopedLock lock(archive->mutex);
            entry = GetBlockEntry(archive, static_cast<std::uint32_t>(block));
        }
        pending = kErrorRepairVerify;
        // An entry without storage bits that claims 100 stored bytes for a 400-byte file is turned
        // down here with kErrorRepairVerify, before any stack is built.
        if ((entry.flags & kBlockExists) &&
            ((entry.flags & kStorageBits) || entry.storedSize == entry.fileSize)) {
            pending = kErrorFileIO;
            file = OpenArchivedFile(name, where, archive, entry, block, flags);
            result = kFileOpenedFromArchive;
        }
    } else if (kind == kLookupInDirectoryArchive || kind == kLookupLooseFile) {
        // Only the write and mutex flags carry over to a loose file; the lookup bits have done
        // their work by now.
        file = OpenArchiveFile(path, flags & (kFileOpenWrite | kFileOpenWithMutex), name);
        result = kFileOpenedLoose;
    } else {
        pending = kErrorFileNotFound;
    }
    bool closedBadly = false;
    // Gives back the reference the lookup took. If the release reports failure, the open fails as
    // well and the new file is closed below.
    if (archive != nullptr)
        closedBadly = !ReleaseArchivePtr(archive);
    if (file != nullptr && !closedBadly) {
        // With a null `out` the call acts as a test that the file opens: the handle is closed at
        // once and the result still returned.
        if (out != nullptr)
            *out = file;
        else
            CloseHSFile(file);
        return result;
    }
    SFileSetLastError(pending);
    if (name != nullptr && name[0] != '\0')
        PostText(pending, "SFileOpenFileEx - %s", name);
    if (file != nullptr)
        CloseHSFile(file);
    return kFileOpenFailed;
}

bool SFileOpenFile(ArchiveHandle handle, const char* name, std::uint32_t flags, HSFILE* out) {
    return SFileOpenFileEx(handle, name, nullptr, flags, out, nullptr, -1) != kFileOpenFailed;
}

bool SFileOpenFileAnywhere(const char* name, HSFILE* out) {
    return SFileOpenFileEx(0, name, nullptr, GetDefaultLooseFileFlags(), out, nullptr, -1) != kFileOpenFailed;
}

// The digest fills the first 16 of the 24 bytes, the part used as the expected MD5; the other 8
// stay zero.
bool SFileOpenFileWithMD5(const char* name, const std::uint8_t md5[16], HSFILE* out) {
    std::uint8_t locale[24] = {};
    if (md5 != nullptr)
        std::memcpy(locale, md5, 16);
    return SFileOpenFileEx(0, name, locale, GetDefaultLooseFileFlags(), out, nullptr, -1) != kFileOpenFailed;
}

// Looks the record's name up again instead of duplicating the handle, so the second file has its
// own record and position.
bool SFileOpenFileAgain(HSFILE file, HSFILE* out) {
    ArchiveFileRecord* record = file != nullptr ? file->record : nullptr;
    if (record == nullptr)
        return SFileOpenFileEx(0, "", nullptr, 9, out, nullptr, -1) != kFileOpenFailed;
    ArchiveHandle through = record->foundIn;
    if (through == 0 && record->archive != nullptr)
        through = record->archive->handle;
    // A file from an archive is found again even if that archive is now disabled for searching.
    // Without an archive the flags are 9, which is 0x1 plus 0x8: the name as a path, on disk only.
    const std::uint32_t flags = through != 0 ? std::uint32_t{kLookupIgnoreCounts} : 9u;
    return SFileOpenFileEx(through, record->name, nullptr, flags, out, nullptr, -1) != kFileOpenFailed;
}

// Reports success for a null handle too, and does not pass on the outcome of the close.
bool SFileCloseFile(HSFILE file) {
    if (file != nullptr)
        CloseHSFile(file);
    return true;
}

bool SFileReadFile(HSFILE file, void* buffer, std::uint32_t count, std::uint32_t* bytesRead) {
    ArchiveFileRecord* record = file != nullptr ? file->record : nullptr;
    const std::int64_t position = record != nullptr ? static_cast<std::int64_t>(record->position) : -1;
    const std::int64_t size = GetHSFileSize(file);
    // At or past the end, the call succeeds with a count of 0 if the caller can receive it.
    // Without `bytesRead` it returns false, since the caller could not tell that nothing was read.
    if (position >= size) {
        SFileSetLastError(kErrorEndOfFile);
        if (bytesRead == nullptr)
            return false;
        *bytesRead = 0;
        return true;
    }
    const auto at = static_cast<std::uint64_t>(position);
    std::uint32_t got = 0;
    bool ok = ReadOnce(record, buffer, at, count, &got);
    if (!ok) {
        // Copied once, so the whole retry sequence uses the same pair of hooks.
        const ReadRetryHooks hooks = g_retryHooks;
        if (hooks.reopen(file)) {
            // A repaired file may still be settling in its storage: wait longer each time.
            static constexpr std::uint32_t kWaits[] = {100, 200, 500, 1000, 1000};
            record = file->record;
            ok = ReadOnce(record, buffer, at, count, &got);
            // After the immediate reread come waits of 100, 200, 500, 1000 and 1000 ms, at most
            // 2800 ms in all. The file is reopened after each wait but the last, and `record` is
            // fetched again because a reopen may replace it.
            for (std::size_t i = 0; !ok && i < std::size(kWaits); ++i) {
                hooks.sleep(kWaits[i]);
                if (i + 1 < std::size(kWaits) && !hooks.reopen(file))
                    break;
                record = file->record;
                ok = ReadOnce(record, buffer, at, count, &got);
            }
        } else if (!SFileGetSettings()->readRetryDisabled) {
            // No repair took place, so the same read is tried once more with the marker raised for
            // code further down to see. It is lowered straight afterwards so that later reads on
            // this thread are unmarked.
            SetReadRetryMarker(true);
            ok = ReadOnce(record, buffer, at, count, &got);
            SetReadRetryMarker(false);
        }
    }
    // The layers may move the position themselves; the read decides where it ends.
    record->position = at + got;
    if (bytesRead != nullptr)
        *bytesRead = got;
    // A short count sets the error even when the read succeeded: asking for 1000 bytes and getting
    // 200 returns true with end-of-file as the last error.
    if (got != count)
        SFileSetLastError(kErrorEndOfFile);
    if (ok)
        return true;
    if (record->archive != nullptr) {
        PostText(0, "SFileReadFile - %s - %s", record->name, record->archive->name);
    } else {
        char name[1024];
        Util::StrCopy(name, record->name != nullptr ? record->name : "", sizeof name);
        PostText(0, "SFileReadFile - %s", name);
    }
    return false;
}

bool SFileLoadFile(ArchiveHandle handle, const char* name, void** buffer, std::uint32_t* size,
                   std::uint32_t extra, std::uint32_t flags) {
    // The largest 32-bit limit refuses no length.
    return LoadSpecialFile(handle, name, buffer, size, extra, flags, UINT32_MAX);
}

// Both outs are cleared first, so after a failure the caller sees null and 0.
bool LoadSpecialFile(ArchiveHandle handle, const char* name, void** buffer, std::uint32_t* size,
                     std::uint32_t extra, std::uint32_t flags, std::uint32_t maxBytes) {
    if (buffer != nullptr)
        *buffer = nullptr;
    if (size != nullptr)
        *size = 0;
    void* loaded = nullptr;
    void* allocated = nullptr;
    const bool ok = LoadWhole(
        handle, name, size, extra, flags,
        [&allocated, maxBytes](std::uint32_t length, std::uint32_t more) {
            // Returning null makes LoadWhole fail and close the file with nothing allocated.
            if (length > maxBytes)
                return static_cast<void*>(nullptr);
            // The sum is widened before adding. A total of 0 asks for 1 byte, because malloc(0)
            // may return null and would pass for a failure.
            allocated = std::malloc(static_cast<std::size_t>(length) + more + (length + more == 0 ? 1 : 0));
            return allocated;
        },
        &loaded);
    if (!ok) {
        // `loaded` is still null after a failed read, so the buffer is freed through `allocated`,
        // which is null if none was obtained.
        std::free(allocated);
        return false;
    }
    if (buffer != nullptr)
        *buffer = loaded;
    else
        std::free(loaded);
    return true;
}

// The allocator hands back the caller's buffer without looking at the sizes, so its capacity is
// the caller's responsibility. A null buffer fails the load, and a failed read can leave partial
// data behind with `*size` at 0.
bool SFileLoadFileInto(ArchiveHandle handle, const char* name, void* buffer, std::uint32_t* size,
                       std::uint32_t extra, std::uint32_t flags) {
    if (size != nullptr)
        *size = 0;
    void* loaded = nullptr;
    return LoadWhole(
        handle, name, size, extra, flags, [buffer](std::uint32_t, std::uint32_t) { return buffer; }, &loaded);
}

// Takes buffers from SFileLoadFile or LoadSpecialFile, not one passed to SFileLoadFileInto unless
// it came from malloc. Null is accepted.
bool SFileUnloadFile(void* buffer) {
    std::free(buffer);
    return true;
}

}  // namespace Corvanth::Dunvex
