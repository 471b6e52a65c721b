/*
 * Assembles the analytics stack for the manager's lifetime. The constructor publishes the
 * services, creates two registries, starts the request processor, registers the instance and then
 * adds the "BI" and "GA" factories. The outer registry is keyed by sink type; the inner one,
 * handed to each BI sink, is keyed by message name.
 */
#include "BootstrapperAnalytics/AnalyticsManager.h"

#include <atomic>
#include <boost/make_shared.hpp>

#include "BootstrapperAnalytics/Analytics.h"
#include "BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "BootstrapperAnalytics/ProtobufSink.h"
#include "BootstrapperAnalytics/SinkBI.h"
#include "BootstrapperAnalytics/SinkMP.h"
#include "platform/Environment.h"

namespace zta::analytics {
namespace {

constexpr char kApplicationName[] = "/APP/bootstrapper";
constexpr char kSubmitPort[] = "3724";

std::atomic<const BootstrapServices*> gServices{nullptr};

template <typename T>
void RegisterMessage(SinkRegistry& registry, const char* name, const std::string& url) {
    // The factory captures the url by value because it runs long after the caller's string is
    // gone.
    registry.Register(
        name, [url]() -> boost::shared_ptr<Sink> { return boost::make_shared<ProtobufSink<T>>(url); });
}

}  // namespace

void InitializeProtobufSinkRegistry(const std::string& url, const boost::shared_ptr<SinkRegistry>& registry) {
    RegisterMessage<ZNTV::BI::BootstrapperSelfPatch>(*registry, "BootstrapperSelfPatch", url);
    RegisterMessage<ZNTV::BI::BootstrapperInstallReport>(*registry, "BootstrapperInstallReport", url);
    RegisterMessage<ZNTV::BI::BootstrapperSession>(*registry, "BootstrapperSession", url);
    RegisterMessage<ZNTV::BI::BootstrapperError>(*registry, "BootstrapperError", url);
    RegisterMessage<ZNTV::BI::SessionGenerate>(*registry, "SessionGenerate", url);
}

AnalyticsManager::ServicesSlot::ServicesSlot(const BootstrapServices& services) : services_(services) {
    // Publishes the slot's own copy, so the caller's object need not outlive the constructor.
    gServices.store(&services_);
}

AnalyticsManager::ServicesSlot::~ServicesSlot() {
    gServices.store(nullptr);
}

const BootstrapServices* AnalyticsManager::Services() {
    return gServices.load();
}

std::string AnalyticsManager::SubmitUrl() {
    std::string host = zn::platform::GetSetting(zn::platform::Setting::kAnalyticsBiHost);
    // A host may name its port; a bracketed IPv6 address holds colons of its own.
    const size_t colon = host.rfind(':');
    const size_t bracket = host.rfind(']');
    // Only a colon after the last bracket counts as a port separator: "host" becomes "host:3724"
    // and "[a::b]" becomes "[a::b]:3724", while "host:80" and "[a::b]:80" stay unchanged.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        host += std::string(":") + kSubmitPort;
    return "http://" + host + "/submit/ZNTV_APP";
}

AnalyticsManager::AnalyticsManager(const BootstrapServices& services) : services_(services) {
    AnalyticsSettings settings;
    // An unset callback counts as enabled; only one that returns false turns analytics off.
    settings.enabled = !services.isAnalyticsEnabled || services.isAnalyticsEnabled();
    settings.logPacket = false;
    settings.logResponse = false;
    sinkRegistry_ = std::make_unique<SinkRegistry>();
    protobufSinkRegistry_ = boost::make_shared<SinkRegistry>();
    processor_ = std::make_unique<AnalyticsEventProcessor>();
    analytics_ = std::make_unique<Analytics>(processor_.get(), sinkRegistry_.get(), settings);
    // The instance is already registered at this point, but loggers find the two sink types only
    // after these calls.
    InitializeBI();
    InitializeGA();
}

// Members go in reverse order: the instance (unregistered), the processor
// (drained and joined), the protobuf registry, the sink registry, the services.
AnalyticsManager::~AnalyticsManager() = default;

void AnalyticsManager::InitializeBI() {
    InitializeProtobufSinkRegistry(SubmitUrl(), protobufSinkRegistry_);
    // The captured shared pointer keeps the message registry alive for as long as this factory
    // exists.
    sinkRegistry_->Register("BI", [registry = protobufSinkRegistry_]() -> boost::shared_ptr<Sink> {
        return boost::make_shared<SinkBI>(registry);
    });
}

void AnalyticsManager::InitializeGA() {
    // Both settings are read again for each sink made, whereas the BI url is fixed when the
    // manager is constructed.
    sinkRegistry_->Register("GA", []() -> boost::shared_ptr<Sink> {
        return boost::make_shared<SinkMP>(
            zn::platform::GetSetting(zn::platform::Setting::kAnalyticsPropertyId),
            zn::platform::GetSetting(zn::platform::Setting::kAnalyticsDocumentHost), kApplicationName);
    });
}

}  // namespace zta::analytics
