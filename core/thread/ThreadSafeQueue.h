// A first-in-first-out queue guarded by a recursive mutex, through which the
// system's threads hand work to one another (typically boost::function<void()>).
//
// The queue owns its elements: pushing copies an element in, taking the front
// moves it out to the taker, removing or destroying the queue destroys what is
// left (a counted pointer's reference is released that way). Any number of
// producers and consumers may use a queue; every operation takes the queue's
// mutex itself. A caller that must do several steps at once (append and swap
// the whole deque out) may hold `GetMutex()` itself and work on `Items()`
// meanwhile; the mutex is recursive, so the queue's own operations still work
// inside. `Front` points into the queue: valid only while no other thread
// removes that element.
#pragma once

#include <pthread.h>

#include <deque>
#include <utility>

#include "core/thread/Lock.h"

namespace Corvanth::Util {

template <typename T>
class ThreadSafeQueue {
  public:
    ThreadSafeQueue() { Lock::InitMutex(&mutex_); }
    virtual ~ThreadSafeQueue() { Lock::DestroyMutex(&mutex_); }
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    // Appends a copy at the back.
    virtual void Push(const T& item) {
        Lock::ScopedLock lock(&mutex_);
        items_.push_back(item);
    }
    // The front element, left in the queue. The queue must not be empty.
    virtual T* Front() {
        Lock::ScopedLock lock(&mutex_);
        return &items_.front();
    }
    // Moves the front element into `out` and removes it; false (out untouched) when empty.
    virtual bool TryPop(T& out) {
        Lock::ScopedLock lock(&mutex_);
        return TryPopUnlocked(out);
    }
    // Removes the front element; false when empty.
    virtual bool RemoveFront() {
        Lock::ScopedLock lock(&mutex_);
        if (items_.empty())
            return false;
        items_.pop_front();
        return true;
    }

    // TryPop for a caller that holds the mutex. The element is moved, not copied
    // (a function's bound arguments are not copied).
    bool TryPopUnlocked(T& out) {
        if (items_.empty())
            return false;
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }

    // For callers that hold the mutex themselves.
    pthread_mutex_t* GetMutex() { return &mutex_; }
    std::deque<T>& Items() { return items_; }

  protected:
    pthread_mutex_t mutex_;
    std::deque<T> items_;
};

}  // namespace Corvanth::Util
