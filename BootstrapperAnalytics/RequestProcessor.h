// What a sink hands its requests to: a processor that makes requests and runs
// tasks. The one implementation is AnalyticsEventProcessor; sinks see only this
// interface. Submit and CreateRequest may be called from any thread.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "BootstrapperAnalytics/Request.h"

namespace zta::analytics {

// One unit of work for the "Analytics" thread.
using Task = boost::function<void()>;

class RequestProcessor {
  public:
    // Queues a copy of `task` (which must not be empty).
    virtual void Submit(const Task& task) = 0;
    // A new request for `url` with the method of `methodCode` (http::kMethodGet, ...).
    virtual boost::shared_ptr<http::Request> CreateRequest(const std::string& url, int methodCode) = 0;
    virtual ~RequestProcessor() = default;
};

}  // namespace zta::analytics
