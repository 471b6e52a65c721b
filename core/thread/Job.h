// Counted jobs of the job scheduler: a job takes up to four counted inputs,
// produces one counted output, and may name a successor whose input receives
// that output once the job is complete.
//
// Jobs and their data are Corvanth::Lock::RefCounted objects held through
// RefPtr: queues, tasks, predecessors and graphs each hold a reference, and
// the object goes when the last one does. A job is run by one thread at a
// time; its inputs and output are handed over through the worker pools'
// queues (core/thread/WorkerPool.h), so no field needs a lock of its own. Set
// a job up before it is submitted; afterwards only the scheduler touches it.
#pragma once

#include <cstdint>
#include <utility>

#include "core/thread/RefCounted.h"

namespace Corvanth::Jobs {

// One counted pointer: assigning adds a reference to the new object and
// releases the old one; destruction releases.
template <typename T>
class RefPtr {
  public:
    RefPtr() = default;
    // Implicit, as raw pointers convert; adds a reference.
    RefPtr(T* object) : object_(object) {
        if (object_)
            object_->AddRef();
    }
    RefPtr(const RefPtr& other) : RefPtr(other.object_) {}
    RefPtr(RefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <typename U>
    RefPtr(const RefPtr<U>& other) : RefPtr(other.Get()) {}
    ~RefPtr() {
        if (object_)
            object_->Release();
    }
    RefPtr& operator=(T* object) {
        if (object)
            object->AddRef();
        T* old = std::exchange(object_, object);
        if (old)
            old->Release();
        return *this;
    }
    RefPtr& operator=(const RefPtr& other) { return *this = other.object_; }
    RefPtr& operator=(RefPtr&& other) noexcept {
        if (this != &other) {
            T* old = std::exchange(object_, std::exchange(other.object_, nullptr));
            if (old)
                old->Release();
        }
        return *this;
    }

    // Takes over a reference the caller already holds (no reference is added).
    static RefPtr Adopt(T* object) {
        RefPtr pointer;
        pointer.object_ = object;
        return pointer;
    }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

// A counted payload with no data of its own; jobs derive their data from it.
class JobData : public Lock::RefCounted {};

class Job : public Lock::RefCounted {
  public:
    static constexpr int kMaxInputs = 4;

    // `inputCount` is clamped to [0, 4].
    explicit Job(int inputCount);

    // Does the work; reads its inputs and sets its output. True on success.
    virtual bool Run() = 0;
    // Picks the worker pool (JobController::SetPoolForType).
    virtual int GetType() = 0;
    // True when the first N inputs are all set; a job with N = 0 always is.
    virtual bool IsReady();

    // An aborted job yields false without running; otherwise Run. The result
    // is kept as the job's success.
    bool Execute();
    // Adds a reference to `data`, releases the old input. Indices outside [0, 4) do nothing.
    void SetInput(int index, JobData* data);
    void SetSuccessor(Job* job, int inputIndex);
    // Hands the output on to the successor: the output itself when the job
    // succeeded with one (the job drops its own reference), else a new empty
    // JobData, and the successor is then aborted. Returns the successor, or
    // null when there is none or its input index is above 3.
    RefPtr<Job> Complete();

    int GetInputCount() const { return inputCount_; }
    // `index` is within [0, N) and that input is set.
    bool HasInput(int index) const;
    const RefPtr<JobData>& GetInput(int index) const { return inputs_[index]; }
    const RefPtr<JobData>& GetOutput() const { return output_; }
    bool Failed() const { return !succeeded_; }
    bool IsAborted() const { return aborted_; }
    bool RunsInline() const { return runInline_; }

    // For the worker pool: an aborted job finishes as failed without running.
    void MarkFailed() { succeeded_ = false; }

  protected:
    void SetOutput(JobData* data) { output_ = data; }
    // The job runs on the thread that starts it instead of on its pool.
    void SetRunInline(bool runInline) { runInline_ = runInline; }

  private:
    int inputCount_;
    RefPtr<JobData> inputs_[kMaxInputs];
    RefPtr<JobData> output_;
    RefPtr<Job> successor_;
    int successorInput_ = 0;
    bool runInline_ = false;
    bool succeeded_ = true;
    bool aborted_ = false;
};

}  // namespace Corvanth::Jobs
