// The hand-over queue between a threaded sink and its writer thread: pushes from
// any thread, one consumer that waits while the queue is empty.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zntv::log {
struct Entry;
}

namespace zntv::log::internal {

class EntryQueue {
  public:
    void Push(Entry* const& entry) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(entry);
        }
        ready_.notify_one();
    }

    // Waits while the queue is empty, then moves the front into `out`.
    bool Pop(Entry*& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !entries_.empty(); });
        out = entries_.front();
        entries_.pop_front();
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Entry*> entries_;
};

}  // namespace zntv::log::internal
