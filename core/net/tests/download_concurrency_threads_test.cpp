/*
 * Starts 32 asynchronous downloads from four threads at once and checks that their callbacks are
 * serialized on a single thread other than the test's. Each request has its own Guarded, whose
 * slots open a Slot guard that notes overlap, late calls and the running thread. OnComplete then
 * counts the request in the shared Finish, and the test reads the callbacks' plain fields only
 * after that count has reached 32.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/net/DownloadURL.h"
#include "tools/http-peer/HttpPeer.h"

namespace Corvanth::URL::test {
namespace {

// Counts completions across many requests.
struct Finish {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
};

// Checks on every response slot that no other slot of the same request runs at
// the same time, that nothing follows OnComplete, and on which thread it runs.
class Guarded : public DownloadCallback {
  public:
    Guarded(Finish& finish, bool cancel) : finish_(finish), cancel_(cancel) {}

    bool WantsBody() override { return true; }
    unsigned TimeoutMs() override { return 20000; }
    bool IsSynchronous() override { return false; }
    void WaitForCompletion() override {}
    void OnLastModified(const char*) override { Slot s(this); }
    void OnContentLength(int64_t) override { Slot s(this); }
    void OnResponseOk() override { Slot s(this); }
    void OnStatusCode(int status) override {
        Slot s(this);
        status_ = status;
    }
    bool IsCancelled() override {
        Slot s(this);
        // Cancels only once a chunk has been stored, so the transfer is under way when it is
        // stopped.
        return cancel_ && !body_.empty();
    }
    bool OnData(const char* data, int length) override {
        Slot s(this);
        // A short pause widens the window in which another request's slots run.
        std::this_thread::yield();
        body_.append(data, static_cast<size_t>(length));
        return true;
    }
    void OnComplete(int result) override {
        {
            // This scope ends the Slot before the request is counted as done. After the last count
            // the test may read and destroy the callbacks, and a Slot still open would then touch
            // a dead object.
            Slot s(this);
            result_ = result;
            completions_++;
        }
        // Locking here also makes the fields written above visible to the test, which reads them
        // after seeing done under the same mutex.
        std::lock_guard lock(finish_.mu);
        finish_.done++;
        finish_.cv.notify_all();
    }

    bool overlapped = false, afterComplete = false;
    std::set<std::thread::id> threads;
    int status_ = 0, result_ = -1, completions_ = 0;
    std::string body_;

  private:
    struct Slot {
        explicit Slot(Guarded* g) : g_(g) {
            // fetch_add gives the count before the increment: 0 when no slot is running, 1 or more
            // when this one overlaps another.
            if (g_->inSlot_.fetch_add(1) != 0)
                g_->overlapped = true;
            // OnComplete opens its Slot before raising completions_, so the first completion does
            // not flag itself, while a second one does.
            if (g_->completions_ != 0)
                g_->afterComplete = true;
            g_->threads.insert(std::this_thread::get_id());
        }
        ~Slot() { g_->inSlot_.fetch_sub(1); }
        Guarded* g_;
    };

    Finish& finish_;
    const bool cancel_;
    std::atomic<int> inSlot_{0};
};

TEST(DownloadThread, ThirtyTwoRequestsAtOnceRunOnTheOneThreadWithoutOverlap) {
    zn::test::HttpPeer peer;
    Finish finish;
    constexpr int kRequests = 32;
    std::vector<std::unique_ptr<Guarded>> callbacks;
    std::vector<std::string> paths;
    for (int i = 0; i < kRequests; ++i) {
        // Mostly bodies of different sizes; some failures and cancellations.
        const bool cancel = i % 8 == 5;
        // Requests 3, 11, 19 and 27 get the 404, and 5, 13, 21 and 29 cancel. The other 24 have
        // distinct sizes, from 300000 bytes to 545489 for i = 31.
        paths.push_back(i % 8 == 3 ? "/status/404" : "/gen/" + std::to_string(300000 + 7919 * i));
        callbacks.push_back(std::make_unique<Guarded>(finish, cancel));
    }
    // Handed over from several threads at once.
    std::vector<std::thread> starters;
    for (int s = 0; s < 4; ++s) {
        starters.emplace_back([&, s] {
            // Thread s takes every fourth request from s on, eight each, so none is started twice.
            for (int i = s; i < kRequests; i += 4)
                EXPECT_TRUE(DownloadURL(peer.Url(paths[i]).c_str(), callbacks[i].get()));
        });
    }
    for (auto& t : starters)
        t.join();
    {
        std::unique_lock lock(finish.mu);
        ASSERT_TRUE(
            finish.cv.wait_for(lock, std::chrono::seconds(60), [&] { return finish.done == kRequests; }));
    }
    std::set<std::thread::id> all;
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(paths[i]);
        const Guarded& g = *callbacks[i];
        EXPECT_FALSE(g.overlapped);
        EXPECT_FALSE(g.afterComplete);
        EXPECT_EQ(g.completions_, 1);
        all.insert(g.threads.begin(), g.threads.end());
        if (i % 8 == 3) {
            EXPECT_EQ(g.result_, DOWNLOAD_NOT_FOUND);
        } else if (i % 8 == 5) {
            EXPECT_EQ(g.result_, DOWNLOAD_CANCELLED);
        } else {
            EXPECT_EQ(g.result_, DOWNLOAD_OK);
            ASSERT_EQ(g.body_.size(), 300000u + 7919u * i);
            // Samples the content at a stride: 74 bytes of the 300000-byte body.
            for (size_t k = 0; k < g.body_.size(); k += 4099)
                ASSERT_EQ(static_cast<uint8_t>(g.body_[k]), zn::test::GeneratedByte(k));
        }
    }
    // The set joins the thread ids of all requests, so one element means they shared one thread.
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace Corvanth::URL::test
