// The storage side of streaming: its process-wide state, the "Streaming
// Storage Thread" that writes downloaded chunks into partial files, and the
// operations that plan, fetch and hand over the pieces of a read or a request.
//
// Missing chunks are fetched on the thread that needs them (a reading thread or
// the "StreamingProcessThread") into slots of the chunk buffer pool and queued
// on their storage file; the storage thread writes them, 1 MiB per turn for the
// lowest StorageId with queued data, and completes the requests they belong to.
//
// Lock order: the storage spin lock (start and stop), then the storage mutex
// (recursive: the map, reference counts, write queues, statistics sampling and
// every partial-file write), then the pool mutex. No thread waits for the spin
// lock while holding the storage mutex. Fetches from the servers run without
// the storage mutex. The streaming layer's open-file map mutex stays outside
// them all.
//
// Threads: start and stop on the streaming set-up thread; the rest on any thread.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "streaming/StorageFile.h"

namespace Corvanth::Streaming {
class Request;
}

namespace Corvanth::Storage {

// A turn of the storage thread writes about this much for one storage file.
inline constexpr int64_t kStorageTurnBytes = 1048576;
inline constexpr int64_t kFlushTurnBytes = 10485760;
// An aligned piece of more chunks than this is written on the reading thread.
inline constexpr uint32_t kMaxQueuedChunks = 127;

// Starts the storage side (map, mutex, event, thread). Answers false, with the
// side left stopped, when the thread cannot be created; true when it runs
// (also when it already did).
bool StartStorageThread();
// Stops the thread and frees the map; storage files still referenced live on
// and their later releases do nothing. Returns at once when stopped. Never
// call it with the storage mutex held: it waits for the thread, which may be
// waiting for that mutex.
void StopStorageThread();
bool IsStorageStarted();
// The started flag without the spin lock, for callers that may hold the
// storage mutex.
bool IsStorageStartedNoWait();

// The storage mutex; valid once the storage side was first started.
pthread_mutex_t* StorageMutex();
// Whether the storage side runs and is not stopping (storage mutex held or not).
bool IsStorageRunning();
// The storage file of `id` in the map, no reference added; storage mutex held.
StorageFile* FindStorageFileLocked(StorageId id);
// Inserts a new storage file under `id`; storage mutex held.
StorageFile* InsertStorageFileLocked(StorageId id);
// Whether the map exists (the storage side started and not yet stopped).
bool StorageMapExists();

// Hands `length` bytes at `offset`, held in the pool reservation `slot`, to
// the storage thread. Adds one reference and one pending share to the request
// and one use to the slots covering the bytes.
bool QueueWrite(StorageFile* file, Streaming::Request* request, int64_t offset, uint32_t length,
                SlotDescriptor slot);
// The same for bytes just downloaded: they count in the download statistics.
bool QueueDownloadedWrite(StorageFile* file, Streaming::Request* request, SlotDescriptor slot, int64_t offset,
                          uint32_t length);
// Storage mutex held.
void AddDownloadedBytes(uint64_t count);
// Writes queued items, at least one and stopping after the one that passes
// `budget`; answers whether the queue is empty now.
bool DrainWrites(StorageFile* file, int64_t budget);
bool FlushStorageFile(StorageFile* file);

// The next run of missing chunks of [offset, offset + length), widened to
// whole chunks; answers whether it reaches the end of the range.
bool FindRemoteSpan(StorageFile* file, int64_t offset, int64_t length, StorageRange& span);

inline constexpr uint32_t kPieceLocal = 1;
inline constexpr uint32_t kPieceRemoteAligned = 2;
inline constexpr uint32_t kPieceRemoteUnaligned = 3;
struct StoragePiece {
    int64_t offset;
    int64_t length;
    uint32_t chunkSize;  // the caller's
    uint32_t state;
};
void ClassifyPiece(StoragePiece& piece, int64_t pos, int64_t length, const StorageRange& span);

// A piece inside one chunk: the chunk is fetched and queued, the piece copied.
bool FetchUnaligned(StorageFile* file, void* destination, int64_t offset, int64_t length);
// Whole chunks into the caller's buffer, then queued (or written here when the
// pool has no room for them).
bool FetchAligned(StorageFile* file, void* buffer, int64_t offset, int64_t length);

// ProcessRequest's answers.
inline constexpr int kProcessDone = 0;     // nothing more to hand out
inline constexpr int kProcessMore = 1;     // call again for the next piece
inline constexpr int kProcessRefused = 2;  // no partial file, past the size, or the fetch failed
// No pool slot is free: not a refusal, the caller waits for slots to come back.
inline constexpr int kProcessNoBuffer = 3;
// Fetches the request's next missing piece and hands it to the storage thread.
int ProcessRequest(StorageFile* file, Streaming::Request* request);
// Drops one pending share (marking the request failed when `failed`); the last
// share decides its final state and signals it. Releases one reference.
// Answers the pending count left.
int32_t CompletePiece(Streaming::Request* request, bool failed);
int32_t AddRequestShare(Streaming::Request* request);

bool IsStorageFileRegistered(StorageId id);
bool HandleHasStorageFile(const File::FileHandle* handle);
void AdjustWaitCounter(int32_t* counter, bool decrement);
bool IsCounterZero(const int32_t* counter);

}  // namespace Corvanth::Storage
