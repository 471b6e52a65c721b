/*
 * Brings byte ranges of streamed files onto the disk one request at a time, in the order they were
 * pushed. MakeRangeLocalAsync turns a range into a counted request and pushes it unless its state
 * is settled at creation; the worker's Step then offers the head to ProcessRequest and leaves it
 * at the head until it is done, cancelled or failed. The outcome reaches the callback when the
 * last reference to the request goes. The FIFO is shared by pushers, the worker and Drain under
 * the worker's mutex, while pausing and stopping go through atomic flags. Start has to come before
 * Push, which otherwise turns requests away.
 */
#include "streaming/RequestQueue.h"

#include <algorithm>

#include "core/base/Time.h"
#include "core/thread/Lock.h"
#include "streaming/StorageThread.h"
#include "streaming/internal/QueuePause.h"

namespace Corvanth::Streaming {
namespace {

constinit std::atomic<internal::QueuePauseFunction> g_pause{nullptr};
constinit std::atomic<uint64_t> g_offers{0};
constinit std::atomic<IQueue*> g_queue{nullptr};

}  // namespace

namespace internal {

void SetQueuePauseForTesting(QueuePauseFunction pause) {
    g_pause.store(pause, std::memory_order_relaxed);
}
QueuePauseFunction GetQueuePauseForTesting() {
    return g_pause.load(std::memory_order_relaxed);
}
// Doubles once for each refusal after the first: 1 gives 10 ms, 2 gives 20, 7 gives 640, and 8
// would give 1280 but is cut to 1000. The loop ends once the limit is reached, so a large count
// cannot overflow.
uint32_t QueueBackoffMs(int32_t refusals) {
    uint32_t ms = kFirstBackoffMs;
    for (int32_t i = 1; i < refusals && ms < kLastBackoffMs; ++i)
        ms *= 2;
    return std::min(ms, kLastBackoffMs);
}
uint64_t QueueOfferCount() {
    return g_offers.load(std::memory_order_relaxed);
}
void CountQueueOffer() {
    g_offers.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace internal

// ---- Callbacks and requests --------------------------------------------------------

int32_t CompletionCallback::AddRef() {
    return count.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The count starts at 0, so the first AddRef and Release pair already fires. Acquire-release
// ordering lets the firing thread see what the other holders wrote. The object may be gone after
// this call unless the caller holds another count.
int32_t CompletionCallback::Release() {
    const int32_t left = count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        Fire();
    return left;
}

Request* Request::Create(const Storage::StorageGuard& guard, uint64_t offset, uint64_t length) {
    Request* request = new Request;
    request->guard = guard;
    request->offset = offset;
    request->length = length;
    request->event.Create();
    // A request starts as pending and is settled here only without a storage file or when the
    // range is already local. A storage file without a partial file leaves it pending.
    int32_t state = REQUEST_PENDING;
    Storage::StorageFile* file = request->guard.file;
    if (!file)
        state = REQUEST_UNAVAILABLE;
    else if (file->partialFile &&
             file->partialFile->IsRangeLocal(static_cast<int64_t>(offset), static_cast<int64_t>(length)))
        state = REQUEST_LOCAL;
    request->state.store(state, std::memory_order_relaxed);
    request->references.store(1, std::memory_order_relaxed);
    // The 1 is the queue's own share; a request settled at creation never enters the queue and has
    // none.
    request->pending.store(state == REQUEST_PENDING ? 1 : 0, std::memory_order_relaxed);
    return request;
}

Request::~Request() {
    if (callback) {
        // Has to be set before Release, which may fire the callback and delete it. Only
        // REQUEST_LOCAL counts as success, so a cancelled or dropped request reports false. The
        // guard is reset last and is still held while the callback runs.
        callback->success.store(state.load(std::memory_order_relaxed) == REQUEST_LOCAL,
                                std::memory_order_relaxed);
        callback->Release();
    }
    delete attachment;
    event.Close();
    guard.Reset();
}

int32_t Request::AddRef() {
    return references.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t Request::Release() {
    const int32_t left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

void Request::SetCallback(CompletionCallback* newCallback) {
    if (callback) {
        callback->success.store(false, std::memory_order_relaxed);
        callback->Release();
    }
    callback = newCallback;
    if (callback)
        callback->AddRef();
}

// The request owns its attachment: the previous one is deleted here, and null just clears it.
void Request::SetAttachment(RequestAttachment* newAttachment) {
    delete attachment;
    attachment = newAttachment;
}

// A time-out answers 0, which is REQUEST_NEW; Create never leaves a request in that state, so the
// two cannot be confused. A refusal also signals the event, so REQUEST_UNAVAILABLE may come back
// while the request is still queued for another offer.
int32_t WaitRequest(Request* request, uint32_t timeoutMs) {
    if (!Lock::WaitSemaphore(timeoutMs, &request->event))
        return 0;
    return request->state.load(std::memory_order_relaxed);
}

void CancelRequest(Request* request) {
    // The flag is separate from the state because a step in progress may still overwrite the
    // state. The request stays in the FIFO until a step finds it at the head; only the waiter is
    // woken at once.
    request->cancelled.store(true, std::memory_order_relaxed);
    request->state.store(REQUEST_CANCELLED, std::memory_order_relaxed);
    request->event.Signal();
}

// ---- The worker --------------------------------------------------------------------

class ProcessThread {
  public:
    ProcessThread() {
        Lock::InitMutex(&mutex);
        event.Create();
    }
    ~ProcessThread() {
        event.Close();
        Lock::DestroyMutex(&mutex);
    }
    ProcessThread(const ProcessThread&) = delete;
    ProcessThread& operator=(const ProcessThread&) = delete;

    bool StartThread() {
        if (thread && Thread::IsRunning(thread))
            return true;
        // A thread that has ended still owns its record, which must be joined and released before
        // a new one takes its place.
        if (thread) {
            Thread::Join(thread);
            Thread::Release(thread);
            thread = nullptr;
        }
        if (event.handle == SEM_FAILED)
            return false;  // the worker could only spin
        // Cleared before the thread exists, since Main tests it first and would return at once
        // after an earlier Stop.
        stop.store(false, std::memory_order_relaxed);
        return Thread::Create(Main, this, &thread, "StreamingProcessThread", false, 0);
    }

    void Wake() {
        if (!paused.load(std::memory_order_relaxed))
            event.Signal();
    }

    bool HasWork() {
        Lock::ScopedLock lock(&mutex);
        return !fifo.empty();
    }

    // One processing step; answers whether it made progress.
    bool Step(bool onWorker);

    // Guarded by `mutex`; each entry carries one reference to its request.
    std::deque<Request*> fifo;
    std::atomic<bool> paused{false};
    std::atomic<bool> stop{false};
    Lock::Event event;
    Thread::ThreadRecord* thread = nullptr;
    pthread_mutex_t mutex;

  private:
    static int32_t Main(void* self) {
        ProcessThread* worker = static_cast<ProcessThread*>(self);
        while (!worker->stop.load(std::memory_order_relaxed)) {
            if (worker->WaitForWork())
                worker->Step(true);
        }
        return 0;
    }

    bool Stopping() const { return stop.load(std::memory_order_relaxed); }

    // True when there is work to do now; false on a stop or when a signal turns out to have no
    // work behind it, after which Main simply asks again.
    bool WaitForWork() {
        if (Stopping())
            return false;
        if (!paused.load(std::memory_order_relaxed) && HasWork())
            return true;
        for (;;) {
            // Stop does not signal this event, so the slice bounds how long an idle worker takes
            // to notice it: about 100 ms.
            const bool signalled = Lock::WaitSemaphore(kWorkWaitSliceMs, &event) != nullptr;
            if (Stopping())
                return false;
            if (!signalled) {
                // A signal taken by someone else must not leave queued work idle.
                if (!paused.load(std::memory_order_relaxed) && HasWork())
                    return true;
                continue;
            }
            while (paused.load(std::memory_order_relaxed)) {
                Lock::WaitSemaphore(kWorkWaitSliceMs, &event);
                if (Stopping())
                    return false;
            }
            return HasWork();
        }
    }

    // The head is removed only by the step that still finds it there: Drain
    // and the worker may both work on it.
    bool RemoveIfHead(Request* request) {
        Lock::ScopedLock lock(&mutex);
        if (fifo.empty() || fifo.front() != request)
            return false;
        // Popping does not release the request: the queue's reference passes to the caller that
        // got true.
        fifo.pop_front();
        return true;
    }

    // Pausing and stopping concern the worker alone; Drain's thread gives up a wait only for a
    // cancelled request.
    bool ShouldYield(Request* request, bool onWorker) const {
        return request->cancelled.load(std::memory_order_relaxed) ||
               (onWorker && (Stopping() || paused.load(std::memory_order_relaxed)));
    }

    void Backoff(Request* request, uint32_t ms, bool onWorker) {
        if (internal::QueuePauseFunction pause = internal::GetQueuePauseForTesting()) {
            pause(ms);
            return;
        }
        if (!onWorker) {
            // Drain's thread sleeps: it must not take the worker's signals.
            Thread::Sleep(ms);
            return;
        }
        const uint32_t start = Time::MillisecondsSinceBoot();
        for (;;) {
            // Unsigned subtraction survives a wrap of the tick: from 0xFFFFFFF0 to 0x10 is 32 ms.
            const uint32_t elapsed = Time::MillisecondsSinceBoot() - start;
            if (elapsed >= ms || ShouldYield(request, onWorker))
                return;
            // A push may signal the event early, so the loop measures again instead of ending the
            // back-off. A 640 ms pause without signals takes about six full slices and a short
            // one. The signal used up here is no loss, because WaitForWork looks at the FIFO
            // before it waits.
            Lock::WaitSemaphore(std::min(ms - elapsed, kWorkWaitSliceMs), &event);
        }
    }
};

// The head is only looked at under the mutex and then processed without it, so pushes are not held
// up by storage work. It keeps its place meanwhile, which preserves the order and lets a later
// step offer it again.
bool ProcessThread::Step(bool onWorker) {
    Request* request = nullptr;
    {
        Lock::ScopedLock lock(&mutex);
        if (fifo.empty())
            return false;
        request = fifo.front();
    }
    if (request->cancelled.load(std::memory_order_relaxed)) {
        if (RemoveIfHead(request))
            request->Release();
        return true;
    }
    if (request->state.load(std::memory_order_relaxed) == REQUEST_FAILED) {
        // A piece could not be written: more pieces would fetch the same
        // chunks again without end. The request leaves the queue failed.
        if (RemoveIfHead(request))
            Storage::CompletePiece(request, false);
        return true;
    }
    const int32_t refusals = request->refusals.load(std::memory_order_relaxed);
    if (refusals > 0) {
        Backoff(request, internal::QueueBackoffMs(refusals), onWorker);
        // The pause may have lasted long enough for a cancel, pause or stop to arrive, so this is
        // tested again before the offer.
        if (ShouldYield(request, onWorker))
            return false;
    }
    // Read before the offer: a slot given back between the refusal and the wait then changes the
    // generation and the wait is skipped. Read afterwards, that release would go unnoticed.
    const uint64_t seen = Storage::ChunkBufferPool::ReleaseGeneration();
    internal::CountQueueOffer();
    switch (Storage::ProcessRequest(request->guard.file, request)) {
        case Storage::kProcessDone:
            request->refusals.store(0, std::memory_order_relaxed);
            if (RemoveIfHead(request))
                Storage::CompletePiece(request, false);
            return true;
        case Storage::kProcessMore:
            request->refusals.store(0, std::memory_order_relaxed);
            return true;
        // The refusal count is neither raised nor reset here, so earlier refusals still lead to a
        // back-off before the next offer.
        case Storage::kProcessNoBuffer:
            // Back-pressure: the storage thread gives slots back as it writes.
            while (!ShouldYield(request, onWorker) && Storage::ChunkBufferPool::ReleaseGeneration() == seen)
                Storage::ChunkBufferPool::WaitForRelease(seen, kWorkWaitSliceMs);
            return false;
        default:
            break;
    }
    // fetch_add answers the old count, so the eighth refusal in a row (7 + 1) ends the request.
    // The seven pauses before it add up to 1270 ms.
    if (request->refusals.fetch_add(1, std::memory_order_relaxed) + 1 >= kMaxRefusals) {
        // A request nobody waits for must end: it leaves the queue failed.
        if (RemoveIfHead(request))
            Storage::CompletePiece(request, true);
        return true;
    }
    // Wakes a waiter with the refusal, yet the request stays at the head and the next step offers
    // it again after the back-off.
    request->state.store(REQUEST_UNAVAILABLE, std::memory_order_relaxed);
    request->event.Signal();
    return false;
}

// ---- The default queue -------------------------------------------------------------

BasicQueue::BasicQueue() {
    Lock::InitMutex(&mutex_);
}

BasicQueue::~BasicQueue() {
    // Stop joins the thread and releases the queued requests, neither of which the worker's
    // destructor does.
    Stop();
    delete worker_.load(std::memory_order_relaxed);
    Lock::DestroyMutex(&mutex_);
}

void BasicQueue::Push(Request* request) {
    ProcessThread* worker = worker_.load(std::memory_order_acquire);
    if (!worker) {
        request->state.store(REQUEST_UNAVAILABLE, std::memory_order_relaxed);
        request->event.Signal();
        return;
    }
    // Taken before the request becomes visible in the FIFO, as the worker may finish with it and
    // release it at once. Stop keeps the worker object, so a request pushed after it stays queued
    // until a later Start, Drain or Stop.
    request->AddRef();
    {
        Lock::ScopedLock lock(&worker->mutex);
        worker->fifo.push_back(request);
    }
    worker->Wake();
}

void BasicQueue::CompleteLocal(Request* request) {
    // Nothing is kept: the pair leaves the count as it was, and the caller's own Release ends the
    // request and informs its callback.
    request->AddRef();
    request->Release();
}

void BasicQueue::CompleteUnavailable(Request* request) {
    request->AddRef();
    request->Release();
}

// On a queue that already runs this only sets the pause state, so Start(false) also resumes it.
// After a Stop the same worker object gets a new thread.
bool BasicQueue::Start(bool paused) {
    Lock::ScopedLock lock(&mutex_);
    ProcessThread* worker = worker_.load(std::memory_order_relaxed);
    if (!worker)
        worker = new ProcessThread;
    if (!worker->StartThread()) {
        worker_.store(nullptr, std::memory_order_release);
        delete worker;
        return false;
    }
    worker->paused.store(paused, std::memory_order_relaxed);
    worker_.store(worker, std::memory_order_release);
    worker->Wake();
    return true;
}

void BasicQueue::Stop() {
    Lock::ScopedLock lock(&mutex_);
    ProcessThread* worker = worker_.load(std::memory_order_relaxed);
    if (!worker)
        return;
    // The flag goes first, then waiters on the buffer pool are woken to see it. The join happens
    // under the queue mutex, so a callback on the worker must not call Start, Stop or
    // WorkerThread, which need that mutex.
    worker->stop.store(true, std::memory_order_relaxed);
    Storage::ChunkBufferPool::WakeReleaseWaiters();
    if (worker->thread) {
        Thread::Join(worker->thread);
        Thread::Release(worker->thread);
        worker->thread = nullptr;
    }
    std::deque<Request*> dropped;
    {
        Lock::ScopedLock fifoLock(&worker->mutex);
        // Swapped out so that the releases run without the FIFO's mutex: they may fire callbacks,
        // and a callback may push again.
        dropped.swap(worker->fifo);
    }
    // Not signalled: a waiter of a dropped request waits until its time-outs.
    for (Request* request : dropped)
        request->Release();
}

// Does not wait for the worker: an offer under way runs to its end, while back-offs and buffer
// waits are cut short.
void BasicQueue::Pause() {
    if (ProcessThread* worker = worker_.load(std::memory_order_acquire))
        worker->paused.store(true, std::memory_order_relaxed);
}

void BasicQueue::Resume() {
    if (ProcessThread* worker = worker_.load(std::memory_order_acquire)) {
        worker->paused.store(false, std::memory_order_relaxed);
        worker->event.Signal();
    }
}

// Works on the calling thread until the FIFO is empty, also while the worker is paused, and sits
// through back-offs and buffer waits itself.
void BasicQueue::Drain() {
    ProcessThread* worker = worker_.load(std::memory_order_acquire);
    if (!worker)
        return;
    while (worker->HasWork())
        worker->Step(false);
}

Thread::ThreadRecord* BasicQueue::WorkerThread() {
    // Stop releases the record and clears the pointer under this mutex; the answer is good only
    // until the next Stop.
    Lock::ScopedLock lock(&mutex_);
    ProcessThread* worker = worker_.load(std::memory_order_relaxed);
    return worker ? worker->thread : nullptr;
}

IQueue* GetStreamingQueue() {
    return g_queue.load(std::memory_order_acquire);
}

// The queue is not owned, and the one it replaces is neither stopped nor deleted.
void SetStreamingQueue(IQueue* queue) {
    g_queue.store(queue, std::memory_order_release);
}

BasicQueue* StartDefaultQueue() {
    static BasicQueue queue;
    queue.Start(false);
    SetStreamingQueue(&queue);
    return &queue;
}

// ---- Asking for a range ------------------------------------------------------------

bool MakeRangeLocalAsync(const File::FileHandle* handle, uint64_t offset, uint64_t length,
                         CompletionCallback* callback, uint32_t tag) {
    // This count lasts for the whole call, so the callback cannot fire before the result is
    // settled, even if the request ends at once. Without a queue it is the count whose release
    // fires the callback.
    if (callback)
        callback->AddRef();
    bool result = false;
    if (IQueue* queue = GetStreamingQueue()) {
        Storage::StorageGuard guard;
        Storage::AcquireStorageFile(guard, handle);
        Request* request = Request::Create(guard, offset, length);
        request->SetCallback(callback);
        // Set before Push, after which the worker may already be using the request.
        request->tag = tag;
        switch (request->state.load(std::memory_order_relaxed)) {
            case REQUEST_LOCAL:
                queue->CompleteLocal(request);
                result = true;
                break;
            case REQUEST_PENDING:
                queue->Push(request);
                result = true;
                break;
            default:
                queue->CompleteUnavailable(request);
                result = guard.file == nullptr;
                break;
        }
        // Gives up the creator's reference. If the queue kept none, the request is destroyed here
        // and sets the callback's success.
        request->Release();
        guard.Reset();
    }
    if (callback) {
        if (!result)
            callback->success.store(false, std::memory_order_relaxed);
        callback->Release();
    }
    return result;
}

}  // namespace Corvanth::Streaming
