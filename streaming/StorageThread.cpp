/*
 * Takes bytes that were fetched into pool slots, queues them on their storage file and has one
 * background thread write them to the partial file. A request passes from ProcessRequest through
 * FindRemoteSpan, FetchPlanned and QueueDownloadedWrite on the fetching thread, then through
 * DrainWrites and CompletePiece on the storage thread, or on a thread that flushes. Readers use
 * FetchUnaligned and FetchAligned, which join the same queue with no request attached. The shared
 * state is process-wide, and the mutex is usable only after a first StartStorageThread. Several
 * functions call each other with that mutex held, so it has to stay recursive.
 */
#include "streaming/StorageThread.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "core/thread/Event.h"
#include "core/thread/Lock.h"
#include "core/thread/Thread.h"
#include "streaming/RequestQueue.h"
#include "streaming/SavedChunkFill.h"
#include "streaming/StreamingSettings.h"

namespace Corvanth::Storage {
namespace {

using StorageMap = std::map<int32_t, StorageFile*>;

// The storage side. The spin lock guards `started` and the start and stop
// sequences; the mutex is made on the first start and kept for the process,
// so that a release racing the stop never locks a destroyed mutex.
constinit std::atomic<int32_t> g_spin{0};
// Written with the spin lock held. The release store in StartStorageThread makes the map, event
// and mutex visible to whoever reads true with acquire.
constinit std::atomic<bool> g_started{false};
constinit Lock::OnceRecord g_mutexOnce;
constinit pthread_mutex_t g_mutex{};
// Read without the mutex only to skip it when there is nothing; changed under it.
constinit std::atomic<StorageMap*> g_map{nullptr};
// Set under the mutex but read without it by the thread's loops, so a stop takes effect between
// two turns and not inside one.
constinit std::atomic<bool> g_stopRequested{false};
constinit std::atomic<bool> g_threadExited{false};
// Made and freed under the mutex; the thread itself waits on it without.
constinit std::atomic<Lock::Event*> g_event{nullptr};

// Sleeps between tries because the holder can keep the lock for long: StopStorageThread holds it
// until the storage thread has left.
void TakeSpinLock() {
    int32_t expected = 0;
    while (!g_spin.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        // A failed exchange writes the value it saw into `expected`. Left at 1, the next try would
        // match a lock held by someone else and appear to take it.
        expected = 0;
        Thread::Sleep(1);
    }
}
void ReleaseSpinLock() {
    int32_t expected = 1;
    g_spin.compare_exchange_strong(expected, 0, std::memory_order_release);
}

// Does nothing when there is no event, which is the case before a start and after a stop.
void SignalLocked() {
    if (Lock::Event* event = g_event.load(std::memory_order_relaxed))
        event->Signal();
}

// The pointer is cleared before the event is closed, so a later SignalLocked under the mutex finds
// null, and a second call here has nothing to free.
void DestroyEventLocked() {
    if (Lock::Event* event = g_event.exchange(nullptr, std::memory_order_relaxed)) {
        event->Close();
        delete event;
    }
}

void MakeMutex(void*) {
    Lock::InitMutex(&g_mutex);
}

// The outer loop sleeps until work is signalled; the inner loop runs one turn at a time and takes
// the mutex anew for each, so that other threads can queue or look up files between turns. A
// wake-up with nothing queued just falls back to waiting.
int32_t StorageThreadMain(void*) {
    while (!g_stopRequested.load(std::memory_order_relaxed)) {
        g_event.load(std::memory_order_relaxed)->Wait();
        while (!g_stopRequested.load(std::memory_order_relaxed)) {
            Lock::ScopedLock lock(&g_mutex);
            StorageFile* next = nullptr;
            // The scan restarts at the lowest id every turn. With data queued for ids 3 and 7,
            // file 7 waits until 3 is empty, and new data for 3 goes first again. The map pointer
            // is valid here because a stop frees it only after this thread has exited.
            for (auto& [id, file] : *g_map.load(std::memory_order_relaxed)) {
                if (!file->writeQueue.empty()) {
                    next = file;
                    break;
                }
            }
            if (!next)
                break;
            DrainWrites(next, kStorageTurnBytes);
        }
    }
    // Must stay the last touch of shared state: once this is seen, StopStorageThread destroys the
    // event and the map.
    g_threadExited.store(true, std::memory_order_release);
    return 0;
}

// Copies `length` bytes into the consecutive buffers of a reservation.
void CopyIntoSlots(SlotDescriptor slot, const void* data, int64_t length) {
    std::memcpy(ChunkBufferPool::BufferOf(slot), data, static_cast<size_t>(length));
}

// Slots of the pool that hold `bytes`.
uint32_t SlotsFor(int64_t bytes) {
    // Rounds up. With slots of 100 bytes, 200 bytes need (200 + 99) / 100 = 2 slots and 250 bytes
    // need 3; zero bytes need none.
    const int64_t c = ChunkBufferPool::ChunkSize();
    return static_cast<uint32_t>((bytes + c - 1) / c);
}

}  // namespace

// ---- Lifecycle ---------------------------------------------------------------------

bool StartStorageThread() {
    TakeSpinLock();
    bool ok = true;
    if (!g_started.load(std::memory_order_relaxed)) {
        Lock::CallOnce(&g_mutexOnce, MakeMutex, nullptr);
        {
            // Map, event and flags are all in place before the thread is created, because its
            // first steps read them without checking for null.
            Lock::ScopedLock lock(&g_mutex);
            g_map.store(new StorageMap, std::memory_order_relaxed);
            Lock::Event* event = new Lock::Event;
            event->Create();
            g_event.store(event, std::memory_order_relaxed);
            // Both flags are reset for a restart. A stop request left over would end the new
            // thread at once, and an old exit mark would let the next stop free the map while the
            // thread still uses it.
            g_stopRequested.store(false, std::memory_order_relaxed);
            g_threadExited.store(false, std::memory_order_relaxed);
        }
        // Without its event the thread could only spin.
        const bool haveEvent = g_event.load(std::memory_order_relaxed)->handle != SEM_FAILED;
        if (haveEvent && Thread::CreateDetached(StorageThreadMain, nullptr, "Streaming Storage Thread")) {
            g_started.store(true, std::memory_order_release);
        } else {
            // Nothing would ever set threadExited: undo, stay stopped.
            Lock::ScopedLock lock(&g_mutex);
            DestroyEventLocked();
            delete g_map.exchange(nullptr, std::memory_order_relaxed);
            ok = false;
        }
    }
    ReleaseSpinLock();
    return ok;
}

void StopStorageThread() {
    TakeSpinLock();
    if (g_started.load(std::memory_order_relaxed)) {
        if (g_map.load(std::memory_order_relaxed)) {
            {
                // The flag is set before the signal, so the woken thread sees the request. It
                // finishes the turn it is in and leaves without draining what is still queued.
                Lock::ScopedLock lock(&g_mutex);
                g_stopRequested.store(true, std::memory_order_relaxed);
                g_event.load(std::memory_order_relaxed)->Signal();
            }
            // Waits with the mutex free, since the thread may need it to finish its turn; holding
            // it here would block both for good.
            while (!g_threadExited.load(std::memory_order_acquire))
                Thread::Sleep(10);
            Lock::ScopedLock lock(&g_mutex);
            DestroyEventLocked();
        }
        if (!IsSavedChunkFillDestroyed()) {
            Lock::ScopedLock lock(&g_mutex);
            ClearSavedChunkFill();
        }
        {
            Lock::ScopedLock lock(&g_mutex);
            // Frees the map only. The storage files it points to are not deleted with it.
            delete g_map.exchange(nullptr, std::memory_order_relaxed);
        }
        g_started.store(false, std::memory_order_relaxed);
    }
    ReleaseSpinLock();
}

// Waits out a start or stop in progress, so the answer is never taken halfway through one. A
// caller holding the storage mutex could deadlock here, because a stop holds the spin lock while
// it waits for that mutex.
bool IsStorageStarted() {
    TakeSpinLock();
    const bool started = g_started.load(std::memory_order_relaxed);
    ReleaseSpinLock();
    return started;
}

bool IsStorageStartedNoWait() {
    return g_started.load(std::memory_order_acquire);
}

pthread_mutex_t* StorageMutex() {
    return &g_mutex;
}

// During a stop this turns false as soon as the request is made, while StorageMapExists stays true
// until the map is freed.
bool IsStorageRunning() {
    return g_map.load(std::memory_order_relaxed) != nullptr &&
           !g_stopRequested.load(std::memory_order_relaxed);
}

bool StorageMapExists() {
    return g_map.load(std::memory_order_relaxed) != nullptr;
}

StorageFile* FindStorageFileLocked(StorageId id) {
    StorageMap* map = g_map.load(std::memory_order_relaxed);
    if (!map)
        return nullptr;
    auto it = map->find(static_cast<int32_t>(id));
    return it == map->end() ? nullptr : it->second;
}

// Call it only after FindStorageFileLocked found nothing: an entry already under `id` would be
// replaced without being deleted. Answers null when there is no map.
StorageFile* InsertStorageFileLocked(StorageId id) {
    StorageMap* map = g_map.load(std::memory_order_relaxed);
    if (!map)
        return nullptr;
    StorageFile* file = new StorageFile;
    (*map)[static_cast<int32_t>(id)] = file;
    return file;
}

// Answers false when someone holds a reference again and the file must stay. True means it is no
// longer in the map, which also holds when the storage side is stopped. The started flag comes
// first because the mutex does not exist before the first start.
bool RemoveStorageFile(StorageFile* file) {
    if (!g_started.load(std::memory_order_relaxed))
        return true;
    Lock::ScopedLock lock(&g_mutex);
    // Counted under the mutex, so that no lookup made under it can hand the file out between this
    // check and the erase.
    if (file->references.load(std::memory_order_acquire) != 0)
        return false;
    if (StorageMap* map = g_map.load(std::memory_order_relaxed)) {
        for (auto it = map->begin(); it != map->end(); ++it) {
            if (it->second == file) {
                map->erase(it);
                break;
            }
        }
    }
    return true;
}

bool IsStorageFileRegistered(StorageId id) {
    // Asked before the mutex is taken, to keep the spin lock ahead of it in the lock order.
    if (!IsStorageStarted())
        return false;
    Lock::ScopedLock lock(&g_mutex);
    return FindStorageFileLocked(id) != nullptr;
}

bool HandleHasStorageFile(const File::FileHandle* handle) {
    const StreamingData* data = GetStreamingData(handle);
    return data && data->guard.file;
}

void AdjustWaitCounter(int32_t* counter, bool decrement) {
    Lock::ScopedLock lock(&g_mutex);
    *counter += decrement ? -1 : 1;
    // The event is the one the storage thread sleeps on. If nothing is queued, the thread scans
    // once and waits again.
    if (*counter == 0)
        SignalLocked();
}

bool IsCounterZero(const int32_t* counter) {
    return *counter == 0;
}

// ---- Write queue -------------------------------------------------------------------

bool QueueWrite(StorageFile* file, Streaming::Request* request, int64_t offset, uint32_t length,
                SlotDescriptor slot) {
    // The share is added before the item can be seen in the queue. Otherwise the storage thread
    // could finish the piece first and take the pending count below what is really outstanding.
    if (request)
        AddRequestShare(request);
    // The item gets its own use of the slots, so the caller can release its reservation right
    // after this call while the write is still waiting.
    const SlotDescriptor held = ChunkBufferPool::AddReference(slot, 0, length);
    Lock::ScopedLock lock(&g_mutex);
    file->writeQueue.push_back({request, held, offset, length});
    SignalLocked();
    return true;
}

bool QueueDownloadedWrite(StorageFile* file, Streaming::Request* request, SlotDescriptor slot, int64_t offset,
                          uint32_t length) {
    // Held for the statistics, then taken again inside QueueWrite.
    Lock::ScopedLock lock(&g_mutex);
    AddDownloadedBytes(length);
    return QueueWrite(file, request, offset, length, slot);
}

void AddDownloadedBytes(uint64_t count) {
    Streaming::RecordDownloadedBytes(Streaming::GetDownloadStatistics(), count);
}

// A negative budget writes nothing and only reports whether the queue is empty.
bool DrainWrites(StorageFile* file, int64_t budget) {
    Lock::ScopedLock lock(&g_mutex);
    if (file->writeQueue.empty() || budget < 0)
        return file->writeQueue.empty();
    // The requests are completed after the last touch of the file: the last
    // one may hold the file's last guard.
    std::vector<std::pair<Streaming::Request*, bool>> done;
    int64_t written = 0;
    // The budget is tested after each write and may be passed by one item. With a budget of
    // 1048576 and items of 524288, two items reach it exactly, the third brings the total to
    // 1572864, and the loop ends.
    do {
        const WriteItem item = file->writeQueue.front();
        file->writeQueue.pop_front();
        // Without a partial file the item counts as failed. It is still dropped, its slots go back
        // to the pool, and its length counts towards the budget.
        const bool ok = file->partialFile &&
                        file->partialFile->WriteChunks(ChunkBufferPool::BufferOf(item.slot), item.offset,
                                                       static_cast<int32_t>(item.length));
        written += item.length;
        if (item.slot)
            ChunkBufferPool::Release(item.slot);
        if (item.request)
            done.emplace_back(item.request, !ok);
    } while (!file->writeQueue.empty() && written <= budget);
    // Read before the completions run, as `file` may not exist after them.
    const bool empty = file->writeQueue.empty();
    for (auto& [request, failed] : done)
        CompletePiece(request, failed);
    return empty;
}

bool FlushStorageFile(StorageFile* file) {
    // Held over the whole loop, so nothing can be queued between the last drain and the flush. The
    // caller needs its own reference to the file, because completions inside DrainWrites may drop
    // the others and `file` is used again afterwards.
    Lock::ScopedLock lock(&g_mutex);
    while (!DrainWrites(file, kFlushTurnBytes)) {
    }
    if (file->partialFile)
        file->partialFile->Flush();
    return true;
}

// ---- Planning and fetching ---------------------------------------------------------

bool FindRemoteSpan(StorageFile* file, int64_t offset, int64_t length, StorageRange& span) {
    span.reachesEnd = false;
    // Offset and length of `span` are left as they came in, so a caller must not use them without
    // a partial file.
    if (!file->partialFile)
        return false;
    StorageSource* sources[2] = {file->partialFile, file->cacheSource};
    const size_t count = file->cacheSource ? 2 : 1;
    span.offset = offset;
    span.length = length;
    span.chunkCount = 0;
    size_t i = 0;
    do {
        const bool moved = sources[i]->SkipLocalHead(span);
        i = (i == 0 || moved) ? 1 : i + 1;
    } while (i < count);
    for (size_t k = 0; k < count; ++k)
        sources[k]->MeasureRemoteRun(span);
    file->partialFile->AlignToChunks(span);
    // Compared with >= because widening can push the span past the range. With chunks of 100 and a
    // missing range of 130 to 250, the span becomes 100 to 300, and 300 >= 250 ends it.
    span.reachesEnd = span.offset + span.length >= offset + length;
    return span.reachesEnd;
}

// Cuts one piece at `pos` that can be handled in one way, and leaves the rest to the next call.
// `chunkSize` must be set beforehand, as it is the divisor, and the span must not end before
// `pos`, or the length would turn negative.
void ClassifyPiece(StoragePiece& piece, int64_t pos, int64_t length, const StorageRange& span) {
    piece.offset = pos;
    // Bytes ahead of the missing span are local. With a span of 300 to 500, `pos` 120 and 600
    // bytes wanted, the piece is the 180 bytes up to 300.
    if (span.offset > pos) {
        piece.state = kPieceLocal;
        piece.length = std::min(length, span.offset - pos);
        return;
    }
    // An empty span at `pos` means nothing is missing, so the whole length is local.
    if (span.offset == pos && span.length == 0) {
        piece.state = kPieceLocal;
        piece.length = length;
        return;
    }
    piece.length = std::min(length, span.offset + span.length - pos);
    const int64_t c = piece.chunkSize;
    // With chunks of 100 and a span of 300 to 500, 170 bytes wanted at 300 give an aligned piece
    // of 100. At 340 with 120 wanted, the piece is unaligned and stops after 60 bytes, at the
    // chunk's end.
    if (pos % c == 0 && piece.length >= c) {
        piece.state = kPieceRemoteAligned;
        piece.length = piece.length / c * c;
    } else {
        piece.state = kPieceRemoteUnaligned;
        piece.length = std::min(piece.length, c - pos % c);
    }
}

bool FetchUnaligned(StorageFile* file, void* destination, int64_t offset, int64_t length) {
    if (!file->remoteSource)
        return false;
    StorageRange range{offset, length, 0, false};
    if (file->partialFile)
        file->partialFile->AlignToChunks(range);
    // The partial file's chunk may be larger than a pool slot: reserve for
    // every byte that is fetched.
    const uint32_t need = SlotsFor(range.length);
    // A reservation of 0 means none was made, and nothing has been read yet at that point.
    const SlotDescriptor slot = need <= kMaxQueuedChunks ? ChunkBufferPool::AcquireExact(need) : 0;
    if (!slot)
        return false;
    uint8_t* buffer = ChunkBufferPool::BufferOf(slot);
    const bool ok = file->remoteSource->Read(buffer, range.offset, range.length);
    if (ok) {
        // The fetched range may start before the wanted bytes. For 50 bytes at 340 in chunks of
        // 100, the range starts at 300 and the copy begins 40 bytes into the buffer.
        std::memcpy(destination, buffer + (offset - range.offset), static_cast<size_t>(length));
        QueueDownloadedWrite(file, nullptr, slot, range.offset, static_cast<uint32_t>(range.length));
    }
    // Gives back this function's own use after a failed read as well; a queued write keeps the
    // slots through its own.
    ChunkBufferPool::Release(slot);
    return ok;
}

bool FetchAligned(StorageFile* file, void* buffer, int64_t offset, int64_t length) {
    if (!file->remoteSource)
        return false;
    // Reads straight into the caller's buffer, so the answer tells whether those bytes arrived and
    // does not depend on how the later write goes.
    if (!file->remoteSource->Read(buffer, offset, length))
        return false;
    const uint32_t need = SlotsFor(length);
    const SlotDescriptor slot = need <= kMaxQueuedChunks ? ChunkBufferPool::AcquireExact(need) : 0;
    if (!slot) {
        // No room in the pool: written here, under the storage mutex like
        // every other partial-file write, so that no bit update is lost.
        Lock::ScopedLock lock(&g_mutex);
        if (file->partialFile)
            file->partialFile->WriteChunks(buffer, offset, static_cast<int32_t>(length));
        return true;
    }
    CopyIntoSlots(slot, buffer, length);
    QueueWrite(file, nullptr, offset, static_cast<uint32_t>(length), slot);
    ChunkBufferPool::Release(slot);
    return true;
}

namespace {

// Reserves slots for the span (shortened to whole chunks of the partial file
// when fewer are free) and reads it. 0 with `*noBuffer` set when nothing is free.
SlotDescriptor FetchPlanned(StorageFile* file, StorageRange& span, bool* noBuffer) {
    *noBuffer = false;
    if (!file->remoteSource)
        return 0;
    const uint32_t need = std::min(SlotsFor(span.length), kMaxQueuedChunks);
    // May return fewer slots than asked for; the span is then cut to fit below.
    SlotDescriptor slot = ChunkBufferPool::AcquireBest(need);
    if (!slot) {
        *noBuffer = true;
        return 0;
    }
    const int64_t held = static_cast<int64_t>(SlotCount(slot)) * ChunkBufferPool::ChunkSize();
    if (held < span.length) {
        const int64_t c =
            file->partialFile ? file->partialFile->GetChunkSize() : ChunkBufferPool::ChunkSize();
        // Whole chunks of the partial file only. With slots of 100, chunks of 400 and 9 slots for
        // a span of 1000, 900 bytes are held, 800 fit, and the span becomes two chunks.
        const int64_t fits = held / c * c;
        // Too little room for even one chunk is reported as a lack of buffers, so the caller waits
        // and does not treat it as a failed fetch.
        if (fits == 0) {
            ChunkBufferPool::Release(slot);
            *noBuffer = true;
            return 0;
        }
        span.length = fits;
        span.chunkCount = static_cast<uint32_t>(fits / c);
        // The cut span no longer covers the end, which makes ProcessRequest ask to be called
        // again.
        span.reachesEnd = false;
    }
    if (!file->remoteSource->Read(ChunkBufferPool::BufferOf(slot), span.offset, span.length)) {
        // `*noBuffer` is still false here, which is how ProcessRequest tells a failed read from a
        // full pool.
        ChunkBufferPool::Release(slot);
        return 0;
    }
    return slot;
}

}  // namespace

int ProcessRequest(StorageFile* file, Streaming::Request* request) {
    const int64_t offset = static_cast<int64_t>(request->offset);
    const int64_t length = static_cast<int64_t>(request->length);
    if (!file || !file->partialFile || offset + length > file->size)
        return kProcessRefused;
    StorageRange span{};
    FindRemoteSpan(file, offset, length, span);
    // Nothing is missing, so no piece is queued and the request gets no share.
    if (span.length == 0)
        return span.reachesEnd ? kProcessDone : kProcessMore;
    bool noBuffer = false;
    const SlotDescriptor slot = FetchPlanned(file, span, &noBuffer);
    if (!slot)
        return noBuffer ? kProcessNoBuffer : kProcessRefused;
    QueueDownloadedWrite(file, request, slot, span.offset, static_cast<uint32_t>(span.length));
    ChunkBufferPool::Release(slot);
    return span.reachesEnd ? kProcessDone : kProcessMore;
}

// The reference keeps the request alive while a piece is queued, and the pending count tells how
// many pieces are unfinished. CompletePiece takes one of each back. Answers the new pending count.
int32_t AddRequestShare(Streaming::Request* request) {
    request->references.fetch_add(1, std::memory_order_relaxed);
    return request->pending.fetch_add(1, std::memory_order_acq_rel) + 1;
}

int32_t CompletePiece(Streaming::Request* request, bool failed) {
    // Stored before the count is dropped, so the thread that takes the last share sees a failure
    // recorded by another.
    if (failed)
        request->state.store(Streaming::REQUEST_FAILED, std::memory_order_relaxed);
    const int32_t left = request->pending.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // The partial file decides, not the count: if the whole range is local, the request becomes
    // local even after a failed piece, and if not, its state stays as it was.
    if (left == 0) {
        StorageFile* file = request->guard.file;
        if (file && file->partialFile &&
            file->partialFile->IsRangeLocal(static_cast<int64_t>(request->offset),
                                            static_cast<int64_t>(request->length)))
            request->state.store(Streaming::REQUEST_LOCAL, std::memory_order_relaxed);
        // Signalled whatever the outcome, so a waiter also wakes for a failure and has to check
        // the state.
        request->event.Signal();
    }
    // Last, because this may free the request; the count to return was copied before.
    request->Release();
    return left;
}

}  // namespace Corvanth::Storage
