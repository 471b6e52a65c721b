/*
 * Starts and stops streaming as a whole, makes ranges of streamed files local on demand and
 * answers how much of a file is on disk. InitializeStreaming loads the manifest, starts the
 * storage thread and the request queue, puts the streaming layer on the file stack and only then
 * raises the running flags; ShutdownStreaming takes these down again. The functions for single
 * files reach their storage file through a StorageGuard and give it back with Reset(). The archive
 * library gets the same storage files through a table of functions and one lasting adapter object
 * per storage id.
 */
#include "streaming/Streaming.h"

#include <strings.h>

#include <clocale>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "archive/ArchiveGlobals.h"
#include "archive/StreamingSeam.h"
#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/file/StreamingHook.h"
#include "core/thread/Lock.h"
#include "streaming/ManifestLoader.h"
#include "streaming/StorageThread.h"
#include "streaming/StreamingContext.h"
#include "streaming/StreamingLayer.h"
#include "streaming/StreamingSettings.h"
#include "streaming/Transport.h"
#include "streaming/internal/RangeWait.h"

namespace Corvanth::Streaming {
namespace {

using Storage::StorageFile;
using Storage::StorageGuard;
using Storage::StorageId;

inline constexpr int kPathBuffer = 1024;
inline constexpr char kHttpPrefix[] = "http://";

// Length of one wait in MakeRangeLocal, adjustable so that tests need not sit out the full time.
constinit std::atomic<uint32_t> g_rangeWaitSliceMs{kRangeWaitSliceMs};

// ---- The archive library's seam -------------------------------------------------------

// The archive library's view of one storage file's partial file. One per id,
// kept for the process: a guard the library still holds after a stop finds a
// valid object, whose answers then come from no storage file.
class SeamPartialFile final : public Dunvex::StoragePartialFile {
  public:
    explicit SeamPartialFile(StorageId id) : id_(id) {}
    virtual ~SeamPartialFile() = default;
    // Looks the storage file up by id on each call, existing ones only, so the adapter never holds
    // a pointer that a stop could leave dangling. Without a storage file the range is not local.
    bool IsRangeLocal(std::uint64_t position, std::uint64_t length) override {
        StorageGuard storage(id_, true);
        const bool local =
            storage.file && Storage::IsStorageRangeLocal(storage.file, static_cast<int64_t>(position),
                                                         static_cast<int64_t>(length));
        storage.Reset();
        return local;
    }
    bool ResetRange(std::uint64_t offset, std::uint64_t length) override {
        StorageGuard storage(id_, true);
        bool ok = false;
        if (storage.file) {
            // The mark changes the partial file's state, which the storage thread also changes
            // under this mutex. It is taken only for the mark and released before the guard is
            // reset.
            Lock::ScopedLock lock(Storage::StorageMutex());
            ok = Storage::MarkStorageRangeRemote(storage.file, static_cast<int64_t>(offset),
                                                 static_cast<int64_t>(length));
        }
        storage.Reset();
        return ok;
    }

  private:
    StorageId id_;
};

// Created on first use and never destroyed, so it still works when threads or static destructors
// run late in the process's exit.
std::mutex& SeamMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Makes the adapter on the first request for an id and returns the same one from then on. Entries
// are never erased, so the raw pointer stays good after the lock is released.
SeamPartialFile* SeamPartialFor(StorageId id) {
    static auto* adapters = new std::map<StorageId, std::unique_ptr<SeamPartialFile>>;
    std::lock_guard lock(SeamMutex());
    auto& slot = (*adapters)[id];
    if (!slot)
        slot = std::make_unique<SeamPartialFile>(id);
    return slot.get();
}

// The path each storage was first reached by, for the library's repair log.
// Ids are never handed out twice, so an entry never changes and its text
// stays valid to the end of the process.
std::map<StorageId, std::string>& SeamPaths() {
    // The map has no lock of its own: hold SeamMutex() for each access, as SeamAcquire and
    // SeamStoragePath do.
    static auto* paths = new std::map<StorageId, std::string>;
    return *paths;
}

// The reference taken here is the one the library's guard gives back.
StorageId SeamAcquire(File::FileHandle* handle, Dunvex::StoragePartialFile** partial) {
    // Unlike in the other functions here, no Reset() follows. The reference is handed to the
    // library with the returned id and comes back through SeamRelease.
    StorageGuard storage;
    Storage::AcquireStorageFile(storage, handle);
    if (!storage.file)
        return Storage::kNoStorageId;
    if (handle->path) {
        std::lock_guard lock(SeamMutex());
        SeamPaths().emplace(storage.id, handle->path);
    }
    // The library gets null for a storage file that has no partial file, and must not expect an
    // adapter whenever it gets an id.
    if (partial)
        *partial = storage.file->partialFile ? SeamPartialFor(storage.id) : nullptr;
    return storage.id;
}

void SeamRelease(StorageId id) {
    Storage::ReleaseStorageFile(id);
}

const char* SeamStoragePath(StorageId id) {
    std::lock_guard lock(SeamMutex());
    auto it = SeamPaths().find(id);
    return it == SeamPaths().end() ? nullptr : it->second.c_str();
}

// The archive-level entries keep the library's defaults.
constinit const Dunvex::StreamingSeam kSeam{SeamAcquire, SeamRelease, SeamStoragePath,
                                            nullptr,     nullptr,     nullptr};

// Two flags, the layer's own and the archive library's, are switched together so that the two
// sides agree on whether streaming runs.
void SetRunning(bool running) {
    SetInitialized(running);
    Dunvex::SetStreamingInitialized(running);
}

// ---- Start-up steps -------------------------------------------------------------------

// The environment's character type while the manifest is read, the process's
// own again afterwards.
void AdoptEnvironmentCtype() {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    // The second call may overwrite the text the first returned.
    const std::string saved = current ? current : "C";
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_CTYPE, saved.c_str());
}

// Resolves the path first and moves only if it names a directory. On a null root or a failure the
// working directory stays where it was, so the caller can try the manifest's folder.
bool ChangeToRoot(const char* root) {
    if (!root)
        return false;
    char real[kPathBuffer];
    if (!File::GetRealPath(root, real, sizeof real, true) ||
        File::GetPathType(real) != File::PathKind::Directory)
        return false;
    return File::SetWorkingDirectory(real);
}

// Answers whether the step succeeded; `changed` whether the directory moved.
bool ChangeToManifestFolder(const char* manifest, bool* changed) {
    if (!manifest || strncasecmp(manifest, kHttpPrefix, sizeof kHttpPrefix - 1) == 0)
        return true;
    char real[kPathBuffer];
    if (!File::GetRealPath(manifest, real, sizeof real, true))
        return false;
    char folder[kPathBuffer];
    File::SplitPath(real, folder, sizeof folder, nullptr, 0);
    *changed = File::SetWorkingDirectory(folder);
    return *changed;
}

}  // namespace

namespace internal {
// Zero brings the default slice back.
void SetRangeWaitSliceForTesting(uint32_t milliseconds) {
    g_rangeWaitSliceMs.store(milliseconds ? milliseconds : kRangeWaitSliceMs);
}
}  // namespace internal

// ---- Lifecycle ------------------------------------------------------------------------

bool InitializeStreaming(const char* manifest, const char* root, IQueue* queue, const char* fallback) {
    // A repeated call succeeds without looking at its arguments, so a different manifest or root
    // takes effect only after a shutdown.
    if (IsInitialized())
        return true;
    AdoptEnvironmentCtype();
    char saved[kPathBuffer];
    // Kept so that the directory can be put back on every path out, failures included.
    const bool haveSaved = File::GetWorkingDirectory(saved, sizeof saved);
    bool changed = ChangeToRoot(root);
    bool result = false;
    // The root is preferred; the manifest's folder is tried only when the root is null or
    // unusable. That step can succeed without moving, which is why `changed` is tracked apart from
    // success.
    if (changed || ChangeToManifestFolder(manifest, &changed)) {
        if (!LoadManifest(manifest, root, fallback)) {
            Debug::PostError(0, "InitializeStreaming - Could not load manifest", 20);
        } else if (Storage::StartStorageThread()) {
            // The caller's queue is used if there is one, else the default is started. This comes
            // after the storage thread, which has to be there to write what the queue fetches.
            SetStreamingQueue(queue ? queue : StartDefaultQueue());
            if (StreamingContext* context = GetStreamingContext(); context->servers)
                context->servers->Sort();
            InstallStreamingLayer();
            Dunvex::SFileEnableReadRetry(false);
            // Raised last, so that code asking IsInitialized() finds the manifest, queue and layer
            // already in place.
            SetRunning(true);
            result = true;
        }
    } else {
        Debug::PostError(0, "InitializeStreaming - Failed to change working directory", 1);
    }
    // Skipped if the directory never moved. A failure is reported but does not change the result.
    if (haveSaved && changed && !File::SetWorkingDirectory(saved))
        Debug::PostError(0, "InitializeStreaming - Failed to restore working directory", 1);
    return result;
}

void ShutdownStreaming() {
    if (!IsInitialized())
        return;
    if (IQueue* queue = GetStreamingQueue()) {
        // Withdrawn before it is stopped, so that MakeRangeLocal calls starting from now find no
        // queue and return false; they do not push to one that is ending.
        SetStreamingQueue(nullptr);
        queue->Stop();
    }
    SetRunning(false);
    // Handles the caller left open give their partial files back while the
    // storage side still runs: each is closed in full (bitfield and trailer on
    // disk, lock gone) instead of being abandoned with its fetched chunks.
    CloseAllStreamedFiles();
    // Called without the storage mutex, because it waits for a thread that may need it.
    Storage::StopStorageThread();
    DestroyStreamingContext();
    RemoveStreamingLayer();
    Storage::ClearStorageIds();
}

void PushLayerOnGlobalStack(const File::FileStackOp* table) {
    File::PushFileStackLayer(File::GetFileStack(), table);
}

void InstallStreamingLayer() {
    // The hook and the seam go up with the layer, before any thread can reach it.
    File::SetStreamingHook(FileStack_Streaming, Storage::ClearStorageIds);
    Dunvex::SetStreamingSeam(&kSeam);
    PushLayerOnGlobalStack(FileStack_Streaming);
}

bool PopFileStackLayerIf(const File::FileStackOp* table) {
    return File::PopFileStackLayer(File::GetFileStack(), table);
}

void RemoveStreamingLayer() {
    // If the layer was not on the stack there is nothing to shut down, so a second call is
    // harmless.
    if (!PopFileStackLayerIf(FileStack_Streaming))
        return;
    // The layer is already off the global stack, so a stack holding just this table is built to
    // carry the shutdown operation to it. The layers below on the global stack do not receive it.
    File::FileStackLayer* detached = File::MakeFileStackLayer(FileStack_Streaming);
    // Held across the dispatch and given back after it, so that the layer outlives its own
    // shutdown.
    File::RetainFileStackLayer(detached);
    File::OpParams params{};
    params.op = File::Op::Shutdown;
    params.infoIndex = -1;
    File::DispatchFileStackOp(&detached, &params);
    File::ReleaseFileStackLayer(detached);
}

// ---- The synchronous request ----------------------------------------------------------

bool MakeRangeLocal(File::FileHandle* handle, uint64_t offset, uint64_t length, RequestStatus* status,
                    uint32_t tag) {
    // Without a queue nothing can be fetched, so the call fails before a guard or request is made
    // and `status` is left untouched.
    IQueue* queue = GetStreamingQueue();
    if (!queue)
        return false;
    StorageGuard guard;
    Storage::AcquireStorageFile(guard, handle);
    Request* request = Request::Create(guard, offset, length);
    request->tag = tag;
    bool result = false;
    // The state the request was created with picks the path: already local, to be fetched, or not
    // available.
    switch (request->state.load(std::memory_order_relaxed)) {
        case REQUEST_LOCAL:
            queue->CompleteLocal(request);
            result = true;
            break;
        case REQUEST_PENDING: {
            queue->Push(request);
            int32_t state = REQUEST_PENDING;
            bool stopped = false;
            // Waits in slices and not once for the whole time, so the state is looked at again
            // even if no signal comes. A signal that finds the request still pending uses up one
            // slice, as the last share may be gone before the next piece is queued.
            for (int wait = 0; wait < kRangeWaitSlices && !stopped; ++wait) {
                const int32_t signalled = WaitRequest(request, g_rangeWaitSliceMs.load());
                state = request->state.load(std::memory_order_acquire);
                // Local counts only together with a signal, while a cancelled or failed state ends
                // the wait either way.
                stopped = (signalled != 0 && state == REQUEST_LOCAL) || state == REQUEST_CANCELLED ||
                          state == REQUEST_FAILED;
            }
            // All slices are used up. The request is cancelled and the local copy of the state is
            // set by hand, since the loop left it with an older value.
            if (!stopped) {
                CancelRequest(request);
                state = REQUEST_CANCELLED;
            }
            // A timeout or cancellation is reported as pending, not as failed, so the caller can
            // tell a slow fetch from a refused one. This can go with a true result if the bytes
            // are on disk after all.
            if (status)
                status->status = state == REQUEST_LOCAL                                     ? kStatusLocal
                                 : (state == REQUEST_PENDING || state == REQUEST_CANCELLED) ? kStatusPending
                                                                                            : kStatusFailed;
            // Only bytes on disk count: a refused or abandoned fetch is a failed download.
            result = state == REQUEST_LOCAL ||
                     (guard.file && Storage::IsStorageRangeLocal(guard.file, static_cast<int64_t>(offset),
                                                                 static_cast<int64_t>(length)));
            break;
        }
        default:
            queue->CompleteUnavailable(request);
            // A handle with no storage file is not streamed and has nothing to fetch, so it counts
            // as local. With a storage file, this state means the request was refused.
            result = guard.file == nullptr;
            if (status)
                status->status = result ? kStatusLocal : kStatusRefused;
            break;
    }
    // Gives back this function's own reference, after the last use of the request.
    request->Release();
    guard.Reset();
    return result;
}

// ---- Queries --------------------------------------------------------------------------

namespace {
// Asks only the layers below streaming, so a file that the manifest lists but that is not on disk
// does not show up. The lookup hands out a reference to the layer, which is released before
// returning.
uint32_t KindOnDisk(const char* path) {
    File::FileStackLayer* below = nullptr;
    File::GetFileStackBelowStreaming(&below);
    const uint32_t kind = File::GetPathTypeOnStack(&below, path);
    File::ReleaseFileStackLayer(below);
    return kind;
}

// The storage file of the path's id, existing ones only (or made when `create`).
StorageGuard StorageOfPath(const char* path, bool create) {
    // The guard's flag means existing only, the opposite of `create`, hence the negation.
    return StorageGuard(Storage::GetStorageId(path), !create);
}
}  // namespace

bool IsFileOnDisk(const char* path) {
    return KindOnDisk(path) == File::PathKind::File;
}
bool IsDirectoryOnDisk(const char* path) {
    return KindOnDisk(path) == File::PathKind::Directory;
}
bool ExistsOnDisk(const char* path) {
    return KindOnDisk(path) != File::PathKind::Absent;
}

// The size is the manifest's, so it is known before any byte is fetched. `*size` is zeroed first
// and stays 0 on each failure, and a null `size` turns the call into a test for whether the file
// is listed.
bool GetStreamedFileSize(const char* path, uint64_t* size) {
    if (size)
        *size = 0;
    if (!IsInitialized() || !path)
        return false;
    const Manifests::FileItem* item = FindManifestFile(Storage::GetStorageId(path));
    if (!item)
        return false;
    if (size)
        *size = static_cast<uint64_t>(item->size);
    return true;
}

// Answers 1 for local, 0 for not and -1 for a null path. Without streaming the answer is 1 even
// for a null path, since that is tested first.
int IsStreamedRangeLocal(const char* path, int64_t offset, int64_t length) {
    if (!IsInitialized())
        return 1;
    if (!path)
        return -1;
    // No storage file is made just to ask. If none exists, or the length is zero, the answer stays
    // 1.
    StorageGuard storage = StorageOfPath(path, false);
    int answer = 1;
    if (length != 0 && storage.file)
        answer = Storage::IsStorageRangeLocal(storage.file, offset, length) ? 1 : 0;
    storage.Reset();
    return answer;
}

uint64_t GetLocalAmountOfRange(File::FileHandle* handle, int64_t offset, int64_t length) {
    StorageGuard storage;
    Storage::AcquireStorageFile(storage, handle);
    // All bits set means the handle has no storage file, which keeps it apart from a real amount
    // of 0.
    uint64_t amount = ~0ull;
    if (storage.file)
        amount = static_cast<uint64_t>(Storage::GetStorageLocalBytes(storage.file, offset, length));
    storage.Reset();
    return amount;
}

uint64_t GetLocalAmount(File::FileHandle* handle) {
    StorageGuard storage;
    Storage::AcquireStorageFile(storage, handle);
    uint64_t amount = ~0ull;
    if (storage.file)
        amount = static_cast<uint64_t>(Storage::GetStorageLocalBytes(storage.file, 0, storage.file->size));
    storage.Reset();
    return amount;
}

uint64_t GetLocalAmountOfPath(const char* path, int64_t offset, int64_t length) {
    // With the storage side stopped, or no path, the whole length counts as local.
    if (!path || !Storage::IsStorageStarted())
        return static_cast<uint64_t>(length);
    // Makes the storage file if needed, so a file nobody has opened yet is measured as well. If
    // that gives none, the amount is 0 and not the all-ones value of the handle versions.
    StorageGuard storage = StorageOfPath(path, true);
    uint64_t amount = 0;
    if (storage.file)
        amount = static_cast<uint64_t>(Storage::GetStorageLocalBytes(storage.file, offset, length));
    storage.Reset();
    return amount;
}

bool MarkStreamedRangeRemote(const char* path, int64_t offset, int64_t length) {
    // Checked before the mutex is taken: the mutex is not set up before the first start, and the
    // check itself takes the spin lock, which comes first in the lock order.
    if (!Storage::IsStorageStarted())
        return false;
    StorageGuard storage = StorageOfPath(path, true);
    bool ok = false;
    if (storage.file) {
        Lock::ScopedLock lock(Storage::StorageMutex());
        ok = Storage::MarkStorageRangeRemote(storage.file, offset, length);
    }
    storage.Reset();
    return ok;
}

// ---- Settings -------------------------------------------------------------------------

void SetTransportCookie(const char* name, const char* value) {
    Transport::TransportSettings::Get().SetCookie(name, value);
}
void SetTransportSynchronous(bool value) {
    Transport::TransportSettings::Get().SetSynchronous(value);
}
void SetTransportTimeout(int32_t milliseconds) {
    Transport::TransportSettings::Get().SetTimeout(milliseconds);
}
void CancelManifestDownload() {
    // Calls the overload that takes a context, not itself.
    CancelManifestDownload(GetStreamingContext());
}
void PauseStreaming() {
    // There is no queue before start-up and after shutdown, and the call then does nothing;
    // resuming and draining work the same way.
    if (IQueue* queue = GetStreamingQueue())
        queue->Pause();
}
void ResumeStreaming() {
    if (IQueue* queue = GetStreamingQueue())
        queue->Resume();
}
void DrainStreamingQueue() {
    if (IQueue* queue = GetStreamingQueue())
        queue->Drain();
}

void StartDownloadStatistics() {
    DownloadStatistics& statistics = GetDownloadStatistics();
    statistics.Restart();
    // Zero bytes are recorded to give the restarted statistics a first sample. With the storage
    // side running this needs its mutex, as downloads on other threads record there too; otherwise
    // the mutex may not be set up, so the sample is recorded without it.
    if (Storage::IsStorageStarted()) {
        Lock::ScopedLock lock(Storage::StorageMutex());
        Storage::AddDownloadedBytes(0);
    } else {
        RecordDownloadedBytes(statistics, 0);
    }
    // Switched on only after the restart and the first sample are done.
    statistics.enabled = true;
}

}  // namespace Corvanth::Streaming
