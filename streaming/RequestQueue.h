// Requests that a byte range of a streamed file become local, the counted
// callback that reports how one ended, and the queue that works them off: the
// default BasicQueue with its worker, the "StreamingProcessThread", which
// offers the request at the head to the storage side piece by piece
// (ProcessRequest, StorageThread.h).
//
// A request is shared by counting: its creator holds one reference for the
// creating call, the queue one from Push until removal, and every piece handed
// to the storage thread one until it is written. `pending` counts the queue's
// share and the pieces in flight; whoever removes the last share decides the
// final state. The callback fires exactly once, on whichever thread drops its
// last count, and deletes itself.
//
// A refused head request is offered again after a back-off that grows from
// 10 ms to 1 s, and leaves the queue failed after kMaxRefusals refusals in a
// row; a full pool is no refusal: the worker waits until slots come back.
//
// Threads: any thread may make, wait for, cancel and push requests. Start,
// Stop, Pause, Resume and Drain on any thread; the queue's worker mutex guards
// the FIFO, its queue mutex the worker's start and stop.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>

#include "core/thread/Event.h"
#include "core/thread/Thread.h"
#include "streaming/StorageFile.h"

namespace Corvanth::Streaming {

inline constexpr int32_t REQUEST_NEW = 0;
inline constexpr int32_t REQUEST_LOCAL = 1;
inline constexpr int32_t REQUEST_PENDING = 2;
inline constexpr int32_t REQUEST_CANCELLED = 3;
inline constexpr int32_t REQUEST_UNAVAILABLE = 4;
inline constexpr int32_t REQUEST_FAILED = 5;

// The worker's pauses before a refused request's next offer: doubling from
// the first to the last, and the refusals in a row that fail the request.
inline constexpr uint32_t kFirstBackoffMs = 10;
inline constexpr uint32_t kLastBackoffMs = 1000;
inline constexpr int32_t kMaxRefusals = 8;
// The worker's wait for work, in slices.
inline constexpr uint32_t kWorkWaitSliceMs = 100;

class CompletionCallback {
  public:
    CompletionCallback() = default;
    virtual ~CompletionCallback() = default;
    CompletionCallback(const CompletionCallback&) = delete;
    CompletionCallback& operator=(const CompletionCallback&) = delete;

    // Runs once, when the last count goes; it deletes the object.
    virtual void Fire() = 0;
    int32_t AddRef();
    int32_t Release();

    std::atomic<bool> success{true};
    std::atomic<int32_t> count{0};
};

// What a request may carry for its queue; deleted with the request.
class RequestAttachment {
  public:
    virtual ~RequestAttachment() = default;
};

class Request {
  public:
    // One reference; the state from the guard's storage file (see the top).
    static Request* Create(const Storage::StorageGuard& guard, uint64_t offset, uint64_t length);
    int32_t AddRef();
    // The last one destroys the request and tells its callback.
    int32_t Release();
    // A replaced callback learns it failed.
    void SetCallback(CompletionCallback* callback);
    void SetAttachment(RequestAttachment* attachment);

    Storage::StorageGuard guard;
    uint64_t offset = 0;
    uint64_t length = 0;
    Lock::Event event;
    std::atomic<int32_t> state{REQUEST_NEW};
    std::atomic<bool> cancelled{false};
    CompletionCallback* callback = nullptr;
    uint32_t tag = 0;
    RequestAttachment* attachment = nullptr;
    std::atomic<int32_t> references{0};
    std::atomic<int32_t> pending{0};
    // Refusals in a row of the storage side; the queue's bookkeeping.
    std::atomic<int32_t> refusals{0};

  private:
    Request() = default;
    ~Request();
};

// The request's state when its event was signalled within `timeoutMs`, else 0.
int32_t WaitRequest(Request* request, uint32_t timeoutMs);
void CancelRequest(Request* request);

class IQueue {
  public:
    virtual ~IQueue() = default;
    virtual void Push(Request* request) = 0;
    virtual void CompleteLocal(Request* request) = 0;
    virtual void CompleteUnavailable(Request* request) = 0;
    virtual bool Start(bool paused) = 0;
    virtual void Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual void Drain() = 0;
};

class ProcessThread;

// The default queue. Without a worker (its Start failed), Push marks the
// request unavailable, signals it and keeps nothing; Pause, Resume and Drain
// do nothing.
class BasicQueue final : public IQueue {
  public:
    BasicQueue();
    ~BasicQueue() override;  // Stop, then the worker goes

    void Push(Request* request) override;
    void CompleteLocal(Request* request) override;
    void CompleteUnavailable(Request* request) override;
    bool Start(bool paused) override;
    void Stop() override;
    void Pause() override;
    void Resume() override;
    void Drain() override;

    // The worker's current thread record (null when none runs); for tests.
    Thread::ThreadRecord* WorkerThread();

  private:
    // Read without the queue mutex by Push, Pause, Resume and Drain, which a
    // completion callback may call on the worker while Stop holds the mutex.
    std::atomic<ProcessThread*> worker_{nullptr};
    pthread_mutex_t mutex_;
};

// The installed queue; null while streaming has none.
IQueue* GetStreamingQueue();
void SetStreamingQueue(IQueue* queue);
// The process-wide BasicQueue (made on first use, destroyed at exit), started
// unpaused and installed. Answers it.
BasicQueue* StartDefaultQueue();

// Asks that the range of a streamed handle become local; `callback` (may be
// null) fires once with whether it did, possibly before this returns. True when
// the request was queued or was local already, or the handle is not streamed.
bool MakeRangeLocalAsync(const File::FileHandle* handle, uint64_t offset, uint64_t length,
                         CompletionCallback* callback, uint32_t tag);

}  // namespace Corvanth::Streaming
