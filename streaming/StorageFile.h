// Storage files: the one in-memory record per streamed file in use that ties
// its partial file on disk to the sources its missing chunks come from and to
// the queue of downloaded chunks waiting for the storage thread
// (StorageThread.h). Storage files live in the process-wide storage map under
// their StorageId while the storage side runs, and are shared by counting: each
// user holds a StorageGuard, and the release of the last one destroys the file.
//
// Ownership: a storage file owns its partial file, its sources and its queued
// write items (which hold uses of pool slots and, with a request, one reference
// and one `pending` share of it). A guard holds one reference of its file.
//
// Threads: any thread may assign, copy and release guards. The map, every
// reference count and every write queue change under the storage mutex (a
// recursive mutex; see StorageThread.h for the lock order). The other fields of
// a storage file are set by the streaming layer's open and read by the fetch
// paths on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "core/file/FileHandle.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/PartialFileBase.h"
#include "streaming/StorageId.h"
#include "streaming/StorageSource.h"

namespace Corvanth::Streaming {
class Request;
}

namespace Corvanth::Storage {

// A source that holds nothing: it stands second in the search order.
class CacheSource final : public StorageSource {
  public:
    CacheSource() : StorageSource(SourceKind::Cache) {}
    bool Read(void*, int64_t, int64_t) override { return false; }
    bool SkipLocalHead(StorageRange&) override { return false; }
    bool MeasureRemoteRun(StorageRange&) override { return false; }
    void AlignToChunks(StorageRange&) override {}
};

// The download servers as a source: a byte range of one streamed file through
// the streaming transport, from the servers the manifest names for it.
class HttpSource final : public StorageSource {
  public:
    HttpSource(StorageId id, int64_t size) : StorageSource(SourceKind::Http), storageId(id), size(size) {}
    // False at once when the file's manifest item is missing or inactive; a
    // failed fetch switches off the servers that may be switched off.
    bool Read(void* destination, int64_t offset, int64_t length) override;
    bool SkipLocalHead(StorageRange&) override { return false; }
    bool MeasureRemoteRun(StorageRange&) override { return false; }
    void AlignToChunks(StorageRange&) override {}

    StorageId storageId;
    int64_t size;
};

// One downloaded piece waiting to be written.
struct WriteItem {
    Streaming::Request* request;  // null for pieces of a reading thread
    SlotDescriptor slot;
    int64_t offset;
    uint32_t length;
};

struct StorageFile {
    StorageFile();
    ~StorageFile();  // drops the queued items and their slots, deletes the sources
    StorageFile(const StorageFile&) = delete;
    StorageFile& operator=(const StorageFile&) = delete;

    int64_t size = 0;
    uint32_t chunkSize;
    std::atomic<int32_t> references{1};
    PartialFileBase* partialFile = nullptr;
    CacheSource* cacheSource = nullptr;
    HttpSource* remoteSource = nullptr;
    std::deque<WriteItem> writeQueue;
};

class StorageGuard {
  public:
    StorageGuard() = default;
    // Assign(id, lookupOnly).
    StorageGuard(StorageId id, bool lookupOnly);
    // A lookup of the other guard's id.
    StorageGuard(const StorageGuard& other);
    StorageGuard& operator=(const StorageGuard& other);
    // The guard is not released by its destructor: its owner resets it, as
    // the streaming layer does with its handles' guards.
    ~StorageGuard() = default;

    // Points the guard at the storage file of `id` (made unless lookupOnly)
    // and releases what it held before; id 0 is kept when nothing was found.
    void Assign(StorageId id, bool lookupOnly);
    // Releases the storage file it holds, and forgets it.
    void Reset();

    StorageId id = kNoStorageId;
    StorageFile* file = nullptr;
};

// What the streaming layer hangs on each of its handles through the core
// record's extension pointer. The header's tag marks the block as streaming's,
// and its second word is non-zero, so the layers below leave the handle's
// sizes (the manifest size) alone.
inline constexpr uint32_t kStreamingDataTag = 0x7374726d;
struct StreamingData {
    File::FileHandleExtension header{kStreamingDataTag, 1, {}};
    StorageGuard guard;
    StorageId storageId = kNoStorageId;
    uint32_t openCount = 0;
};
// The block of a streamed handle, or null for a handle of another layer.
StreamingData* GetStreamingData(const File::FileHandle* handle);
void SetStreamingData(File::FileHandle* handle, StreamingData* data);

// Empties `guard`, then, for a streamed handle, looks its storage file up
// without making one. Answers `guard`.
StorageGuard& AcquireStorageFile(StorageGuard& guard, const File::FileHandle* handle);
// Drops one reference of the storage file of `id`; the last one destroys it.
// Nothing for 0 or while the storage side is stopped.
void ReleaseStorageFile(StorageId id);
// Takes the file out of the map when nobody acquired it again meanwhile;
// answers whether the caller may destroy it. Storage mutex held.
bool RemoveStorageFile(StorageFile* file);

void AttachCacheSource(StorageFile* file);
void AttachHttpSource(StorageFile* file, StorageId id, int64_t size);
void SetPartialFile(StorageFile* file, PartialFileBase* partialFile, int64_t size);

// Forwarders to the partial file or the remote source; false (0) without it.
bool IsWholeFileLocal(StorageFile* file);
bool ReadPartialFile(StorageFile* file, void* destination, int64_t offset, int64_t length);
bool WriteStorageChunks(StorageFile* file, const void* data, int64_t offset, int32_t length);
bool IsStorageRangeLocal(StorageFile* file, int64_t offset, int64_t length);
int64_t GetStorageLocalBytes(StorageFile* file, int64_t offset, int64_t length);
bool MarkStorageRangeRemote(StorageFile* file, int64_t offset, int64_t length);
bool StorageMatches(StorageFile* file, const char* path, int64_t size, int32_t version);
bool StorageHasVersion(StorageFile* file, int32_t version);
bool ReadRemoteRange(StorageFile* file, const StorageRange& range, void* destination);

}  // namespace Corvanth::Storage
