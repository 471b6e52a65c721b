#include "BootstrapperAnalytics/AnalyticsEventProcessor.h"

#include <boost/make_shared.hpp>

#include "BootstrapperAnalytics/AnalyticsRequest.h"

namespace zta::analytics {

AnalyticsEventProcessor::AnalyticsEventProcessor() {
    // Without a thread the tasks only queue up; the destructor then has nothing to stop.
    Corvanth::Thread::Create(&AnalyticsEventProcessor::Run, this, &thread_, "Analytics", false, 0);
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
    if (thread_ == nullptr)
        return;
    running_.exchange(false);
    // The thread may be waiting on an empty queue: wake it to see the flag.
    queue_.Wake();
    Corvanth::Thread::Join(thread_);
    Corvanth::Thread::Release(thread_);
    thread_ = nullptr;
}

void AnalyticsEventProcessor::Submit(const Task& task) {
    queue_.Push(task);
}

boost::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url,
                                                                        int methodCode) {
    return boost::make_shared<http::AnalyticsRequest>(url, methodCode);
}

bool AnalyticsEventProcessor::HasQueuedTasks() {
    Corvanth::Lock::ScopedLock lock(queue_.GetMutex());
    return !queue_.Items().empty();
}

int32_t AnalyticsEventProcessor::Run(void* self) {
    auto* processor = static_cast<AnalyticsEventProcessor*>(self);
    // Once stopping, the loop goes on until the queue is empty.
    while (processor->running_.load() || processor->HasQueuedTasks()) {
        Task task;
        if (processor->queue_.Pop(task))
            task();
    }  // each task is destroyed before the next is taken
    return 0;
}

}  // namespace zta::analytics
