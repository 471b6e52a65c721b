// The process-wide analytics instance: what every event logger needs, the
// request processor, the registry its sinks are made from and the settings
// each new sink gets. At most one instance exists at a time; loggers reach it
// without a handle, through Analytics::Instance.
//
// The analytics manager owns the instance and, beside it, the processor and
// the registry it points to; they must outlive it. Constructing a second
// instance while one exists is a broken invariant and ends the process. The
// instance is registered by its constructor and unregistered by its destructor;
// the owner destroys it only once the threads that report events have stopped,
// and loggers may read it from any thread meanwhile.
#pragma once

#include <atomic>

#include "BootstrapperAnalytics/Sink.h"

namespace zta::analytics {

class RequestProcessor;
class SinkRegistry;

class Analytics {
  public:
    // Registers this instance, or logs "An Analytics instance already exists"
    // at fatal level on "Analytics" and aborts when one is registered.
    Analytics(RequestProcessor* processor, SinkRegistry* sinkRegistry, const AnalyticsSettings& settings);
    ~Analytics();
    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    // The registered instance, or null.
    static Analytics* Instance();

    RequestProcessor* processor() const { return processor_; }
    SinkRegistry* sinkRegistry() const { return sinkRegistry_; }
    const AnalyticsSettings& settings() const { return settings_; }

  private:
    RequestProcessor* processor_;
    SinkRegistry* sinkRegistry_;
    AnalyticsSettings settings_;
};

}  // namespace zta::analytics
