/*
 * Fans one event out to a list of sinks. Sinks are attached first, each put call then forwards its
 * field to all of them, and Dispatch hands them the registered instance's processor and empties
 * the list. The destructor dispatches whatever is left, so a logger's scope bounds its event.
 */
#include "BootstrapperAnalytics/Logger.h"

#include "BootstrapperAnalytics/Analytics.h"
#include "BootstrapperAnalytics/AnalyticsLog.h"
#include "BootstrapperAnalytics/SinkRegistry.h"

namespace zta::analytics {

Logger::~Logger() {
    Dispatch();
}

Logger& Logger::SetSinkType(const std::string& type) {
    const Analytics* analytics = Analytics::Instance();
    if (analytics == nullptr)
        return *this;
    // An unknown type is logged and adds no sink; the logger stays usable for chained calls.
    if (!analytics->sinkRegistry()->Contains(type)) {
        ZNTV_LOG(AnalyticsSource, zntv::log::kLevelError)
            << "Unable to set sink type on logger, sink type unknown. type=" << type;
        return *this;
    }
    return AddSink(analytics->sinkRegistry()->Create(type));
}

Logger& Logger::AddSink(const boost::shared_ptr<Sink>& sink) {
    // Settings are applied before the sink is stored, so they are in place before any field put
    // through this logger.
    if (const Analytics* analytics = Analytics::Instance(); analytics != nullptr && sink)
        sink->ApplySettings(analytics->settings());
    sinks_.push_back(sink);
    return *this;
}

template <typename Put>
Logger& Logger::ForEachSink(const Put& put) {
    for (const boost::shared_ptr<Sink>& sink : sinks_) {
        // AddSink stores null pointers too, so each loop over the sinks has to skip them.
        if (sink)
            put(*sink);
    }
    return *this;
}

Logger& Logger::PutType(const std::string& type) {
    return ForEachSink([&](Sink& sink) { sink.PutType(type); });
}

Logger& Logger::PutInt32(const Field<int32_t>& field) {
    return ForEachSink([&](Sink& sink) { sink.PutInt32(field); });
}

Logger& Logger::PutUInt64(const Field<uint64_t>& field) {
    return ForEachSink([&](Sink& sink) { sink.PutUInt64(field); });
}

Logger& Logger::PutBool(const Field<bool>& field) {
    return ForEachSink([&](Sink& sink) { sink.PutBool(field); });
}

Logger& Logger::PutString(const Field<std::string>& field) {
    return ForEachSink([&](Sink& sink) { sink.PutString(field); });
}

Logger& Logger::PutCustomVariables(const Field<std::vector<CustomVariable>>& field) {
    return ForEachSink([&](Sink& sink) { sink.PutCustomVariables(field); });
}

Logger& Logger::PutContext(const Context& context) {
    return ForEachSink([&](Sink& sink) { sink.PutContext(context); });
}

void Logger::Dispatch() {
    if (sinks_.empty()) {
        ZNTV_LOG(AnalyticsSource, zntv::log::kLevelWarning) << "No sinks available for dispatch";
        return;
    }
    // The instance is looked up again here; if it has been unregistered since the sinks were
    // added, they are dropped without being sent.
    if (const Analytics* analytics = Analytics::Instance(); analytics != nullptr) {
        for (const boost::shared_ptr<Sink>& sink : sinks_) {
            if (sink)
                sink->Dispatch(analytics->processor());
        }
    }
    // Emptying the list keeps a later Dispatch, such as the destructor's, from sending the same
    // event twice.
    sinks_.clear();
}

}  // namespace zta::analytics
