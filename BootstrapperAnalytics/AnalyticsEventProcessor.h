// The analytics request processor: runs the sinks' tasks one at a time, in the
// order they were submitted, on its own thread "Analytics", so that the thread
// that dispatches an event never waits for the network.
//
// The analytics manager owns the one processor. Its constructor starts the
// thread; when the thread cannot be made, tasks stay queued and are never run.
// Its destructor stops the thread only after every task submitted before it
// has run, so the last events of a run still go out; each transfer is bounded
// (see PerformRequest.h), and so is the wait. Submit and CreateRequest may be
// called from any thread while the processor lives; the destructor runs on any
// thread but "Analytics", and nothing may be submitted once it has begun.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <string>

#include "BootstrapperAnalytics/RequestProcessor.h"
#include "core/thread/BlockingQueue.h"
#include "core/thread/Thread.h"

namespace zta::analytics {

class AnalyticsEventProcessor final : public RequestProcessor {
  public:
    AnalyticsEventProcessor();
    ~AnalyticsEventProcessor() override;
    AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
    AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

    void Submit(const Task& task) override;
    // A new http::AnalyticsRequest.
    boost::shared_ptr<http::Request> CreateRequest(const std::string& url, int methodCode) override;

  private:
    static int32_t Run(void* self);
    bool HasQueuedTasks();

    Corvanth::Util::BlockingQueue<Task> queue_;
    Corvanth::Thread::ThreadRecord* thread_ = nullptr;
    std::atomic<bool> running_{true};
};

}  // namespace zta::analytics
