// The sink of the "GA" type: turns one event into one measurement-protocol hit
// (version 1), a form-encoded text posted to the collect endpoint
// "http://<ZENTROVE_ANALYTICS_COLLECT_HOST>/collect". It keeps the hit type
// ("event", "pageview", "screenview"), the fields it knows by name, custom
// dimensions and metrics ("dimension<N>", "metric<N>"), and the session context;
// Dispatch checks what the hit type needs, logging the first missing part as a
// warning on "Analytics_MP", and queues the POST. A sent hit logs nothing.
//
// Each hit that passes its checks takes the next number of one process-wide
// counter (from 1) for its "z" parameter. The region in the document host is
// outside text: anything but two ASCII letters gives the default region "US".
//
// A SinkMP carries one event and belongs to the thread that reports it; only
// the counter is shared, and it is atomic.
#pragma once

#include <boost/function.hpp>
#include <boost/unordered_map.hpp>
#include <cstdint>
#include <ostream>
#include <string>

#include "BootstrapperAnalytics/Sink.h"

namespace zta::analytics {

class SinkMP final : public Sink {
  public:
    SinkMP(const std::string& trackingId, const std::string& documentHost,
           const std::string& applicationName);

    void ApplySettings(const AnalyticsSettings& settings) override;
    void SetType(const std::string& type) override;
    void Write(const Field<int32_t>& field) override;
    void Write(const Field<int64_t>& field) override {}
    void Write(const Field<uint32_t>& field) override {}
    void Write(const Field<uint64_t>& field) override {}
    void Write(const Field<float>& field) override {}
    void Write(const Field<double>& field) override {}
    void Write(const Field<bool>& field) override;
    void Write(const Field<std::string>& field) override;
    void SetContext(const Context& context) override;
    void Dispatch(RequestProcessor* processor) override;

    // The collect endpoint, from its setting.
    static std::string CollectUrl();

  private:
    enum HitType { kNone = 0, kEvent = 1, kPageview = 2, kScreenview = 3 };
    using Writers = boost::unordered_map<int, boost::function<void(std::ostream&)>>;

    template <typename T>
    void WriteFieldCustom(const char* pattern, const char* prefix, Writers& writers, const std::string& name,
                          const T& value);
    bool Validate() const;
    void Serialize(std::ostream& out) const;

    AnalyticsSettings settings_;
    int hitType_ = kNone;
    struct {
        std::string protocolVersion = "1";
        std::string trackingId;
        std::string clientId;
        std::string userLanguage;
        std::string applicationName;
        std::string applicationVersion;
        std::string userId;
        std::string userAgentOverride;
    } header_;
    struct {
        std::string category;
        std::string action;
        std::string label;
        int32_t value = -1;  // -1: not set
    } event_;
    struct {
        std::string host;
        std::string page;
        std::string region;
        std::string title;
    } pageview_;
    std::string screen_;
    Writers customDimensions_;
    Writers customMetrics_;
};

}  // namespace zta::analytics
