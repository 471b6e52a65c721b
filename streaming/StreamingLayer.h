// The streaming file-system layer: pushed on the global file stack while
// streaming runs, it makes every file the manifest lists openable, listable and
// readable at any offset through the ordinary core file API, while its chunks
// are still on the servers. Paths the manifest does not list pass to the layers
// below untouched.
//
// A streamed handle is one calloc'd block: a core handle record whose extension
// is the streaming data (StorageFile.h), followed by a copy of the path. All
// opens of one streamed file share that record and count it; the last Close, or
// the layer's shutdown (CloseAllStreamedFiles), frees it.
//
// Threads: any thread may run file operations through the layer. The open-file
// map has its own mutex, held by Open across its storage calls, by Close while
// it counts down and by the shutdown; the storage side never takes it. Reads of
// one file from several threads run in parallel, each fetching its own missing
// pieces.
#pragma once

#include <cstdint>

#include "core/file/FileStack.h"
#include "streaming/ManifestItem.h"
#include "streaming/StorageFile.h"

namespace Corvanth::Streaming {

// The layer's operation table; its address is the layer's identity.
extern const File::FileStackTable FileStack_Streaming;

// Bit of the open-flag word that asks for the split layout (data file and
// ".meta") instead of the single-file layout.
inline constexpr uint32_t kOpenSplitLayout = 0x8000;

// Codes and severities the layer posts.
inline constexpr int32_t kFetchErrorCode = 104;
inline constexpr int32_t kFetchErrorSeverity = 4;
inline constexpr int32_t kOpenErrorSeverity = 20;

// Streaming runs, the path is not null and the manifest has a valid (present
// and active) item for it.
bool IsStreamedPath(const char* path);
// The manifest's active file item for `id`, or null.
const Manifests::FileItem* FindManifestFile(Storage::StorageId id);
// Frees every open streamed handle (their guards reset) and the open-file map.
void CloseAllStreamedFiles();
// The read path of ReadAt on a streamed handle: local pieces from the partial
// file, missing ones from the remote source. `count` may be shortened to the
// end of the file.
bool FetchData(Storage::StorageFile* file, int64_t offset, int64_t* count, void* buffer);

}  // namespace Corvanth::Streaming
