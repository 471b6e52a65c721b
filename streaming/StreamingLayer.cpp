/*
 * Answers file operations for paths the manifest lists and hands the rest to the next layer
 * through PassDown. Open turns the path into a storage id, looks it up with FindManifestFile and
 * binds a shared handle to a storage file. ReadAt later reaches that storage file from the handle
 * and lets FetchData assemble the bytes, piece by piece, from the partial file or a remote source.
 * Operations that get a handle instead of a path recognise a streamed one by its streaming data or
 * storage file.
 */
#include "streaming/StreamingLayer.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/thread/Lock.h"
#include "streaming/PartialFile.h"
#include "streaming/SplitPartialFile.h"
#include "streaming/StorageThread.h"
#include "streaming/Streaming.h"
#include "streaming/StreamingContext.h"
#include "streaming/StreamingSettings.h"

namespace Corvanth::Streaming {
namespace {

using File::FileHandle;
using File::FileStackLayer;
using File::OpParams;
using Storage::StorageFile;
using Storage::StorageGuard;
using Storage::StorageId;
using Storage::StreamingData;

// Bounds both the fetch error text and the directory entry names handed to callbacks; snprintf
// cuts anything beyond 1023 characters.
inline constexpr int kNameBuffer = 1024;

// Nothing in the program writes through a streamed handle; the switches stay
// for the write path's two forms.
constinit bool g_streamedWritesEnabled = false;
// Consulted only once writes are enabled. MarkWritten receives the offset and count but not the
// buffer, so this form records a range without storing bytes.
constinit bool g_streamedWritesMarkOnly = false;

using OpenFileMap = std::map<StorageId, FileHandle*>;
// The mutex guards the map pointer, the map and the open counts of the handles in it. The map is
// created by the first streamed open and deleted by CloseAllStreamedFiles.
constinit Lock::LazyMutex g_openFilesMutex{};
constinit OpenFileMap* g_openFiles = nullptr;

pthread_mutex_t* OpenFilesMutex() {
    return Lock::GetLazyMutex(&g_openFilesMutex);
}

// Call this with the open-file mutex held, because the null test and the allocation are separate
// steps. Code that only removes entries tests g_openFiles itself and so does not create a map.
OpenFileMap& OpenFiles() {
    if (!g_openFiles)
        g_openFiles = new OpenFileMap;
    return *g_openFiles;
}

// Dispatching from the next layer, not from the top of the stack, keeps the operation from coming
// back into this layer.
bool PassDown(FileStackLayer** self, OpParams* params) {
    return File::DispatchFileStackOp(&(*self)->next, params);
}

// The handle block: the core record, the streaming data, the path copy.
struct StreamedHandleBlock {
    // This member must stay first: FreeStreamedHandle casts the handle's address back to the
    // block's address.
    FileHandle handle;
    StreamingData data;
};

// One allocation holds the block, the path and its terminator, so a path of 10 characters adds 11
// bytes. The result is null when memory runs out. The zeroed memory from calloc gives the core
// record its starting values.
FileHandle* MakeStreamedHandle(const char* path) {
    const size_t pathLength = std::strlen(path);
    void* memory = std::calloc(1, sizeof(StreamedHandleBlock) + pathLength + 1);
    if (!memory)
        return nullptr;
    auto* block = static_cast<StreamedHandleBlock*>(memory);
    // The memory is raw, so the streaming data with its guard is constructed in place;
    // FreeStreamedHandle has to run the matching destructor by hand.
    new (&block->data) StreamingData;
    char* copy = reinterpret_cast<char*>(block + 1);
    std::memcpy(copy, path, pathLength + 1);
    // The path points into the handle's own block, so it lives as long as the handle and does not
    // depend on the caller's string.
    block->handle.path = copy;
    Storage::SetStreamingData(&block->handle, &block->data);
    return &block->handle;
}

// The guard is reset while the block is still intact, then the streaming data is destroyed. The
// memory came from calloc, so it goes back through free and not delete. The path copy goes with
// it.
void FreeStreamedHandle(FileHandle* handle) {
    auto* block = reinterpret_cast<StreamedHandleBlock*>(handle);
    block->data.guard.Reset();
    block->data.~StreamingData();
    std::free(block);
}

// Assigning an empty record first clears whatever the caller left in it. The kind is not set here;
// StreamingGetFileInfo sets it afterwards for queries by path.
void FillStreamedInfo(File::FileInfo& info, const char* name, uint64_t size) {
    info = {};
    info.name = name;
    info.size = size;
    info.attributes = File::Attribute::Normal;
    info.isPlainFile = true;
}

// `what` names the piece: "local", "remote aligned" or "remote unaligned".
void PostFetchError(const char* what, int64_t offset, int64_t length) {
    char text[kNameBuffer];
    std::snprintf(text, sizeof text, "%s - fail to fetch %s data: offset %lld amount %lld", "FetchData", what,
                  static_cast<long long>(offset), static_cast<long long>(length));
    Debug::PostError(kFetchErrorCode, text, kFetchErrorSeverity);
}

// ---- The operations -------------------------------------------------------------------

bool StreamingOpen(FileStackLayer** self, OpParams* params) {
    const StorageId id = Storage::GetStorageId(params->path);
    const Manifests::FileItem* item = FindManifestFile(id);
    if (!item)
        return PassDown(self, params);
    // The mutex is held from the search to the insertion. Otherwise two threads opening the same
    // file could both miss it in the map and build two handles for one storage id.
    Lock::ScopedLock lock(OpenFilesMutex());
    OpenFileMap& open = OpenFiles();
    if (auto it = open.find(id); it != open.end()) {
        // A repeated open shares the existing handle and leaves its flags as the first open set
        // them. After two opens the count is 2, and the first Close brings it to 1 without freeing
        // anything.
        Storage::GetStreamingData(it->second)->openCount += 1;
        params->handle = it->second;
        return true;
    }
    FileHandle* handle = MakeStreamedHandle(params->path);
    if (!handle)
        return false;
    StorageGuard storage(id, false);
    StorageFile* file = storage.file;
    bool ok = file != nullptr;
    // The partial file lies at the item's canonical path: on a file system that
    // tells case apart, every spelling of the path must find the same file.
    const char* diskPath = item->localPath.empty() ? params->path : item->localPath.c_str();
    // A storage file that already matches this path, size and version keeps its partial file and
    // sources. Otherwise a partial file is opened, and the sources are attached only if that
    // succeeded.
    if (ok && !Storage::StorageMatches(file, diskPath, item->size, item->fileVersion)) {
        Storage::PartialFileBase* partial = nullptr;
        // Both layouts are opened through the layer below. Sent through the top of the stack, a
        // listed path would land in StreamingOpen again while this thread holds the open-file
        // mutex.
        if (params->flags & kOpenSplitLayout)
            partial = Storage::OpenSplitPartialFile(&(*self)->next, diskPath, item->size, item->fileVersion,
                                                    nullptr);
        else
            partial =
                Storage::OpenPartialFile(&(*self)->next, diskPath, item->size, item->fileVersion, nullptr);
        ok = partial != nullptr;
        if (ok) {
            Storage::SetPartialFile(file, partial, item->size);
            Storage::AttachCacheSource(file);
            Storage::AttachHttpSource(file, id, item->size);
        }
    }
    if (!ok) {
        // Also an open while the storage side is stopping: no storage file to read through.
        Debug::PostError(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file",
                         kOpenErrorSeverity);
        // The handle is not in the map yet and its own guard has not been assigned, so no other
        // thread can know of it and it can be freed directly.
        storage.Reset();
        FreeStreamedHandle(handle);
        return false;
    }
    StreamingData* data = Storage::GetStreamingData(handle);
    // The handle's guard is assigned before the local one is reset, so the storage file stays held
    // across the hand-over. It is released when the handle is freed.
    data->guard.Assign(id, true);
    data->storageId = id;
    data->openCount = 1;
    // No system descriptor belongs to this handle; its reads go through the storage file.
    handle->descriptor = -1;
    handle->openFlags = params->flags;
    handle->infoValid = true;
    FillStreamedInfo(handle->info, handle->path, static_cast<uint64_t>(item->size));
    FillStreamedInfo(data->header.info, handle->path, static_cast<uint64_t>(item->size));
    // Insertion comes after the record is filled, so a thread that waited on the mutex for the
    // same file finds a complete handle.
    open.emplace(id, handle);
    storage.Reset();
    params->handle = handle;
    return true;
}

bool StreamingClose(FileStackLayer** self, OpParams* params) {
    FileHandle* handle = params->handle;
    // The flush comes before the test for streaming data, so with the setting on it applies to
    // ordinary handles too. It also runs on a Close that merely lowers the open count.
    if (GetFlushOnClose())
        File::Flush(handle);
    StreamingData* data = Storage::GetStreamingData(handle);
    if (!data)
        return PassDown(self, params);
    {
        // The countdown and the removal share one lock with Open's search. Otherwise an Open could
        // find the handle after its count reached 0 and return a record that is about to be freed.
        Lock::ScopedLock lock(OpenFilesMutex());
        if (--data->openCount > 0)
            return true;
        if (g_openFiles)
            g_openFiles->erase(data->storageId);
    }
    // Once the entry is gone from the map no new Open can reach the handle, so it is freed after
    // the mutex is released.
    FreeStreamedHandle(handle);
    return true;
}

bool StreamingRead(FileStackLayer** self, OpParams* params) {
    StorageGuard storage;
    Storage::AcquireStorageFile(storage, params->handle);
    const bool streamed = storage.file != nullptr;
    // The guard served only to learn whether the handle has a storage file, so it is dropped
    // before the lower layers run.
    storage.Reset();
    // Streamed files are read only by offset.
    return streamed ? false : PassDown(self, params);
}

bool StreamingReadAt(FileStackLayer** self, OpParams* params) {
    StorageGuard storage;
    // The guard is kept until the fetch has finished, because FetchData works directly on the
    // storage file it holds.
    Storage::AcquireStorageFile(storage, params->handle);
    if (!storage.file)
        return PassDown(self, params);
    int64_t count = static_cast<int32_t>(params->count);
    const bool ok = FetchData(storage.file, static_cast<int64_t>(params->value), &count, params->buffer);
    // The count goes back to the caller only on success, shortened if the range ran past the end
    // of the file; after a failure it still holds the requested amount.
    if (ok)
        params->count = static_cast<uint32_t>(count);
    storage.Reset();
    return ok;
}

bool StreamingWriteAt(FileStackLayer** self, OpParams* params) {
    if (!Storage::GetStreamingData(params->handle))
        return PassDown(self, params);
    if (!g_streamedWritesEnabled)
        return false;
    StorageGuard storage;
    Storage::AcquireStorageFile(storage, params->handle);
    // A storage file without a partial file has nowhere to put the bytes, so the write fails.
    bool ok = storage.file && storage.file->partialFile;
    if (ok) {
        Lock::ScopedLock lock(Storage::StorageMutex());
        if (g_streamedWritesMarkOnly)
            storage.file->partialFile->MarkWritten(static_cast<int64_t>(params->value),
                                                   static_cast<int32_t>(params->count));
        else
            ok = storage.file->partialFile->Write(params->buffer, static_cast<int64_t>(params->value),
                                                  static_cast<int32_t>(params->count));
    }
    storage.Reset();
    return ok;
}

// The manifest size alone decides the kind: an item of size 0 is reported as a directory, any
// other size as a file.
uint32_t KindOfSize(int64_t size) {
    return size != 0 ? File::PathKind::File : File::PathKind::Directory;
}

bool StreamingGetPathType(FileStackLayer** self, OpParams* params) {
    if (!params->path) {
        // A null path still counts as an answered query, with the kind Absent. The info pointer is
        // optional here and below.
        if (params->info)
            params->info->kind = File::PathKind::Absent;
        return true;
    }
    // The answer comes from the manifest without looking at the disk, so a file of which nothing
    // has been downloaded yet already has its kind.
    if (const Manifests::FileItem* item = FindManifestFile(Storage::GetStorageId(params->path))) {
        if (params->info)
            params->info->kind = KindOfSize(item->size);
        return true;
    }
    return PassDown(self, params);
}

bool StreamingGetFileInfo(FileStackLayer** self, OpParams* params) {
    if (params->path) {
        const Manifests::FileItem* item = FindManifestFile(Storage::GetStorageId(params->path));
        if (!item)
            return PassDown(self, params);
        File::FileInfo* info = params->info;
        if (info) {
            FillStreamedInfo(*info, params->path, static_cast<uint64_t>(item->size));
            info->kind = KindOfSize(item->size);
        }
        // A file that exists below reports what is on disk.
        PassDown(self, params);
        // The lower layer's result is ignored: a file with nothing on disk yet still succeeds,
        // because the manifest lists it.
        return true;
    }
    if (!params->handle)
        return true;
    StreamingData* data = Storage::GetStreamingData(params->handle);
    if (!data)
        return PassDown(self, params);
    // A query by handle returns a pointer to the handle's own record. The size is taken from the
    // manifest again at each query; if the item is no longer active, the earlier size stays.
    params->info = &params->handle->info;
    if (const Manifests::FileItem* item = FindManifestFile(data->storageId))
        params->handle->info.size = static_cast<uint64_t>(item->size);
    return true;
}

bool StreamingFlush(FileStackLayer** self, OpParams* params) {
    // Only a streamed handle is answered here: the partial files' own flushes,
    // and every other file written while streaming runs, must reach the disk.
    if (!Storage::GetStreamingData(params->handle))
        return PassDown(self, params);
    StorageGuard storage;
    Storage::AcquireStorageFile(storage, params->handle);
    storage.Reset();
    return true;
}

// Deleting a listed path reports success and removes nothing. While streaming is not running
// IsStreamedPath answers false, so the delete reaches the layers below.
bool StreamingDelete(FileStackLayer** self, OpParams* params) {
    if (IsStreamedPath(params->path))
        return true;
    return PassDown(self, params);
}

// Collects the lower layers' entries into the map passed as context. Returning true keeps the
// enumeration going.
bool CollectDirectoryEntry(const File::DirEntry* entry) {
    auto& names = *static_cast<std::map<std::string, bool>*>(entry->context);
    names[entry->name] = entry->isDirectory;
    return true;
}

// Merges the folder on disk with the manifest's view of it, in a map so that a name found in both
// is reported once. With a.txt on disk and a.txt and b.txt in the manifest, the callback sees
// a.txt, then b.txt. Disk entries go in first and emplace does not replace them, so their
// directory flag wins.
bool StreamingProcessDirFast(FileStackLayer** self, OpParams* params) {
    std::map<std::string, bool> names;
    // The lower layers get a copy with the collecting callback, so the caller's own callback and
    // context stay intact for the loop at the end.
    OpParams below = *params;
    below.context = &names;
    below.callback = CollectDirectoryEntry;
    // The folder may exist only in the manifest: the answer below is not used.
    if (!params->path)
        return PassDown(self, params);
    PassDown(self, &below);
    for (const std::string& name : ListDirectoryFiles(params->path))
        names.emplace(name, false);
    for (std::string folder : ListSubdirectories(params->path)) {
        // Subdirectory names lose their last character, as in "maps/" becoming "maps", so that
        // they compare equal to the names from disk.
        if (!folder.empty())
            folder.pop_back();
        names.emplace(folder, true);
    }
    for (const auto& [name, isDirectory] : names) {
        char text[kNameBuffer];
        std::snprintf(text, sizeof text, "%s", name.c_str());
        const File::DirEntry entry{params->path, text, params->context, isDirectory};
        // A callback that returns false ends the enumeration and makes the whole operation return
        // false. Without a callback the loop has no effect.
        if (params->callback && !params->callback(&entry))
            return false;
    }
    return true;
}

// Streaming stops before the handles are freed. The lower layers shut down last, because the
// partial files were opened through them.
bool StreamingShutdownOp(FileStackLayer** self, OpParams* params) {
    ShutdownStreaming();
    CloseAllStreamedFiles();
    return PassDown(self, params);
}

}  // namespace

// Operations without an entry here get ForwardToLowerLayer and so bypass the streaming code.
const File::FileStackTable FileStack_Streaming = File::MakeFilledFileStackTable(
    File::ForwardToLowerLayer, {
                                   {File::Op::Close, StreamingClose},
                                   {File::Op::ProcessDirFast, StreamingProcessDirFast},
                                   {File::Op::GetPathType, StreamingGetPathType},
                                   {File::Op::Flush, StreamingFlush},
                                   {File::Op::GetInfo, StreamingGetFileInfo},
                                   {File::Op::Open, StreamingOpen},
                                   {File::Op::Read, StreamingRead},
                                   {File::Op::ReadAt, StreamingReadAt},
                                   {File::Op::Delete, StreamingDelete},
                                   {File::Op::WriteAt, StreamingWriteAt},
                                   {File::Op::Shutdown, StreamingShutdownOp},
                               });

// An inactive item is treated like a missing one. The pointer leads into the context's own map, so
// it is good only while that element stays there.
const Manifests::FileItem* FindManifestFile(StorageId id) {
    if (id == Storage::kNoStorageId)
        return nullptr;
    StreamingContext* context = GetStreamingContext();
    auto it = context->fileItems.find(id);
    if (it == context->fileItems.end() || !it->second.active)
        return nullptr;
    return &it->second;
}

// The running test comes first because FindManifestFile uses the streaming context without testing
// whether streaming runs.
bool IsStreamedPath(const char* path) {
    return IsInitialized() && path && FindManifestFile(Storage::GetStorageId(path));
}

// Frees the handles whatever their open counts, so callers must not use a streamed handle
// afterwards. The pointer is set back to null, which lets a later open start a new map.
void CloseAllStreamedFiles() {
    Lock::ScopedLock lock(OpenFilesMutex());
    if (!g_openFiles)
        return;
    for (auto& [id, handle] : *g_openFiles)
        FreeStreamedHandle(handle);
    delete g_openFiles;
    g_openFiles = nullptr;
}

// Fails on a null buffer or an offset at or past the end. A range that crosses the end is
// shortened: with a size of 1000, an offset of 800 and a count of 300, the count becomes 200.
bool FetchData(StorageFile* file, int64_t offset, int64_t* count, void* buffer) {
    if (!buffer || offset >= file->size)
        return false;
    if (offset + *count > file->size)
        *count = file->size - offset;
    // Without a partial file there are no local pieces to tell apart, so the whole range is one
    // read from the remote source.
    if (!file->partialFile)
        return file->remoteSource && file->remoteSource->Read(buffer, offset, *count);
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t position = offset;
    int64_t remaining = *count;
    // This window ends at -1, so the first pass of the loop is sure to look up a real one.
    Storage::StorageRange window{-1, 0, 0, false};
    while (remaining > 0) {
        // One lookup serves several pieces; the next is made only when the position has reached
        // the end of the window.
        if (position >= window.offset + window.length)
            Storage::FindRemoteSpan(file, position, remaining, window);
        Storage::StoragePiece piece{};
        piece.chunkSize = file->chunkSize;
        // Sets the state, offset and length of the next piece. The loop advances by that length,
        // so it relies on the length being above zero.
        Storage::ClassifyPiece(piece, position, remaining, window);
        bool ok = false;
        switch (piece.state) {
            case Storage::kPieceLocal:
                ok = Storage::ReadPartialFile(file, out, piece.offset, piece.length);
                if (!ok)
                    PostFetchError("local", piece.offset, piece.length);
                break;
            case Storage::kPieceRemoteAligned:
                ok = Storage::FetchAligned(file, out, piece.offset, piece.length);
                if (!ok)
                    PostFetchError("remote aligned", piece.offset, piece.length);
                break;
            case Storage::kPieceRemoteUnaligned:
                ok = Storage::FetchUnaligned(file, out, piece.offset, piece.length);
                if (!ok)
                    PostFetchError("remote unaligned", piece.offset, piece.length);
                break;
            default:
                Debug::PostError(kFetchErrorCode, "FetchData - invalid chunk state", kFetchErrorSeverity);
                break;
        }
        // One failed piece fails the whole read. The buffer may already hold the pieces before it,
        // so its contents mean nothing to the caller then.
        if (!ok)
            return false;
        // The output pointer and the position move together: after a local piece of 120 bytes out
        // of 200, the next piece lands 120 bytes into the buffer and 80 remain.
        out += piece.length;
        position += piece.length;
        remaining -= piece.length;
    }
    return true;
}

}  // namespace Corvanth::Streaming
