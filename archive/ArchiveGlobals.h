// The archive library's process-wide state: the 256-slot handle table with its
// reference and closing protocol, the library settings, the event-thread pool,
// the last-error word, and the guard that locks one archive.
//
// Every handle argument of the library goes through GetArchivePtr; with a
// reference the record stays alive until the matching ReleaseArchivePtr, and
// the last release tears it down (close hook, signing parameters, the parent of
// a view, the archive log, then the record and the slot). A teardown may call
// back into the library on its own thread: the thread's teardown depth lets
// such calls reach the dying archive without starting a second teardown.
//
// The globals are built on first use and torn down by the module's shutdown
// (DvxModuleShutdown), after which they can be built again. All functions may
// be called from any thread; the settings are guarded by the settings mutex,
// slots by atomic compare-and-swap. Failures set the last-error word of
// LastError.h.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "archive/Archive.h"
#include "archive/LastError.h"
#include "core/thread/EventThreadPool.h"

namespace Corvanth::Dunvex {

inline constexpr int kHandleSlots = 256;
inline constexpr int kPathSize = 260;

// Reference-count value of a slot being claimed or torn down.
inline constexpr std::int32_t kSlotClaimed = static_cast<std::int32_t>(0xDEAD8000u);
// Close state once SFileCloseArchive has begun.
inline constexpr std::int32_t kSlotClosing = static_cast<std::int32_t>(0x80000000u);

// Library error codes (last-error word and posted code).
enum ArchiveError : std::uint32_t {
    kErrorFileNotFound = 2,
    kErrorCreateFailed = 3,
    kErrorInvalidHandle = 6,
    kErrorEndOfFile = 38,
    kErrorNotArchive = 108,
    kErrorInvalidParameters = 110,
    kErrorBadPathname = 161,
    kErrorRepairVerify = 1006,
    kErrorArchiveLocked = 2012,
    kErrorNotLocal = 2100,
    kErrorInitTables = 2200,
    kErrorOutOfHandles = 2201,
};

struct HandleSlot {
    std::atomic<ArchiveHandle> handle;
    std::atomic<DvxArchive*> archive;
    std::atomic<std::int32_t> references;  // 0 free, kSlotClaimed, else the count
    std::atomic<std::int32_t> closeState;  // 0 open, negative closing
};

struct ArchiveSettings {
    std::uint32_t defaultOpenFlags;
    char basePath[kPathSize];
    char logFilePath[kPathSize];
    std::uint8_t attributesDisabled;
    std::uint8_t readRetryDisabled;
    std::uint8_t repairDisabled;
};

// Called by the checksum layer for files that carry a signature mark.
using SignatureCheckHook = bool (*)(const char* name, const std::uint8_t signature[16]);
// Called with a file name and a report text when a delta finds a damaged file.
using CorruptFileCallback = void (*)(const char* name, const char* report);

struct ArchiveGlobals {
    HandleSlot slots[kHandleSlots];
    std::atomic<std::uint32_t> cursor;
    ArchiveSettings settings;
    pthread_mutex_t settingsMutex;
    Thread::EventThreadPool eventThreads;
    std::atomic<SignatureCheckHook> signatureCheckHook;
    std::atomic<CorruptFileCallback> corruptFileCallback;
};
static_assert(std::is_trivially_destructible_v<ArchiveGlobals>);

// The globals, built on first use.
ArchiveGlobals* GetArchiveGlobals();
// Settings at start: no default flags, the bundle's folder as base path, no log.
void InitArchiveSettings(ArchiveSettings* settings);

// Claims a free slot for the record and gives it its handle (0 when its
// priority is above 65535) and the open reference. False when no slot is free.
bool AllocateArchiveHandle(ArchiveGlobals* globals, DvxArchive* archive);

// The record of a handle, or null (last error 6 and a post, except for handle 0).
DvxArchive* GetArchivePtr(ArchiveHandle handle, bool addReference);
// Drops one reference; the last one tears the record down and returns the
// teardown's result, any other returns true.
bool ReleaseArchivePtr(DvxArchive* archive);
bool SFileCloseArchive(ArchiveHandle handle);

void AddArchiveRef(DvxArchive* archive);
void AddArchiveOpenRef(DvxArchive* archive, bool alsoSlotReference);
bool CloseArchiveRef(DvxArchive* archive);
bool IsArchiveOpen(DvxArchive* archive);

// The calling thread's count of running teardowns.
std::int32_t GetArchiveLockTlsDepth();

// Swaps `word` from `expected` to `desired`; true when it held `expected`.
bool CompareAndSwapWord(std::int32_t expected, std::int32_t desired, std::atomic<std::int32_t>* word);
// The symbol text of a code address (its address in hexadecimal when no
// symbol is known), for the archive log.
void LookupCodeSymbol(const void* address, char* buffer, std::size_t size);

// Holds a reference on an archive and, once acquired, its mutex.
class ArchiveLock {
  public:
    ArchiveLock() = default;
    explicit ArchiveLock(ArchiveHandle handle) { Acquire(handle); }
    ~ArchiveLock() { Release(); }
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

    // Takes a reference and locks the archive when found; the guard counts as
    // locked either way.
    DvxArchive* Acquire(ArchiveHandle handle);
    void Release();
    // Moves the guard to another archive, keeping its locked state.
    DvxArchive* Reset(ArchiveHandle handle);

    DvxArchive* archive() const { return archive_; }

  private:
    DvxArchive* archive_ = nullptr;
    bool locked_ = false;
};

// The library settings.
bool SFileSetBasePath(const char* path);
bool SFileGetBasePath(char* buffer, int size);
bool SFileSetArchiveLogFile(const char* path);
bool SFileEnableAttributes(bool enable);
bool SFileEnableReadRetry(bool enable);
void SFileDisableRepair(bool disable);
bool SFileSetDefaultOpenFlags(std::uint32_t flags);
ArchiveSettings* SFileGetSettings();
pthread_mutex_t* SFileGetSettingsMutex();
void SFileSetEventThreadLimit(std::uint32_t limit);
Thread::EventThreadPool* SFileGetEventThreadPool();

SignatureCheckHook SFileGetSignatureCheckHook();
void SFileSetSignatureCheckHook(SignatureCheckHook hook);
void SFileSetCorruptFileCallback(CorruptFileCallback callback);

// Tears the globals down when they were built (the module's shutdown).
void ShutdownArchiveGlobals();

}  // namespace Corvanth::Dunvex
