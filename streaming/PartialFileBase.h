// Partial files: the on-disk form of a streamed file whose chunks arrive in any
// order, with a chunk bitfield that records which chunks are present. Two
// layouts share this base: PartialFile (content, bitfield and a 24-byte trailer
// in one file; PartialFile.h) and SplitPartialFile (a data file of exactly the
// content size and a ".meta" companion; SplitPartialFile.h). Both keep their
// bookkeeping under a ".lock" file, so that of several processes only the one
// holding the lock writes bitfield, trailer or meta; the others are read-only
// for their bookkeeping (data writes still reach the file) and take the lock
// over when it looks stale.
//
// The base holds the range operations over the bitfield and the accounting of
// byte-granular writes into unfinished chunks (ChunkFillTracker, whose counts
// survive a close and reopen within one run in SavedChunkFill).
//
// Ownership: the openers make partial files; the caller owns the result and
// deletes it, which closes it and releases the lock (deleting the ".lock" file).
//
// Threads: a partial file has no lock of its own. Every update of one file's
// bitfield, dirty range and fill tracker, and every use of SavedChunkFill, runs
// under the storage mutex. Readers may test bits on any thread (the bits are
// relaxed atomic bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/file/FileHandle.h"
#include "core/file/Preallocate.h"
#include "streaming/BitfieldFactory.h"
#include "streaming/StorageSource.h"

namespace Corvanth::Storage {

// The open-flag words of the partial-file opens, as their stored numbers.
namespace PartialOpenFlag {
// Read and write, position at the end, created when missing, fast then slow
// preallocation: the data files.
inline constexpr uint32_t Data = 0x620f;
// The same without preallocation: the ".meta" file.
inline constexpr uint32_t Meta = 0x20f;
// Read and write, created or emptied: the ".lock" file (which also takes the lock).
inline constexpr uint32_t Lock = 0x403;
}  // namespace PartialOpenFlag

// Errors and severities the partial files post.
inline constexpr int32_t kLockErrorCode = 3;
inline constexpr int32_t kLockErrorSeverity = 2;
inline constexpr int32_t kDiskFullErrorCode = 11;
inline constexpr int32_t kWriteFailureSeverity = 22;
// A lock file untouched for longer than this many seconds counts as stale.
inline constexpr uint32_t kLockStaleSeconds = 50;
// The opens try this many times, pausing between attempts as below.
inline constexpr int kOpenAttempts = 11;
inline constexpr uint32_t kOpenPausesMs[kOpenAttempts - 1] = {100,  500,  1000,  2000,  3000,
                                                              5000, 7000, 10000, 12000, 15000};

// What an opener passes for preallocation: the preallocation request (its
// `size` is the target) and whether to skip preallocating.
struct StorageOpenOptions {
    File::PreallocateRequest request;
    bool skipPreallocation;
};
// target 0, status 1, no progress function, blocks of 1,000,000 bytes.
StorageOpenOptions DefaultStorageOpenOptions();

// The ".lock" file of a partial file: held while `handle` is not null. The
// lock moves: acquired by the opener, handed to the partial file, taken back
// when loading fails.
class StorageLock {
  public:
    StorageLock() = default;
    ~StorageLock() = default;  // the owner releases it
    StorageLock(const StorageLock&) = delete;
    StorageLock& operator=(const StorageLock&) = delete;

    // Stores the path and tries once to take the lock.
    void Acquire(const std::string& path);
    // True when held, else one more try.
    bool TryAcquire();
    bool IsFree() const { return handle == nullptr; }
    bool IsHeld() const { return handle != nullptr; }
    // Not held, and the lock file's modification time is more than
    // `thresholdSeconds` behind Corvanth::Time::Now (both core nanoseconds).
    // A lock file that is gone counts as stale: its owner released it.
    bool IsStale(uint32_t thresholdSeconds) const;
    // Stamps the lock file with Now (when held).
    void Touch();
    // Closes the lock file and deletes it (when held).
    void Release();
    // Takes handle and path from `other`, which is left empty.
    void TakeFrom(StorageLock& other);

    File::FileHandle* handle = nullptr;
    std::string path;
};

// Opens `path` with the lock taken for this open alone; null (error 3 posted,
// last error 3) when that fails, also when another open holds the lock.
File::FileHandle* CreateLockFile(const char* path);
// The process-wide lock-on-write-open switch of the file layer; answers the old value.
bool SetLockOnWriteOpen(bool value);
// A 32-bit tick difference that counts a wrap one short.
uint32_t ElapsedTicks(uint32_t then, uint32_t now);

// Counts the bytes written into chunks that are not complete yet.
class ChunkFillTracker {
  public:
    // Takes over what SavedChunkFill kept under the normalised `name`.
    ChunkFillTracker(int64_t size, uint32_t chunkSize, int32_t chunkCount, const std::string& name);
    // Leaves unfinished counts in SavedChunkFill.
    ~ChunkFillTracker();
    ChunkFillTracker(const ChunkFillTracker&) = delete;
    ChunkFillTracker& operator=(const ChunkFillTracker&) = delete;

    // Adds `bytes` to chunk `i`; true when the chunk is full now.
    bool Add(int32_t i, uint32_t bytes);
    const std::map<uint32_t, uint32_t>& Filled() const { return filled_; }

  private:
    uint32_t lastChunkBytes_;
    uint32_t chunkSize_;
    int32_t chunkCount_;
    std::map<uint32_t, uint32_t> filled_;
    std::string name_;
};

class PartialFileBase : public BackingStore {
  public:
    PartialFileBase(int64_t size, int32_t version);
    ~PartialFileBase() override;

    bool SkipLocalHead(StorageRange& range) override;
    bool MeasureRemoteRun(StorageRange& range) override;
    void AlignToChunks(StorageRange& range) override;

    virtual uint32_t GetChunkSize() const { return chunkSize_; }
    // Set bits (padding included) times the chunk size; size when complete.
    virtual int64_t GetLocalBytes() const;
    // Whole downloaded chunks at a chunk-aligned offset; data first, bits after.
    virtual bool WriteChunks(const void* data, int64_t offset, int32_t length) = 0;
    virtual bool Flush() = 0;
    virtual void Close() = 0;
    // Bytes at any offset; counted towards the chunks they fill.
    virtual bool Write(const void* data, int64_t offset, int32_t length) = 0;
    virtual void MarkWritten(int64_t offset, int32_t length);
    virtual bool IsRangeLocal(int64_t offset, int64_t length) const;
    virtual int64_t GetLocalBytesInRange(int64_t offset, int64_t length) const;
    virtual bool MarkRangeRemote(int64_t offset, int64_t length);
    virtual bool IsComplete() const { return complete_; }
    virtual bool IsReadOnly() const { return lock_.IsFree(); }
    virtual bool FindRemoteRun(int64_t offset, int64_t length, StorageRange& run) const;
    virtual bool Matches(const char* path, int64_t size, int32_t version) const = 0;
    virtual bool HasVersion(int32_t version) const = 0;
    virtual void MarkDirty(int32_t first, int32_t last);

    int64_t Size() const { return size_; }
    int32_t Version() const { return version_; }
    void SetVersion(int32_t version) { version_ = version; }
    int32_t ChunkCount() const;
    uint32_t ByteCount() const { return (static_cast<uint32_t>(ChunkCount()) + 7) / 8; }
    const ChunkBitfield* Bitfield() const { return bitfield_; }
    bool IsChunkLocal(int64_t i) const;
    const StorageLock& Lock() const { return lock_; }

  protected:
    bool AccumulateChunk(int32_t i, uint32_t bytes);
    // The bitfield bytes, copied out byte by byte.
    std::string CopyBitfieldBytes() const;
    // Read-only and the lock looks stale: one more try to become the writer.
    // Answers whether the lock is held now.
    bool TakeOverStaleLock();
    // Common reads, writes and path test on a data handle.
    bool ReadData(File::FileStackLayer** stack, File::FileHandle* handle, void* destination, int64_t offset,
                  int64_t length) const;
    bool WriteData(File::FileStackLayer** stack, File::FileHandle* handle, const void* data, int64_t offset,
                   int32_t length);
    bool ChunkWriteFits(int64_t offset, int32_t length) const;
    static bool PathMatches(const File::FileHandle* handle, const char* path);

    int64_t size_;
    uint32_t chunkSize_;
    int32_t version_;
    ChunkBitfield* bitfield_ = nullptr;
    // Read by readers on any thread, so an atomic flag.
    std::atomic<bool> complete_{false};
    StorageLock lock_;
    std::unique_ptr<ChunkFillTracker> tracker_;
};

// A counted reference to a file stack, held for a partial file's lifetime.
class StackReference {
  public:
    explicit StackReference(File::FileStackLayer** stack);
    ~StackReference();
    StackReference(const StackReference&) = delete;
    StackReference& operator=(const StackReference&) = delete;
    File::FileStackLayer** get() { return &layer_; }

  private:
    File::FileStackLayer* layer_ = nullptr;
};

// The current stack below the streaming layer, with a reference the caller
// releases (File::ReleaseFileStackLayer); answers `*out`.
File::FileStackLayer* GetFileStackBelowStreaming(File::FileStackLayer** out);
// The fast way when the open flags allow it and it works, else the slow way
// when they allow that; false with neither.
bool PreallocateFile(File::FileHandle* handle, File::PreallocateRequest* request);
bool IsChunkLocal(const PartialFileBase* file, int64_t i);
// Gives a bitfield back to the installed factory; with none installed, its
// bytes go back to their owner all the same. Null does nothing.
void FreeBitfield(ChunkBitfield* bitfield);
void SetPartialFileVersion(PartialFileBase* file, int32_t version);
bool SetDataFileLength(File::FileHandle* handle, int64_t length);
// Makes the folder of `path` (with its parents) when it is missing.
bool EnsureParentDirectory(const char* path);

// Seams for the waits of the partial files: the pause between open attempts
// (Corvanth::Thread::Sleep unless set) and the millisecond tick of the lazy
// bitfield flush (Corvanth::Time::MillisecondsSinceBoot unless set). Null
// restores the default. Set them only while no partial file is in use.
using OpenPauseFunction = void (*)(uint32_t milliseconds);
using FlushTickFunction = uint32_t (*)();
void SetOpenPauseFunction(OpenPauseFunction pause);
void SetFlushTickFunction(FlushTickFunction tick);
void PauseBetweenOpenAttempts(uint32_t milliseconds);
uint32_t FlushTick();
// The base of the lazy flush interval: the setting
// ZENTROVE_STREAMING_FLUSH_INTERVAL_MS (28000 unless set), read at each call.
uint32_t FlushIntervalMs();
// Whether the calling thread's error trace gained an entry of `severity`
// since its newest entry had depth `sinceDepth` (-1: since it was empty).
int32_t ErrorTraceDepth();
bool ErrorTraceHasSeveritySince(int32_t sinceDepth, int32_t severity);

}  // namespace Corvanth::Storage
