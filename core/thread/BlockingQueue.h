// A ThreadSafeQueue with an event, so that a consumer that finds it empty
// sleeps until something is pushed.
//
// Push signals only when the queue goes from empty to one element, and the
// event holds at most one pending signal. Pop waits once when it finds the
// queue empty and may then return false (a stale signal left by earlier pushes
// that were consumed without waiting), so consumers call it in a loop and treat
// false as an empty turn. Pop takes the base's TryPop place: on a blocking
// queue TryPop is this Pop. With several consumers waiting, one push wakes one
// of them; the system's instances each have a single consumer thread. Wake
// signals the event without pushing, so that an owner stopping its consumer can
// end the consumer's wait; the woken Pop takes what is there or returns false.
// Ownership and the mutex are as for ThreadSafeQueue.
#pragma once

#include "core/thread/Event.h"
#include "core/thread/ThreadSafeQueue.h"

namespace Corvanth::Util {

template <typename T>
class BlockingQueue : public ThreadSafeQueue<T> {
  public:
    BlockingQueue() { event_.Create(); }
    ~BlockingQueue() override { event_.Close(); }

    void Push(const T& item) override {
        Lock::ScopedLock lock(&this->mutex_);
        this->items_.push_back(item);
        if (this->items_.size() == 1)
            event_.Signal();
    }

    bool TryPop(T& out) override { return Pop(out); }

    // Ends one wait in Pop (or the next one, when nobody waits) with nothing
    // taken. A flag the owner set before the call is seen by the woken consumer.
    void Wake() { event_.Signal(); }

    // Waits once when the queue is empty, then takes the front if there is one.
    bool Pop(T& out) {
        bool empty;
        {
            // Looked at under the mutex: the deque is not safe to read while a producer appends.
            Lock::ScopedLock lock(&this->mutex_);
            empty = this->items_.empty();
        }
        if (empty)
            event_.Wait();
        Lock::ScopedLock lock(&this->mutex_);
        return this->TryPopUnlocked(out);
    }

  private:
    Lock::Event event_;
};

}  // namespace Corvanth::Util
