/*
 * Ties guards, counted storage files and their byte sources together. A guard names a file by id:
 * Assign looks it up or makes it under the storage mutex and takes a reference, and
 * ReleaseStorageFile gives it back and deletes the file with the last one. Streamed handles lead
 * to their file through the extension block, from which AcquireStorageFile fills a guard. The
 * attach functions and SetPartialFile replace what a file owns, and the forwarders at the end pass
 * reads, writes and queries on to it.
 */
#include "streaming/StorageFile.h"

#include <type_traits>

#include "core/thread/Lock.h"
#include "streaming/StorageThread.h"
#include "streaming/StreamingContext.h"
#include "streaming/Transport.h"

namespace Corvanth::Storage {

// GetStreamingData casts a pointer to the header back to the whole block, which is valid only
// while the header is the first member of a standard-layout type.
static_assert(std::is_standard_layout_v<StreamingData>, "the extension header must start the block");

StorageFile::StorageFile() : chunkSize(GetChunkSizeValue()) {}

StorageFile::~StorageFile() {
    // A request's guard keeps its file alive, so what is left here came from
    // reading threads: the chunks stay remote.
    for (const WriteItem& item : writeQueue)
        ChunkBufferPool::Release(item.slot);
    writeQueue.clear();
    delete partialFile;
    delete cacheSource;
    delete remoteSource;
}

// ---- Guards ------------------------------------------------------------------------

StorageGuard::StorageGuard(StorageId id, bool lookupOnly) {
    Assign(id, lookupOnly);
}

StorageGuard::StorageGuard(const StorageGuard& other) {
    // Looks the id up again rather than copying the pointer, so the copy counts its own reference,
    // and is empty if the file has left the map.
    Assign(other.id, true);
}

StorageGuard& StorageGuard::operator=(const StorageGuard& other) {
    if (this != &other)
        Assign(other.id, true);
    return *this;
}

void StorageGuard::Assign(StorageId newId, bool lookupOnly) {
    StorageFile* previous = file;
    const StorageId previousId = id;
    StorageFile* found = nullptr;
    // The started flag is read without waiting for the spin lock: a release
    // may run with the storage mutex held (a completion callback on the
    // storage thread), and the mutex and the test under it settle a race
    // with the stop.
    if (newId != kNoStorageId && IsStorageStartedNoWait()) {
        Lock::ScopedLock lock(StorageMutex());
        if (IsStorageRunning()) {
            found = FindStorageFileLocked(newId);
            // A found file gets one more reference; a new one already starts at 1. Relaxed order
            // is enough because the mutex is held.
            if (found)
                found->references.fetch_add(1, std::memory_order_relaxed);
            else if (!lookupOnly)
                found = InsertStorageFileLocked(newId);
        }
    }
    file = found;
    // Released only after the new reference is taken: assigning the same id again moves the count
    // from 1 to 2 and back to 1, where the reverse order could destroy the file in between.
    if (previous)
        ReleaseStorageFile(previousId);
    id = found ? newId : kNoStorageId;
}

void StorageGuard::Reset() {
    if (file) {
        const StorageId held = id;
        // Both fields are cleared before the release, which may delete the file.
        file = nullptr;
        id = kNoStorageId;
        ReleaseStorageFile(held);
        return;
    }
    id = kNoStorageId;
}

StreamingData* GetStreamingData(const File::FileHandle* handle) {
    if (!handle || !handle->extension || handle->extension->tag != kStreamingDataTag)
        return nullptr;
    return reinterpret_cast<StreamingData*>(handle->extension);
}

void SetStreamingData(File::FileHandle* handle, StreamingData* data) {
    handle->extension = data ? &data->header : nullptr;
}

StorageGuard& AcquireStorageFile(StorageGuard& guard, const File::FileHandle* handle) {
    guard.Reset();
    if (StreamingData* data = GetStreamingData(handle))
        guard.Assign(data->storageId, true);
    return guard;
}

void ReleaseStorageFile(StorageId id) {
    if (id == kNoStorageId || !StorageMapExists())
        return;
    Lock::ScopedLock lock(StorageMutex());
    StorageFile* file = FindStorageFileLocked(id);
    if (!file)
        return;
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference;
    // RemoveStorageFile then has the final say. The delete runs with the storage mutex held.
    if (file->references.fetch_sub(1, std::memory_order_acq_rel) == 1 && RemoveStorageFile(file))
        delete file;
}

// ---- Sources -----------------------------------------------------------------------

void AttachCacheSource(StorageFile* file) {
    delete file->cacheSource;
    file->cacheSource = new CacheSource;
}

void AttachHttpSource(StorageFile* file, StorageId id, int64_t size) {
    delete file->remoteSource;
    file->remoteSource = new HttpSource(id, size);
}

void SetPartialFile(StorageFile* file, PartialFileBase* partialFile, int64_t size) {
    file->size = size;
    // Installing the same object again changes only the size; going on would delete the object
    // about to be stored.
    if (partialFile == file->partialFile)
        return;
    delete file->partialFile;
    file->partialFile = partialFile;
}

bool HttpSource::Read(void* destination, int64_t offset, int64_t length) {
    Streaming::StreamingContext* context = Streaming::GetStreamingContext();
    auto it = context->fileItems.find(storageId);
    if (it == context->fileItems.end() || !it->second.active)
        return false;
    const Streaming::Manifests::FileItem& item = it->second;
    Streaming::Transport::TransportRequest request;
    request.url = Streaming::GetFileURL(context, storageId);
    request.remotePath = item.path + item.name;
    request.transport = item.transport;
    request.maxAttempts = Streaming::GetServerMaxRetry(context, request.url.c_str(), storageId);
    request.servers = context->servers;
    // The extra reference keeps the server list through the fetch and the handling of its failure;
    // the matching Release comes last.
    if (request.servers)
        request.servers->AddRef();
    const bool ok = Streaming::Transport::FetchRange(request, destination, size, offset,
                                                     static_cast<int32_t>(static_cast<uint32_t>(length)));
    if (!ok)
        Streaming::DeactivateServersFor(context, request.url.c_str(), storageId);
    if (request.servers)
        request.servers->Release();
    return ok;
}

// ---- Forwarders --------------------------------------------------------------------

bool IsWholeFileLocal(StorageFile* file) {
    // Measures against the storage file's size field, not a size asked of the partial file.
    return file->partialFile && file->partialFile->IsRangeLocal(0, file->size);
}
bool ReadPartialFile(StorageFile* file, void* destination, int64_t offset, int64_t length) {
    return file->partialFile && file->partialFile->Read(destination, offset, length);
}
bool WriteStorageChunks(StorageFile* file, const void* data, int64_t offset, int32_t length) {
    return file->partialFile && file->partialFile->WriteChunks(data, offset, length);
}
bool IsStorageRangeLocal(StorageFile* file, int64_t offset, int64_t length) {
    return file->partialFile && file->partialFile->IsRangeLocal(offset, length);
}
int64_t GetStorageLocalBytes(StorageFile* file, int64_t offset, int64_t length) {
    // 0 stands both for no partial file and for one with nothing local in the range.
    return file->partialFile ? file->partialFile->GetLocalBytesInRange(offset, length) : 0;
}
bool MarkStorageRangeRemote(StorageFile* file, int64_t offset, int64_t length) {
    return file->partialFile && file->partialFile->MarkRangeRemote(offset, length);
}
bool StorageMatches(StorageFile* file, const char* path, int64_t size, int32_t version) {
    return file->partialFile && file->partialFile->Matches(path, size, version);
}
bool StorageHasVersion(StorageFile* file, int32_t version) {
    return file->partialFile && file->partialFile->HasVersion(version);
}
bool ReadRemoteRange(StorageFile* file, const StorageRange& range, void* destination) {
    // Goes straight to the remote source: the cache source is not asked, and the range's
    // chunkCount and reachesEnd are not used.
    return file->remoteSource && file->remoteSource->Read(destination, range.offset, range.length);
}

}  // namespace Corvanth::Storage
