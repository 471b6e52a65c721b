// Content streaming as a whole: its start (manifest, storage thread, request
// queue, file-system layer, the archive library's seam) and its stop, the
// synchronous request that makes a byte range of a streamed file local while
// the caller waits, the questions about paths and streamed files, and the
// settings that reach the transport and the queue.
//
// Ownership: streaming owns the context, the storage side and the layer while
// it runs; a caller's queue stays the caller's. The default queue and the
// transport settings live until process exit.
//
// Threads: InitializeStreaming and ShutdownStreaming take no lock and run on
// one thread at a time. MakeRangeLocal and the queries may run on any thread;
// MakeRangeLocal blocks its caller while the "StreamingProcessThread" and the
// "Streaming Storage Thread" serve the request.
#pragma once

#include <cstdint>

#include "core/file/FileHandle.h"
#include "streaming/RequestQueue.h"

namespace Corvanth::Streaming {

// What MakeRangeLocal writes into a caller's record.
struct RequestStatus {
    int32_t status;
};
inline constexpr int32_t kStatusLocal = 0;
inline constexpr int32_t kStatusPending = 1;  // still pending, or cancelled
inline constexpr int32_t kStatusFailed = 2;
inline constexpr int32_t kStatusRefused = 3;  // refused although the file is streamed

// MakeRangeLocal's wait, in slices of this many milliseconds, at most this
// many slices.
inline constexpr uint32_t kRangeWaitSliceMs = 3600000;
inline constexpr int kRangeWaitSlices = 4;

// True when streaming runs after the call. A second call while it runs
// changes nothing. The working directory is the root (or the manifest's
// folder) only while the manifest loads and the threads start.
bool InitializeStreaming(const char* manifest, const char* root, IQueue* queue, const char* fallback);
// Safe when streaming is not running; streaming can start again afterwards.
void ShutdownStreaming();

void InstallStreamingLayer();
void PushLayerOnGlobalStack(const File::FileStackOp* table);
// Pops the layer when it is the top and runs its shutdown once.
void RemoveStreamingLayer();
// When the global top was made from `table`, the layer below becomes the top.
bool PopFileStackLayerIf(const File::FileStackOp* table);

// True when the range is local when the call returns; false without a queue,
// when the request failed or when the wait gave up (status 1) with the range
// still missing. A handle that is not streamed answers true with status 0.
bool MakeRangeLocal(File::FileHandle* handle, uint64_t offset, uint64_t length, RequestStatus* status,
                    uint32_t tag);

// The disk as the layers below streaming see it.
bool IsFileOnDisk(const char* path);
bool IsDirectoryOnDisk(const char* path);
bool ExistsOnDisk(const char* path);

bool GetStreamedFileSize(const char* path, uint64_t* size);
// 1 local (or nothing to ask), 0 not local, -1 for a null path.
int IsStreamedRangeLocal(const char* path, int64_t offset, int64_t length);
uint64_t GetLocalAmount(File::FileHandle* handle);
uint64_t GetLocalAmountOfRange(File::FileHandle* handle, int64_t offset, int64_t length);
uint64_t GetLocalAmountOfPath(const char* path, int64_t offset, int64_t length);
// Forgets the chunks covering the range, so that their next read fetches them.
bool MarkStreamedRangeRemote(const char* path, int64_t offset, int64_t length);

void SetTransportCookie(const char* name, const char* value);
void SetTransportSynchronous(bool value);
void SetTransportTimeout(int32_t milliseconds);
void CancelManifestDownload();
void PauseStreaming();
void ResumeStreaming();
void DrainStreamingQueue();

void StartDownloadStatistics();

}  // namespace Corvanth::Streaming
