/*
 * Tracks which chunks of a partly downloaded file are on disk and offers the helpers an opener
 * needs around that: a lock file, preallocation, error-trace checks and a replaceable pause and
 * clock. WriteData stores the bytes first and then passes the range to MarkWritten, which sets the
 * bits of finished chunks and reports them through MarkDirty; pieces smaller than a chunk are
 * summed in a ChunkFillTracker until the chunk is full. ReadData refuses a range with a remote
 * chunk unless complete_ is set. The range functions turn a request into the chunk-aligned pieces
 * still to be fetched, and their arithmetic needs a chunk size other than 0.
 */
#include "streaming/PartialFileBase.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "core/base/Time.h"
#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/file/PosixLayer.h"
#include "core/file/StreamingHook.h"
#include "core/thread/Thread.h"
#include "platform/Environment.h"
#include "streaming/SavedChunkFill.h"
#include "streaming/StreamingSettings.h"

namespace Corvanth::Storage {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

// Null in either pointer selects the built-in behaviour: a real sleep, or the milliseconds since
// boot.
constinit std::atomic<OpenPauseFunction> g_pause{nullptr};
constinit std::atomic<FlushTickFunction> g_tick{nullptr};

}  // namespace

// ---- Seams and helpers ------------------------------------------------------------

void SetOpenPauseFunction(OpenPauseFunction pause) {
    g_pause.store(pause, std::memory_order_relaxed);
}

void SetFlushTickFunction(FlushTickFunction tick) {
    g_tick.store(tick, std::memory_order_relaxed);
}

void PauseBetweenOpenAttempts(uint32_t milliseconds) {
    // The pointer is loaded once into a local, so a concurrent reset to null cannot fall between
    // the test and the call.
    if (OpenPauseFunction pause = g_pause.load(std::memory_order_relaxed))
        pause(milliseconds);
    else
        Thread::Sleep(milliseconds);
}

uint32_t FlushTick() {
    if (FlushTickFunction tick = g_tick.load(std::memory_order_relaxed))
        return tick();
    return Time::MillisecondsSinceBoot();
}

uint32_t FlushIntervalMs() {
    return zn::platform::GetMillisecondsSetting(zn::platform::Setting::kStreamingFlushIntervalMs);
}

// Gives a mark to take before an operation and hand to ErrorTraceHasSeveritySince afterwards; -1
// stands for an empty trace.
int32_t ErrorTraceDepth() {
    Debug::ErrorTraceEntry* newest = Debug::GetErrorTrace();
    return newest ? newest->depth : -1;
}

// Walks from the newest entry to older ones and stops at the first whose depth is not above the
// mark, so errors posted before the mark are not considered.
bool ErrorTraceHasSeveritySince(int32_t sinceDepth, int32_t severity) {
    for (Debug::ErrorTraceEntry* e = Debug::GetErrorTrace(); e && e->depth > sinceDepth; e = e->next) {
        if (e->severity == severity)
            return true;
    }
    return false;
}

StorageOpenOptions DefaultStorageOpenOptions() {
    StorageOpenOptions options{};
    File::InitPreallocateRequest(&options.request);
    options.request.size = 0;
    options.request.status = File::PreallocateStatus::Created;
    options.request.progress = nullptr;
    options.request.userData = nullptr;
    options.request.blockSize = 1000000;
    options.skipPreallocation = false;
    return options;
}

// The global stack has its own acquire call, any other stack is retained through its top layer.
// For null neither branch runs and layer_ keeps its initial value.
StackReference::StackReference(File::FileStackLayer** stack) {
    if (stack == File::GetFileStack())
        File::AcquireFileStack(&layer_);
    else if (stack)
        layer_ = File::RetainFileStackLayer(*stack);
}

StackReference::~StackReference() {
    File::ReleaseFileStackLayer(layer_);
}

// The layer comes with a reference that the caller gives back with ReleaseFileStackLayer, as
// EnsureParentDirectory does.
File::FileStackLayer* GetFileStackBelowStreaming(File::FileStackLayer** out) {
    File::GetFileStackBelowStreaming(out);
    return *out;
}

// Tries the fast way when the handle allows it and falls back to the slow one if that fails and
// its flag is set too. With neither flag the result is false without any attempt, so false need
// not mean an I/O error.
bool PreallocateFile(File::FileHandle* handle, File::PreallocateRequest* request) {
    if ((handle->openFlags & File::OpenFlag::PreallocateFast) && File::PreallocateFast(handle, request))
        return true;
    if (handle->openFlags & File::OpenFlag::PreallocateSlow)
        return File::PreallocateSlow(handle, request);
    return false;
}

// An installed factory has to do the freeing, as it may have handed the same bitfield to several
// files. Without one, the release callback lets go of the owner before the struct itself is
// deleted.
void FreeBitfield(ChunkBitfield* bitfield) {
    if (!bitfield)
        return;
    if (IBitfieldFactory* factory = GetBitfieldFactory()) {
        factory->Free(bitfield);
        return;
    }
    if (bitfield->release)
        bitfield->release(bitfield->owner);
    delete bitfield;
}

bool IsChunkLocal(const PartialFileBase* file, int64_t i) {
    return file->IsChunkLocal(i);
}

void SetPartialFileVersion(PartialFileBase* file, int32_t version) {
    file->SetVersion(version);
}

bool SetDataFileLength(File::FileHandle* handle, int64_t length) {
    return File::SetFileSize(handle, static_cast<uint64_t>(length), File::Origin::Start);
}

bool EnsureParentDirectory(const char* path) {
    char directory[1024];
    File::SplitPath(path, directory, sizeof directory, nullptr, 0);
    // A bare file name has no folder part, so there is nothing to create.
    if (directory[0] == '\0')
        return true;
    File::FileStackLayer* below = nullptr;
    Storage::GetFileStackBelowStreaming(&below);
    bool done = File::GetPathTypeOnStack(&below, directory) == File::PathKind::Directory;
    // When creation fails the path is looked up again, because another process may have made the
    // folder between the check and the call; whatever exists there by then counts as success.
    if (!done && !File::CreateDirectory(directory, true, true))
        done = File::GetPathTypeOnStack(&below, directory) != File::PathKind::Absent;
    else
        done = true;
    File::ReleaseFileStackLayer(below);
    return done;
}

// ---- Lock protocol ------------------------------------------------------------------

File::FileHandle* CreateLockFile(const char* path) {
    File::FileHandle* handle = nullptr;
    // The lock comes with this open only: the process-wide switch would make
    // another thread's write-open lock meanwhile.
    if (File::Open(path, PartialOpenFlag::Lock | File::OpenFlag::LockExclusive, &handle))
        return handle;
    std::string message = std::string("CreateLockFile - Fail to create lock: ") + (path ? path : "");
    Debug::PostError(kLockErrorCode, message.c_str(), kLockErrorSeverity);
    Debug::SetLastError(kLockErrorCode);
    return nullptr;
}

bool SetLockOnWriteOpen(bool value) {
    return File::SetExclusiveLockOnOpen(value);
}

uint32_t ElapsedTicks(uint32_t then, uint32_t now) {
    return now >= then ? now - then : now - then - 1;
}

// The path is stored even when the lock cannot be had, since TryAcquire and IsStale work from it
// later. Call this only while no lock is held, as the old handle is overwritten without being
// closed.
void StorageLock::Acquire(const std::string& lockPath) {
    path = lockPath;
    handle = CreateLockFile(path.c_str());
}

bool StorageLock::TryAcquire() {
    if (handle)
        return true;
    handle = CreateLockFile(path.c_str());
    return handle != nullptr;
}

// A lock held by this object is never stale. One whose file cannot be queried counts as stale, so
// a vanished lock file does not block a takeover; otherwise the age of its last modification
// decides.
bool StorageLock::IsStale(uint32_t thresholdSeconds) const {
    if (handle)
        return false;
    File::FileInfo info{};
    if (!File::GetPathInfo(path.c_str(), &info))
        return true;
    return Time::Now() - info.modificationTime >
           static_cast<int64_t>(thresholdSeconds) * kNanosecondsPerSecond;
}

// Renews the modification time that IsStale compares, so that a long-lived holder does not look
// abandoned to others.
void StorageLock::Touch() {
    if (handle)
        File::SetFileTime(handle, Time::Now());
}

// Deletes the lock file only if this object holds it, so another holder's file stays. The path is
// kept, which lets TryAcquire take the lock again.
void StorageLock::Release() {
    if (!handle)
        return;
    File::Close(handle);
    handle = nullptr;
    File::Delete(path.c_str());
}

// Moves ownership: the source ends up without a handle, so its Release does nothing and the file
// is closed and deleted once. The receiver must not hold a lock, because its handle is replaced
// without being closed.
void StorageLock::TakeFrom(StorageLock& other) {
    handle = other.handle;
    path = std::move(other.path);
    other.handle = nullptr;
    other.path.clear();
}

// ---- Fill tracker ---------------------------------------------------------------------

ChunkFillTracker::ChunkFillTracker(int64_t size, uint32_t chunkSize, int32_t chunkCount,
                                   const std::string& name)
    : lastChunkBytes_(static_cast<uint32_t>(size % chunkSize)),
      chunkSize_(chunkSize),
      chunkCount_(chunkCount),
      name_(name) {
    // Counts left by an earlier tracker of the same name are taken out of the saved map, not just
    // copied, so they have one owner at a time; the destructor puts back what is still unfinished.
    if (SavedChunkFillMap* saved = GetSavedChunkFill()) {
        auto it = saved->find(NormaliseChunkFillName(name_));
        if (it != saved->end()) {
            filled_ = it->second;
            saved->erase(it);
        }
    }
}

ChunkFillTracker::~ChunkFillTracker() {
    if (filled_.empty())
        return;
    if (SavedChunkFillMap* saved = GetSavedChunkFill())
        (*saved)[NormaliseChunkFillName(name_)] = filled_;
}

// Returns true when the chunk has become full. With size 2500 and chunk size 1000, chunk 2 expects
// 500 bytes: adding 200 stores 200 and returns false, adding 300 more reaches 500, drops the entry
// and returns true. Only byte counts are kept, not positions, so the pieces of a chunk must not
// overlap.
bool ChunkFillTracker::Add(int32_t i, uint32_t bytes) {
    // A remainder of 0 means the size is an exact multiple, and the last chunk is then a full one.
    uint32_t expected = (lastChunkBytes_ != 0 && i + 1 == chunkCount_) ? lastChunkBytes_ : chunkSize_;
    auto it = filled_.find(static_cast<uint32_t>(i));
    if (it != filled_.end()) {
        it->second += bytes;
        if (it->second < expected)
            return false;
        filled_.erase(it);
        return true;
    }
    // A chunk that arrives in one piece never enters the map.
    if (bytes == expected)
        return true;
    filled_.emplace(static_cast<uint32_t>(i), bytes);
    return false;
}

// ---- Base ---------------------------------------------------------------------------

PartialFileBase::PartialFileBase(int64_t size, int32_t version)
    : BackingStore(SourceKind::PartialFile),
      size_(size),
      chunkSize_(Streaming::GetStreamingChunkSize()),
      version_(version) {}

PartialFileBase::~PartialFileBase() {
    // Destroying the tracker is what saves the counts of unfinished chunks for the next open of
    // the same name.
    tracker_.reset();
}

int32_t PartialFileBase::ChunkCount() const {
    if (size_ <= 0 || chunkSize_ == 0)
        return 0;
    // Rounds up so that a short tail gets its own chunk: size 2500 with chunk size 1000 gives 3499
    // / 1000 = 3.
    return static_cast<int32_t>((static_cast<uint64_t>(size_) + chunkSize_ - 1) / chunkSize_);
}

// A missing bitfield or an index out of range reads as remote. complete_ is not consulted here;
// callers that want the shortcut test it themselves.
bool PartialFileBase::IsChunkLocal(int64_t i) const {
    return bitfield_ && i >= 0 && i < static_cast<int64_t>(bitfield_->bitCount) &&
           TestChunkBit(bitfield_, static_cast<uint32_t>(i));
}

std::string PartialFileBase::CopyBitfieldBytes() const {
    std::string bytes;
    if (!bitfield_)
        return bytes;
    bytes.resize(bitfield_->byteCount);
    for (uint32_t b = 0; b < bitfield_->byteCount; ++b)
        bytes[b] = static_cast<char>(LoadChunkByte(bitfield_, b));
    return bytes;
}

// True as well when the lock was already held. A failed creation leaves the handle null, so the
// lock can be tried again later.
bool PartialFileBase::TakeOverStaleLock() {
    if (lock_.IsFree() && lock_.IsStale(kLockStaleSeconds))
        lock_.handle = CreateLockFile(lock_.path.c_str());
    return lock_.IsHeld();
}

bool PartialFileBase::IsRangeLocal(int64_t offset, int64_t length) const {
    if (complete_)
        return true;
    const int64_t c = chunkSize_;
    const int64_t first = offset / c;
    // The -1 makes this the chunk of the last byte, so a range that ends on a chunk boundary does
    // not pull in the next chunk.
    const int64_t last = (offset + length - 1) / c;
    for (int64_t i = first; i <= last; ++i) {
        if (!IsChunkLocal(i))
            return false;
    }
    return true;
}

int64_t PartialFileBase::GetLocalBytesInRange(int64_t offset, int64_t length) const {
    if (complete_)
        return length;
    const int64_t c = chunkSize_;
    const int64_t first = offset / c;
    const int64_t last = (offset + length - 1) / c;
    int64_t bytes = 0;
    for (int64_t i = first; i <= last; ++i) {
        if (!IsChunkLocal(i))
            continue;
        // Only the requested part of the edge chunks counts. With chunk size 1000, offset 500 and
        // length 2000, all local, the chunks give 500, 1000 and 2499 % 1000 + 1 = 500, together
        // 2000.
        if (i == first)
            bytes += first == last ? length : c - offset % c;
        else if (i == last)
            bytes += (offset + length - 1) % c + 1;
        else
            bytes += c;
    }
    return bytes;
}

int64_t PartialFileBase::GetLocalBytes() const {
    if (complete_)
        return size_;
    if (!bitfield_)
        return 0;
    int64_t set = 0;
    for (uint32_t b = 0; b < bitfield_->byteCount; ++b)
        set += std::popcount(LoadChunkByte(bitfield_, b));
    return set * static_cast<int64_t>(chunkSize_);
}

// Clears every chunk the range touches, even partly, because one bit cannot describe half a chunk.
bool PartialFileBase::MarkRangeRemote(int64_t offset, int64_t length) {
    const int64_t c = chunkSize_;
    const int64_t first = offset / c;
    const int64_t last = (offset + length - 1) / c;
    if (bitfield_) {
        for (int64_t i = std::max<int64_t>(first, 0); i <= last && i < bitfield_->bitCount; ++i)
            ClearChunkBit(bitfield_, static_cast<uint32_t>(i));
    }
    MarkDirty(static_cast<int32_t>(first), static_cast<int32_t>(last));
    // Without this reset, IsRangeLocal and ReadData would keep taking the shortcut and treat the
    // cleared chunks as local.
    complete_ = false;
    return true;
}

// Finds the first remote run in the range; true means nothing remote can follow it. With chunk
// size 1000, size 4500 and chunks 0 and 3 local, the whole range gives offset 1000, length 2000
// and false. Going on from 3000 gives offset 4000, length 500 and true. A wholly local range gives
// an empty run and true.
bool PartialFileBase::FindRemoteRun(int64_t offset, int64_t length, StorageRange& run) const {
    run = StorageRange{0, 0, 0, false};
    const int64_t c = chunkSize_;
    const int64_t first = offset / c;
    const int64_t last = (offset + length - 1) / c;
    int64_t j = first;
    while (j <= last && IsChunkLocal(j))
        ++j;
    if (j > last)
        return true;
    run.offset = j * c;
    run.length = c;
    run.chunkCount = 1;
    int64_t k = j + 1;
    for (; k <= last && !IsChunkLocal(k); ++k) {
        run.length += c;
        run.chunkCount += 1;
    }
    // Whole chunks were added above, so a run that includes a short last chunk is cut back to the
    // end of the file.
    run.length = std::min(run.length, size_ - run.offset);
    return k > last;
}

// Moves the start past local chunks and returns true once it stands on a remote one. On false the
// range is used up and its length may be negative: offset 1500, length 200 in a local chunk of
// 1000 ends at offset 2000, length -300.
bool PartialFileBase::SkipLocalHead(StorageRange& range) {
    if (range.length <= 0)
        return false;
    const int64_t c = chunkSize_;
    const int64_t end = range.offset + range.length;
    // The first step only reaches the next chunk boundary; the later ones are whole chunks.
    int64_t step = c - range.offset % c;
    while (IsRangeLocal(range.offset, 1)) {
        range.offset += step;
        range.length -= step;
        step = c;
        if (range.offset >= end)
            return false;
    }
    return true;
}

// Expects a start on a remote chunk, as SkipLocalHead leaves it; a local start gives length 0 and
// false. The length grows to chunk boundaries and can pass the given end: offset 1500, length 1000
// over remote chunks of 1000 becomes 1500. AlignToChunks later cuts it at the file size.
bool PartialFileBase::MeasureRemoteRun(StorageRange& range) {
    const int64_t end = range.offset + range.length;
    const int64_t given = range.length;
    range.length = 0;
    if (given <= 0)
        return false;
    const int64_t c = chunkSize_;
    int64_t step = c - range.offset % c;
    while (!IsRangeLocal(range.offset + range.length, 1)) {
        range.length += step;
        step = c;
        // Checked before the next probe, so no chunk beyond the requested end is looked at.
        if (range.offset + range.length >= end)
            break;
    }
    return range.length != 0;
}

void PartialFileBase::AlignToChunks(StorageRange& range) {
    if (range.length == 0) {
        range.chunkCount = 0;
        return;
    }
    const int64_t c = chunkSize_;
    // The end must be computed before offset is overwritten. With chunk size 1000 and size 2500,
    // offset 1200 and length 1200 give an end of 3000, cut to 2500, and a start of 1000: length
    // 1500, 2 chunks.
    int64_t end = (range.offset + range.length + c - 1) / c * c;
    end = std::min(end, size_);
    int64_t start = range.offset / c * c;
    range.offset = start;
    range.length = end - start;
    range.chunkCount = static_cast<uint32_t>((end - start + c - 1) / c);
}

// Does nothing here; a subclass that persists its bitfield overrides it to note what must be
// written out.
void PartialFileBase::MarkDirty(int32_t, int32_t) {}

bool PartialFileBase::AccumulateChunk(int32_t i, uint32_t bytes) {
    // Created on first use under the lock path as its name, which is also the key that finds
    // counts saved by an earlier open.
    if (!tracker_)
        tracker_ = std::make_unique<ChunkFillTracker>(size_, chunkSize_, ChunkCount(), lock_.path);
    if (!tracker_->Add(i, bytes))
        return false;
    MarkDirty(i, i);
    if (bitfield_ && i >= 0 && static_cast<uint32_t>(i) < bitfield_->bitCount)
        SetChunkBit(bitfield_, static_cast<uint32_t>(i));
    return true;
}

// Call only after the bytes are in the file, since a set bit lets ReadData serve them. With chunk
// size 1000, size 2500, offset 500 and length 2000, the head adds 500 bytes to chunk 0, chunk 1 is
// set directly and the 500-byte tail completes chunk 2. If chunk 0 is still unfinished, chunks 1
// to 2 are marked dirty.
void PartialFileBase::MarkWritten(int64_t offset, int32_t length) {
    const int64_t c = chunkSize_;
    int64_t i = offset / c;
    const int64_t chunkEnd = offset - offset % c + c;
    if (offset + length <= chunkEnd) {
        if (AccumulateChunk(static_cast<int32_t>(i), static_cast<uint32_t>(length)))
            MarkDirty(static_cast<int32_t>(i), static_cast<int32_t>(i));
        return;
    }
    int64_t first;
    int64_t remaining;
    if (offset % c != 0) {
        const int64_t head = chunkEnd - offset;
        // An unfinished head chunk is left out of the dirty range, because its bit has not
        // changed.
        first = AccumulateChunk(static_cast<int32_t>(i), static_cast<uint32_t>(head)) ? i : i + 1;
        remaining = length - head;
        i += 1;
    } else {
        first = i;
        remaining = length;
    }
    while (remaining >= c) {
        if (bitfield_ && i < static_cast<int64_t>(bitfield_->bitCount))
            SetChunkBit(bitfield_, static_cast<uint32_t>(i));
        remaining -= c;
        i += 1;
    }
    int64_t last;
    if (remaining > 0)
        last = AccumulateChunk(static_cast<int32_t>(i), static_cast<uint32_t>(remaining)) ? i : i - 1;
    else
        last = i - 1;
    // The range is empty when no chunk was finished: offset 500 and length 1000 touching two
    // chunks of 1000 for the first time give first 1 and last 0.
    if (first <= last)
        MarkDirty(static_cast<int32_t>(first), static_cast<int32_t>(last));
}

bool PartialFileBase::ChunkWriteFits(int64_t offset, int32_t length) const {
    // An empty write would mark a chunk it never wrote.
    if (offset < 0 || length <= 0 || offset % chunkSize_ != 0)
        return false;
    // A length that is not a multiple of the chunk size is accepted only if the write ends exactly
    // at the file size. With size 2500 and chunk size 1000, 500 bytes at 2000 pass and 500 bytes
    // at 1000 do not.
    if (length % static_cast<int64_t>(chunkSize_) != 0)
        return offset + length == size_;
    return offset + length <= size_;
}

bool PartialFileBase::ReadData(File::FileStackLayer** stack, File::FileHandle* handle, void* destination,
                               int64_t offset, int64_t length) const {
    if (offset < 0 || length < 0 || offset + length > size_)
        return false;
    if (!complete_ && !IsRangeLocal(offset, length))
        return false;
    // The count goes in as the wanted size and comes back as the bytes read, so a short read is
    // reported as failure.
    uint32_t count = static_cast<uint32_t>(length);
    return File::ReadAtOnStack(stack, handle, destination, static_cast<uint64_t>(offset), &count) &&
           count == static_cast<uint32_t>(length);
}

bool PartialFileBase::WriteData(File::FileStackLayer** stack, File::FileHandle* handle, const void* data,
                                int64_t offset, int32_t length) {
    if (offset < 0 || length < 0 || offset + static_cast<int64_t>(length) > size_)
        return false;
    uint32_t count = static_cast<uint32_t>(length);
    // A failed or short write returns before MarkWritten, so its chunks are not recorded as local.
    if (!File::WriteAtOnStack(stack, handle, data, static_cast<uint64_t>(offset), &count) ||
        count != static_cast<uint32_t>(length))
        return false;
    MarkWritten(offset, length);
    return true;
}

// Ignores case and accepts either slash in the given path. Only that side is converted, so the
// handle's path must already use forward slashes; of the given path at most 1023 characters are
// compared.
bool PartialFileBase::PathMatches(const File::FileHandle* handle, const char* path) {
    if (!handle || !handle->path || !path)
        return false;
    std::string given(path, strnlen(path, 1023));
    std::replace(given.begin(), given.end(), '\\', '/');
    return strcasecmp(handle->path, given.c_str()) == 0;
}

}  // namespace Corvanth::Storage
