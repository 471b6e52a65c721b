/*
 * Keeps the program-wide table that turns archive handles into archive records, counts the
 * references to each record and tears the record down when its last reference goes. A handle's low
 * byte picks a slot, and the slot's stored handle must equal the full value, so an old handle
 * fails once its slot is reused. A new record gets a slot with one reference; lookups and locks
 * add and drop more, and the last drop runs the teardown. Slots are handled with atomics alone,
 * while the settings kept beside them are guarded by the settings mutex. Everything is set up by
 * the first call that asks for the globals and can be set up again after a shutdown.
 */
#include "archive/ArchiveGlobals.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "archive/DunvexModule.h"
#include "archive/HetBet.h"
#include "archive/IOStack.h"
#include "archive/ListfileNames.h"
#include "core/debug/StackTrace.h"
#include "core/debug/ThreadErrorState.h"
#include "core/system/Process.h"
#include "core/thread/ThreadLocalStorage.h"
#include "core/util/StringUtil.h"
#include "crash/coredebug/SymbolLookup.h"

namespace Corvanth::Dunvex {
namespace {

struct InitRecord {
    std::atomic<bool> ready;
    std::atomic<std::int32_t> initialisers;
};

constinit InitRecord g_init{};
constinit ArchiveGlobals g_globals{};
// The top bit ends up in the handle's high word, so early handles are nonzero even for priority 0
// and slot 0. Serial 0x80000000 with priority 0 in slot 1 gives 0x0000008000000001.
constinit std::atomic<std::uint32_t> g_serial{0x80000000u};
constinit ArchiveTeardownHooks g_teardownHooks{};

constexpr int kLogFrames = 16;
constexpr std::size_t kSymbolBufferSize = 0x6000;
constexpr char kLogRule[] = "--------------------------\n";
static_assert(sizeof kLogRule - 1 == 27);

void* NewDepthCell(void*) {
    return std::calloc(1, sizeof(std::int32_t));
}

// The calling thread's teardown depth, created zeroed on first use. Null when no cell could be
// made, which readers take as depth 0.
std::int32_t* DepthCell() {
    return static_cast<std::int32_t*>(
        ThreadLocalStorage::GetOrCreate(ArchiveThreadSlot(), NewDepthCell, nullptr, std::free));
}

void AddDepth(std::int32_t delta) {
    if (std::int32_t* cell = DepthCell())
        *cell += delta;
}

// Valid only once AllocateArchiveHandle has set the handle; before that it is 0 and would select
// slot 0.
HandleSlot& SlotOf(const DvxArchive* archive) {
    return g_globals.slots[archive->handle & 0xFF];
}

void Post(std::uint32_t code, const char* message) {
    Debug::PostError(static_cast<std::int32_t>(code), message, kPostSeverity);
}

// One block per teardown: the archive's name and where the last release came from.
void WriteArchiveLog(const DvxArchive* archive) {
    char path[kPathSize];
    {
        // The path is copied out so that the mutex is not held during the symbol lookups and file
        // writes below.
        Lock::ScopedLock lock(&g_globals.settingsMutex);
        std::memcpy(path, g_globals.settings.logFilePath, sizeof path);
    }
    if (path[0] == '\0')
        return;
    std::FILE* log = std::fopen(path, "a");
    if (log == nullptr)
        return;
    std::fprintf(log, "Deleting archive '%s'\n", archive->name);
    Debug::StackTrace trace;
    trace.Capture(kLogFrames);
    auto* symbol = static_cast<char*>(std::malloc(kSymbolBufferSize));
    // Without a symbol buffer the frames are skipped, but the block still gets its closing rule.
    for (int i = 0; i < trace.count && symbol != nullptr; ++i) {
        LookupCodeSymbol(trace.frames[i], symbol, kSymbolBufferSize);
        std::fprintf(log, "%s\n", symbol);
    }
    std::free(symbol);
    std::fwrite(kLogRule, 1, sizeof kLogRule - 1, log);
    std::fclose(log);
}

// Runs on the thread that swapped the last reference for the claimed mark, so no other thread can
// start a second teardown of the slot.
bool Teardown(HandleSlot& slot, DvxArchive* archive) {
    bool result = true;
    if (archive != nullptr) {
        // While the depth is nonzero, this thread can still look up the dying archive by its
        // handle and release it again, which the close hook may need. Other threads are refused.
        AddDepth(1);
        if (archive->closeHook != nullptr)
            result = archive->closeHook(archive);
        if (archive->signingParameters != nullptr) {
            if (g_teardownHooks.destroySigningParameters != nullptr)
                g_teardownHooks.destroySigningParameters(archive->signingParameters);
            archive->signingParameters = nullptr;
            result = false;
        }
        if (archive->parent != 0) {
            // Looked up without adding a reference, because the release that follows drops the one
            // this view has held on its parent. That may in turn tear the parent down.
            DvxArchive* parent = GetArchivePtr(archive->parent, false);
            result = parent != nullptr && ReleaseArchivePtr(parent);
        }
        AddDepth(-1);
        WriteArchiveLog(archive);
    }
    // Pointer and handle are cleared while the slot still counts as claimed, so
    // AllocateArchiveHandle cannot take it halfway through.
    slot.archive.store(nullptr);
    FreeArchive(archive);
    slot.closeState.store(0);
    slot.handle.store(0);
    slot.references.store(0);  // last: this frees the slot
    return result;
}

// Drops one reference of the slot; the last one tears it down.
bool ReleaseSlot(HandleSlot& slot) {
    for (;;) {
        std::int32_t q = slot.references.load();
        // A negative count means a teardown is under way. A nested release on the tearing thread
        // only undoes its own lookup's increment and must not start another teardown.
        if (q < 0 && GetArchiveLockTlsDepth() != 0) {
            slot.references.fetch_sub(1);
            return true;
        }
        if (q > 1) {
            if (slot.references.compare_exchange_weak(q, q - 1))
                return true;
            continue;
        }
        // Goes straight from the last reference to the claimed mark, never through 0, since 0
        // would offer the slot to AllocateArchiveHandle before the record is freed. A failed
        // exchange reads the count anew.
        if (slot.references.compare_exchange_weak(q, kSlotClaimed))
            return Teardown(slot, slot.archive.load());
    }
}

// The caller has checked that the path fits with its terminator, which the zero fill supplies. The
// path must not point into the destination, as that is wiped before the path is read.
void CopyPathSetting(char* destination, const char* path) {
    std::memset(destination, 0, kPathSize);
    std::memcpy(destination, path, std::strlen(path));
}

}  // namespace

ArchiveTeardownHooks& GetArchiveTeardownHooks() {
    return g_teardownHooks;
}

DvxArchive::DvxArchive() = default;

DvxArchive::~DvxArchive() {
    auto* holder = static_cast<HSFILE>(file);
    file = nullptr;
    if (holder == nullptr)
        return;
    // The backup is named after the file, which the release may free.
    char fileName[1025] = {};
    if (holder->record != nullptr && holder->record->name != nullptr)
        Util::StrCopy(fileName, holder->record->name, sizeof fileName);
    CloseHSFile(holder);
    // Runs after the file is closed, and only for archives that had a close hook.
    if (closeHook != nullptr && g_teardownHooks.deleteCacheBackup != nullptr)
        g_teardownHooks.deleteCacheBackup(fileName);
}

// The record has no slot yet; AllocateArchiveHandle gives it one. The priority must fit in 16 bits
// for a handle to be formed from it.
DvxArchive* NewArchive(std::uint32_t priority) {
    auto* archive = new DvxArchive;
    archive->priority = priority;
    archive->serial = g_serial.fetch_add(1);
    return archive;
}

void FreeArchive(DvxArchive* archive) {
    delete archive;
}

void InitArchiveSettings(ArchiveSettings* settings) {
    // Zero is the default for every setting: attributes, read retry and repair are on, because
    // their fields are stored as "disabled", and an empty log path means no log.
    std::memset(settings, 0, sizeof *settings);
    if (!Process::GetBundleDirectory(settings->basePath, kPathSize))
        settings->basePath[0] = '\0';
}

ArchiveGlobals* GetArchiveGlobals() {
    if (!g_init.ready.load(std::memory_order_acquire)) {
        // The first caller to raise the counter does the setup and the others sleep in 1 ms steps
        // until it is ready. Nothing in the setup branch may call this function, or the thread
        // would wait for itself.
        if (g_init.initialisers.fetch_add(1) != 0) {
            while (!g_init.ready.load(std::memory_order_acquire))
                std::this_thread::sleep_for(std::chrono::microseconds(1000));
        } else {
            for (HandleSlot& slot : g_globals.slots) {
                slot.handle.store(0);
                slot.archive.store(nullptr);
                slot.references.store(0);
                slot.closeState.store(0);
            }
            g_globals.cursor.store(0);
            InitArchiveSettings(&g_globals.settings);
            Lock::InitMutex(&g_globals.settingsMutex);
            g_globals.eventThreads.Init();
            // Pairs with the acquire loads above: a thread that sees true also sees the finished
            // slots, settings and mutex.
            g_init.ready.store(true, std::memory_order_release);
        }
    }
    return &g_globals;
}

// No other thread may be using the globals by now, as the settings mutex is destroyed. Resetting
// both fields lets the next GetArchiveGlobals set everything up afresh.
void ShutdownArchiveGlobals() {
    if (!g_init.ready.load())
        return;
    g_globals.eventThreads.Destroy();
    Lock::DestroyMutex(&g_globals.settingsMutex);
    g_init.ready.store(false);
    g_init.initialisers.store(0);
}

bool CompareAndSwapWord(std::int32_t expected, std::int32_t desired, std::atomic<std::int32_t>* word) {
    return word->compare_exchange_strong(expected, desired);
}

void LookupCodeSymbol(const void* address, char* buffer, std::size_t size) {
    const auto value = reinterpret_cast<std::uint64_t>(address);
    System_StackCrawl::LookupSymbol(value, buffer, size, nullptr, nullptr, 0, nullptr);
    // A lookup that yields no name falls back to the address in hex, so each logged frame has some
    // text.
    if (size > 0 && buffer[0] == '\0')
        std::snprintf(buffer, size, "0x%llx", static_cast<unsigned long long>(value));
}

std::int32_t GetArchiveLockTlsDepth() {
    const std::int32_t* cell = DepthCell();
    return cell != nullptr ? *cell : 0;
}

// Tries slots in rotation from the one after the last tried, which delays the reuse of a freed
// slot; with the cursor at 0 the first is slot 1. Returns false, leaving the archive unchanged,
// when no attempt finds a free slot.
bool AllocateArchiveHandle(ArchiveGlobals* globals, DvxArchive* archive) {
    for (int attempt = 0; attempt < kHandleSlots; ++attempt) {
        const std::uint32_t index = (globals->cursor.fetch_add(1) + 1) & 0xFF;
        HandleSlot& slot = globals->slots[index];
        std::int32_t expected = 0;
        // The plain load skips busy slots cheaply; the exchange settles a race between two threads
        // that both saw 0.
        if (slot.references.load() != 0 || !slot.references.compare_exchange_strong(expected, kSlotClaimed))
            continue;
        slot.archive.store(archive);
        archive->handle = MakeArchiveHandle(archive->priority, archive->serial, index);
        slot.handle.store(archive->handle);
        slot.closeState.store(0);
        // Stored last, so the slot leaves the claimed state only when its fields are complete.
        // This 1 is the reference SFileCloseArchive later drops.
        slot.references.store(1);
        return true;
    }
    return false;
}

// With addReference, each successful lookup must be matched by one release. Without it nothing
// keeps the record alive, so the caller must already hold a reference by other means.
DvxArchive* GetArchivePtr(ArchiveHandle handle, bool addReference) {
    if (handle == 0)
        return nullptr;
    ArchiveGlobals* globals = GetArchiveGlobals();
    HandleSlot& slot = globals->slots[handle & 0xFF];
    DvxArchive* result = nullptr;
    if (slot.handle.load() == handle) {
        if (!addReference) {
            result = slot.archive.load();
        } else if (slot.references.fetch_add(1) < -1) {
            // Being torn down: only the tearing thread may still reach it.
            // The 1 stays added; the teardown's final store discards it.
            if (GetArchiveLockTlsDepth() != 0)
                result = slot.archive.load();
        } else if (slot.handle.load() != handle) {
            // The slot changed owner between the first check and the increment, so the reference
            // landed on another archive and is given back.
            ReleaseSlot(slot);
        } else {
            result = slot.archive.load();
        }
    }
    if (result == nullptr) {
        SFileSetLastError(kErrorInvalidHandle);
        Post(kErrorInvalidHandle, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
    }
    return result;
}

bool ReleaseArchivePtr(DvxArchive* archive) {
    GetArchiveGlobals();
    return ReleaseSlot(SlotOf(archive));
}

// Ends the handle's open state once. The record itself lives on until other holders have dropped
// their references.
bool SFileCloseArchive(ArchiveHandle handle) {
    DvxArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr)
        return false;
    HandleSlot& slot = SlotOf(archive);
    for (std::int32_t state = slot.closeState.load(); state >= 0;) {
        // Only one caller can move the state to closing; a later close finds it negative and
        // reports a stale handle.
        if (slot.closeState.compare_exchange_weak(state, kSlotClosing)) {
            archive->openCount.fetch_sub(1);
            const bool first = ReleaseArchivePtr(archive);
            // The first release drops the reference taken by the lookup above, the second the one
            // from allocation. With no other holders the count goes 1, 2, 1, and the second
            // release tears the archive down.
            const bool second = ReleaseArchivePtr(archive);
            return first && second;
        }
    }
    SFileSetLastError(kErrorInvalidHandle);
    char message[1024];
    Util::SNPrintf(message, "SFileCloseArchive - Stale Archive Handle - %s", archive->name);
    Post(kErrorInvalidHandle, message);
    // Drops only this call's own lookup reference; the name had to be read before it.
    return ReleaseArchivePtr(archive);
}

// The caller must already hold a reference, since nothing here checks for a teardown.
void AddArchiveRef(DvxArchive* archive) {
    SlotOf(archive).references.fetch_add(1);
}

void AddArchiveOpenRef(DvxArchive* archive, bool alsoSlotReference) {
    archive->openCount.fetch_add(1);
    if (alsoSlotReference)
        AddArchiveRef(archive);
}

// Always drops a slot reference too, so after AddArchiveOpenRef without alsoSlotReference the
// caller gives up one it already held.
bool CloseArchiveRef(DvxArchive* archive) {
    archive->openCount.fetch_sub(1);
    return ReleaseArchivePtr(archive);
}

bool IsArchiveOpen(DvxArchive* archive) {
    return archive->openCount.load() != 0 || SlotOf(archive).references.load() > 0;
}

// The reference is taken before waiting on the mutex, so the record cannot be freed during the
// wait. Any archive held before must have been released first.
DvxArchive* ArchiveLock::Acquire(ArchiveHandle handle) {
    archive_ = GetArchivePtr(handle, true);
    if (archive_ != nullptr)
        archive_->mutex.Lock();
    // Set even when the lookup failed, so that a later Reset still locks the archive it finds.
    locked_ = true;
    return archive_;
}

void ArchiveLock::Release() {
    if (locked_ && archive_ != nullptr)
        archive_->mutex.Unlock();
    locked_ = false;
    // Comes after the unlock because the last release destroys the record together with its mutex.
    if (archive_ != nullptr)
        ReleaseArchivePtr(archive_);
    archive_ = nullptr;
}

// Switches to another handle and keeps the locked or unlocked mode. The old reference goes first,
// so resetting to the same handle fails if that was the last one.
DvxArchive* ArchiveLock::Reset(ArchiveHandle handle) {
    const bool wasLocked = locked_;
    Release();
    if (wasLocked)
        return Acquire(handle);
    archive_ = GetArchivePtr(handle, true);
    return archive_;
}

bool SFileSetBasePath(const char* path) {
    ArchiveGlobals* globals = GetArchiveGlobals();
    Lock::ScopedLock lock(&globals->settingsMutex);
    if (path == nullptr || path[0] == '\0') {
        if (!Process::GetBundleDirectory(globals->settings.basePath, kPathSize))
            globals->settings.basePath[0] = '\0';
        return true;
    }
    const std::size_t length = std::strlen(path);
    // Leaves room for an added separator as well as the terminator.
    if (length >= kPathSize - 1) {
        SFileSetLastError(kErrorBadPathname);
        Post(kErrorBadPathname, "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    CopyPathSetting(globals->settings.basePath, path);
    // A backslash is added only when the path has backslashes and no slash: "a\b" becomes "a\b\",
    // while "a/b\c" and "a" get "/".
    const char separator =
        std::strchr(path, '\\') != nullptr && std::strchr(path, '/') == nullptr ? '\\' : '/';
    if (path[length - 1] != '/' && path[length - 1] != '\\')
        globals->settings.basePath[length] = separator;
    return true;
}

bool SFileGetBasePath(char* buffer, int size) {
    ArchiveGlobals* globals = GetArchiveGlobals();
    Lock::ScopedLock lock(&globals->settingsMutex);
    Util::StrCopy(buffer, globals->settings.basePath, size);
    return true;
}

// A null or empty path turns the teardown log off.
bool SFileSetArchiveLogFile(const char* path) {
    ArchiveGlobals* globals = GetArchiveGlobals();
    Lock::ScopedLock lock(&globals->settingsMutex);
    if (path == nullptr) {
        std::memset(globals->settings.logFilePath, 0, kPathSize);
        return true;
    }
    if (std::strlen(path) >= kPathSize) {
        SFileSetLastError(kErrorBadPathname);
        Post(kErrorBadPathname, "SFileSetArchiveLogFile - SFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    CopyPathSetting(globals->settings.logFilePath, path);
    for (char* c = globals->settings.logFilePath; *c != '\0'; ++c) {
        if (*c == '\\')
            *c = '/';
    }
    return true;
}

bool SFileEnableAttributes(bool enable) {
    ArchiveGlobals* globals = GetArchiveGlobals();
    Lock::ScopedLock lock(&globals->settingsMutex);
    globals->settings.attributesDisabled = !enable;
    return true;
}

bool SFileEnableReadRetry(bool enable) {
    ArchiveGlobals* globals = GetArchiveGlobals();
    Lock::ScopedLock lock(&globals->settingsMutex);
    globals->settings.readRetryDisabled = !enable;
    return true;
}

void SFileDisableRepair(bool disable) {
    ArchiveGlobals* globals = GetArchiveGlobals();
    Lock::ScopedLock lock(&globals->settingsMutex);
    globals->settings.repairDisabled = disable;
}

bool SFileSetDefaultOpenFlags(std::uint32_t flags) {
    ArchiveGlobals* globals = GetArchiveGlobals();
    Lock::ScopedLock lock(&globals->settingsMutex);
    globals->settings.defaultOpenFlags = flags;
    return true;
}

// Points at the live settings, not a copy; hold the mutex from SFileGetSettingsMutex while using
// them.
ArchiveSettings* SFileGetSettings() {
    return &GetArchiveGlobals()->settings;
}

pthread_mutex_t* SFileGetSettingsMutex() {
    return &GetArchiveGlobals()->settingsMutex;
}

// The limit, like the hook and callback below, is a single atomic value and needs no settings
// mutex.
void SFileSetEventThreadLimit(std::uint32_t limit) {
    GetArchiveGlobals()->eventThreads.limit.store(limit);
}

Thread::EventThreadPool* SFileGetEventThreadPool() {
    return &GetArchiveGlobals()->eventThreads;
}

SignatureCheckHook SFileGetSignatureCheckHook() {
    return GetArchiveGlobals()->signatureCheckHook.load();
}

void SFileSetSignatureCheckHook(SignatureCheckHook hook) {
    GetArchiveGlobals()->signatureCheckHook.store(hook);
}

void SFileSetCorruptFileCallback(CorruptFileCallback callback) {
    GetArchiveGlobals()->corruptFileCallback.store(callback);
}

}  // namespace Corvanth::Dunvex
