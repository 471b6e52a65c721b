// The sink of the "BI" type: a facade over one business-intelligence message
// sink. The event's type names the message; SetType asks the protobuf sink
// registry for a new sink of that name, and from then on the event's fields and
// context go into it, and Dispatch lets it post itself. An unknown name, or no
// type at all, leaves the facade empty: its writes are dropped and its Dispatch
// sends nothing, silently.
//
// Its own settings are applied to each inner sink when SetType makes it; a
// later ApplySettings changes only whether this facade dispatches. A SinkBI
// shares the registry with the factory that made it and belongs to the thread
// that reports its event.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "BootstrapperAnalytics/Sink.h"

namespace zta::analytics {

class SinkRegistry;

class SinkBI final : public Sink {
  public:
    explicit SinkBI(const boost::shared_ptr<SinkRegistry>& registry);
    ~SinkBI() override;

    void ApplySettings(const AnalyticsSettings& settings) override;
    void SetType(const std::string& type) override;
    void Write(const Field<int32_t>& field) override;
    void Write(const Field<int64_t>& field) override;
    void Write(const Field<uint32_t>& field) override;
    void Write(const Field<uint64_t>& field) override;
    void Write(const Field<float>& field) override;
    void Write(const Field<double>& field) override;
    void Write(const Field<bool>& field) override;
    void Write(const Field<std::string>& field) override;
    void SetContext(const Context& context) override;
    void Dispatch(RequestProcessor* processor) override;

  private:
    template <typename T>
    void Forward(const Field<T>& field);

    boost::shared_ptr<Sink> inner_;
    AnalyticsSettings settings_;
    boost::shared_ptr<SinkRegistry> registry_;
};

}  // namespace zta::analytics
