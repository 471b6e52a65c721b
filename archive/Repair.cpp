/*
 * Turns a damaged byte range of a streamed backing file into one marked not local, and reports
 * each step to the repair log, the event callbacks and the posted errors. RepairChunkIfRepairable
 * first checks that the storage has a partial file, then RepairChunk logs the damage, marks the
 * range and reports the outcome. Nothing is read again here: a true result only means that the
 * range was marked, and the caller must repeat its read. The three callbacks are the only state
 * kept here, and they are atomics, so notifying takes no lock.
 */
#include "archive/Repair.h"

#include <atomic>
#include <cstdarg>

#include "archive/ArchiveGlobals.h"
#include "archive/StreamingSeam.h"
#include "core/debug/ThreadErrorState.h"
#include "core/log/CoreLog.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {
namespace {

// Size of the name, tag and posted-message buffers. RepairLog formats into a larger buffer, so a
// full-length name still fits there with the text around it.
constexpr int kTextSize = 1024;

constinit std::atomic<RepairCorruptedCallback> g_corrupted{nullptr};
constinit std::atomic<RepairFailedCallback> g_failed{nullptr};
constinit std::atomic<RepairedCallback> g_repaired{nullptr};

// Gives an empty string in place of a null record or name, so the result can go straight to a
// "%s".
const char* RecordName(const ArchiveFileRecord* record) {
    return record != nullptr && record->name != nullptr ? record->name : "";
}

}  // namespace

bool IsRepairDisabled() {
    ArchiveGlobals* globals = GetArchiveGlobals();
    Lock::ScopedLock lock(&globals->settingsMutex);
    return globals->settings.repairDisabled != 0;
}

void RepairLog(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text is passed as an argument, not as the format, so a percent sign in a file
    // name is not interpreted a second time.
    Log::Printf(0, kRepairLogName, "%s", text);
}

void PostRepairError(const char* format, ...) {
    char message[kTextSize];
    va_list args;
    va_start(args, format);
    Util::StrVPrintf(message, sizeof message, format, args);
    va_end(args);
    Debug::PostError(kErrorRepairVerify, message, kPostSeverity);
}

// The three stores are separate, so an event raised on another thread during this call may meet a
// mix of old and new callbacks.
void SetRepairEventCallbacks(RepairCorruptedCallback corrupted, RepairFailedCallback failed,
                             RepairedCallback repaired) {
    g_corrupted.store(corrupted);
    g_failed.store(failed);
    g_repaired.store(repaired);
}

void NotifyRepairCorrupted(const char* event, std::uint64_t value, std::uint32_t amount) {
    // One load into a local serves both the test and the call, so clearing the callback in between
    // cannot lead to a call through null.
    if (RepairCorruptedCallback callback = g_corrupted.load())
        callback(event, value, amount);
}

void NotifyRepairFailed(const char* tag, std::uint64_t value, std::uint32_t amount, const char* error) {
    if (RepairFailedCallback callback = g_failed.load())
        callback(tag, value, amount, error);
}

void NotifyRepaired(const char* tag, std::uint64_t value, std::uint32_t amount) {
    if (RepairedCallback callback = g_repaired.load())
        callback(tag, value, amount);
}

// The archive name is used only while the archive has a nonzero handle; FileLogName asks only for
// an archive. A null record gives an empty string here, not "<invalid handle>".
void BackingFileLogName(const ArchiveFileRecord* record, char* buffer, int size) {
    if (record != nullptr && record->archive != nullptr && record->archive->handle != 0)
        Util::StrPrintf(buffer, size, "%s # %s", record->archive->name, RecordName(record));
    else
        Util::StrPrintf(buffer, size, "%s", RecordName(record));
}

void FileLogName(const ArchiveFileRecord* record, char* buffer, int size) {
    if (record == nullptr)
        Util::StrPrintf(buffer, size, "%s", "<invalid handle>");
    else if (record->archive != nullptr)
        Util::StrPrintf(buffer, size, "%s # %s", record->archive->name, RecordName(record));
    else
        Util::StrPrintf(buffer, size, "%s", RecordName(record));
}

bool IsStorageRepairable(File::FileHandle* handle) {
    StorageGuard storage = AcquireStorageFile(handle);
    return !storage.empty() && storage.partial() != nullptr;
}

// Acquires the storage and tests it again, since the guard taken by an earlier IsStorageRepairable
// call has already been given up.
bool MarkStorageRangeRemote(File::FileHandle* handle, std::uint64_t offset, std::uint64_t length) {
    StorageGuard storage = AcquireStorageFile(handle);
    if (storage.empty() || storage.partial() == nullptr)
        return false;
    return storage.partial()->ResetRange(offset, length);
}

// Accepts a null backing file: the damage is still logged and reported, but nothing can be marked,
// so the call ends on the failure path.
bool RepairChunk(std::uint64_t offset, HSFILE backingFile, std::uint32_t length) {
    ArchiveFileRecord* record = backingFile != nullptr ? backingFile->record : nullptr;
    char name[kTextSize];
    BackingFileLogName(record, name, sizeof name);
    const auto at = static_cast<long long>(offset);
    const auto amount = static_cast<int>(length);
    RepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", name, at, amount);
    NotifyRepairCorrupted("Section_corrupted", offset, length);
    const bool marked = record != nullptr && MarkStorageRangeRemote(record->fileHandle, offset, length);
    char tag[kTextSize];
    const char* archiveName = record != nullptr && record->archive != nullptr ? record->archive->name : "";
    // Archive "base" with file "a.txt" gives the tag "S-A-base;F-a.txt;"; a missing name leaves
    // its place empty.
    Util::StrPrintf(tag, sizeof tag, "S-A-%s;F-%s;", archiveName, RecordName(record));
    if (marked) {
        RepairLog("Repaired bad section: file = %s, offset = %lld, length = %d\n", name, at, amount);
        NotifyRepaired(tag, offset, length);
    } else {
        RepairLog("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", name, at, amount);
        NotifyRepairFailed(tag, offset, length, "make_remote_error");
        PostRepairError("%s - Failed to repair bad section: file = %s, offset = %lld, length = %d",
                        "RepairChunk", name, at, amount);
    }
    return marked;
}

// Without a repairable storage only a log line is written: no event is raised and no error is
// posted, unlike a failure inside RepairChunk.
bool RepairChunkIfRepairable(std::uint64_t offset, HSFILE backingFile, std::uint32_t length) {
    ArchiveFileRecord* record = backingFile != nullptr ? backingFile->record : nullptr;
    if (record != nullptr && IsStorageRepairable(record->fileHandle))
        return RepairChunk(offset, backingFile, length);
    char name[kTextSize];
    BackingFileLogName(record, name, sizeof name);
    RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", name);
    return false;
}

}  // namespace Corvanth::Dunvex
