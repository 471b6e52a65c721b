// The archive library's one way to content streaming. Streaming fills the
// seam when it starts (SetStreamingSeam, SetStreamingInitialized) and clears it
// when it stops; the library never links streaming's code. Until then every
// answer is "not streamed": no storage behind any file, streaming not
// initialized, every range and file local, offsets unchanged.
//
// A storage guard holds one reference on a storage file and gives it back when
// it goes away. The partial file it points to belongs to that storage and is
// valid while the guard lives. Any thread may call these functions; the seam
// itself is set once, before the archive library is used from other threads.
#pragma once

#include <cstdint>

#include "archive/Archive.h"
#include "archive/IOStack.h"
#include "core/file/FileHandle.h"

namespace Corvanth::Dunvex {

using StorageId = std::uint32_t;

// The partial file behind a streamed storage: which byte ranges are present
// locally, and forgetting ranges so that their next read fetches them again.
class StoragePartialFile {
  public:
    // True when every chunk the range touches is local.
    virtual bool IsRangeLocal(std::uint64_t position, std::uint64_t length) = 0;
    // Clears the local state of every chunk the range touches; true.
    virtual bool ResetRange(std::uint64_t offset, std::uint64_t length) = 0;

  protected:
    ~StoragePartialFile() = default;
};

struct StreamingSeam {
    // Takes a reference on the storage of a streamed file: its id (0 when the
    // handle is not streamed) and its partial file (null when it has none).
    StorageId (*acquireStorageFile)(File::FileHandle* handle, StoragePartialFile** partial);
    void (*releaseStorageFile)(StorageId id);
    // The path of the storage file, for the repair log; null when unknown.
    const char* (*storagePath)(StorageId id);
    // 1 when the named file of the archive (0: all open archives) is wholly
    // local, 0 when not, -1 when it cannot be looked up.
    int (*isArchiveFileLocal)(ArchiveHandle archive, const char* name);
    // An archive offset or length in the archive's storage file.
    std::uint64_t (*archiveToStorageOffset)(ArchiveHandle archive, std::uint64_t value);
    // Whether a logical range of an open archive file is local.
    bool (*isLogicalLocal)(HSFILE file, std::uint64_t offset, std::uint64_t length);
};

// Null restores the "not streamed" answers.
void SetStreamingSeam(const StreamingSeam* seam);
void SetStreamingInitialized(bool initialized);
bool IsStreamingInitialized();

class StorageGuard {
  public:
    StorageGuard() = default;
    ~StorageGuard() { Release(); }
    StorageGuard(const StorageGuard&) = delete;
    StorageGuard& operator=(const StorageGuard&) = delete;
    StorageGuard(StorageGuard&& other) noexcept : id_(other.id_), partial_(other.partial_) {
        other.id_ = 0;
        other.partial_ = nullptr;
    }

    StorageId id() const { return id_; }
    StoragePartialFile* partial() const { return partial_; }
    bool empty() const { return id_ == 0; }
    // The storage file's path, or "" when unknown.
    const char* path() const;
    void Release();

  private:
    friend StorageGuard AcquireStorageFile(File::FileHandle* handle);
    StorageId id_ = 0;
    StoragePartialFile* partial_ = nullptr;
};

// Empty for null and for a handle that is not streamed.
StorageGuard AcquireStorageFile(File::FileHandle* handle);
void ReleaseStorageFile(StorageId id);

int IsArchiveFileLocal(ArchiveHandle archive, const char* name);
std::uint64_t ArchiveToStorageOffset(ArchiveHandle archive, std::uint64_t value);
bool IsLogicalLocalHelper(HSFILE file, std::uint64_t offset, std::uint64_t length);

// 1 when the range of the streamed file is local or nothing is streamed, else 0.
int IsRangeLocal(File::FileHandle* file, std::uint64_t position, std::uint64_t length);

}  // namespace Corvanth::Dunvex
