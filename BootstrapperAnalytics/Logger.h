// One analytics event under construction. The event call makes a Logger on its
// own stack, gives it sinks by type name (SetSinkType) or directly (AddSink),
// writes the event's fields, and lets it go: the destructor dispatches every
// sink with the registered instance's request processor, then releases them.
//
// Sinks come from the registered Analytics instance's registry and get its
// settings when added. Without a registered instance a logger gets no sinks by
// name, and one whose instance went away before its end dispatches nothing.
// A logger and its sinks belong to the thread that made them.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "BootstrapperAnalytics/Sink.h"

namespace zta::analytics {

class Logger {
  public:
    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Adds one new sink of the registered instance's registry. Nothing happens
    // without an instance; an unknown type logs "Unable to set sink type on
    // logger, sink type unknown. type=<type>" at error level on "Analytics".
    Logger& SetSinkType(const std::string& type);
    // Applies the registered instance's settings to `sink` (when there is an
    // instance), then appends it.
    Logger& AddSink(const boost::shared_ptr<Sink>& sink);

    // Each writes to every sink, in the order they were added.
    Logger& PutType(const std::string& type);
    Logger& PutInt32(const Field<int32_t>& field);
    Logger& PutUInt64(const Field<uint64_t>& field);
    Logger& PutBool(const Field<bool>& field);
    Logger& PutString(const Field<std::string>& field);
    Logger& PutCustomVariables(const Field<std::vector<CustomVariable>>& field);
    Logger& PutContext(const Context& context);

  private:
    // Without sinks: the warning "No sinks available for dispatch" on
    // "Analytics". Otherwise, when an instance is registered, each sink's
    // Dispatch with its processor. The sinks are released either way.
    void Dispatch();

    template <typename Put>
    Logger& ForEachSink(const Put& put);

    std::vector<boost::shared_ptr<Sink>> sinks_;
};

}  // namespace zta::analytics
