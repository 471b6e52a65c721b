// The analytics manager: while it lives, the process-wide analytics instance
// exists, the sink types "BI" (business-intelligence messages posted to
// "http://<ZENTROVE_ANALYTICS_BI_HOST>/submit/ZNTV_APP", port 3724 unless the
// setting names one) and "GA" (measurement-protocol hits) are registered, and
// the "Analytics" request thread runs. The event calls (AnalyticsEvents.h)
// reach it without a handle.
//
// What analytics needs of the bootstrap controller, which sits above this
// library, the owner hands in as BootstrapServices: the user's consent, read
// once by the constructor, the per-user UUID, the conversion flag of the
// settings record and the error-code texts. The events use them while the
// manager lives; without one they see no UUID, no conversion and no code text.
//
// The bootstrap controller owns the one manager. Its destructor unregisters the
// instance, then sends everything still queued and joins the thread, so it
// returns only once the last event has been performed. Construct and destroy it
// on one thread while no other thread reports events.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "BootstrapperAnalytics/SinkRegistry.h"

namespace zta::analytics {

class Analytics;
class RequestProcessor;

struct BootstrapServices {
    boost::function<bool()> isAnalyticsEnabled;
    boost::function<std::string()> getUserUUID;
    // Whether the settings record marks the conversion variant.
    boost::function<bool()> hasGameMap;
    boost::function<std::string(int)> errorCodeString;
    boost::function<std::string(int)> agentErrorCodeString;
};

// Registers, in this order, a factory for each of "BootstrapperSelfPatch",
// "BootstrapperInstallReport", "BootstrapperSession", "BootstrapperError" and
// "SessionGenerate", each making a message sink that posts to `url`. A name
// already there keeps its first factory.
void InitializeProtobufSinkRegistry(const std::string& url, const boost::shared_ptr<SinkRegistry>& registry);

class AnalyticsManager {
  public:
    // Throws what a step throws, after undoing the steps before it.
    explicit AnalyticsManager(const BootstrapServices& services);
    ~AnalyticsManager();
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

    // The submit URL the "BI" sinks post to, from its setting.
    static std::string SubmitUrl();

    // The services of the manager that lives, or null.
    static const BootstrapServices* Services();

  private:
    // Makes the manager's services reachable for exactly its lifetime.
    class ServicesSlot {
      public:
        explicit ServicesSlot(const BootstrapServices& services);
        ~ServicesSlot();
        ServicesSlot(const ServicesSlot&) = delete;
        ServicesSlot& operator=(const ServicesSlot&) = delete;

      private:
        BootstrapServices services_;
    };

    void InitializeBI();
    void InitializeGA();

    ServicesSlot services_;
    std::unique_ptr<SinkRegistry> sinkRegistry_;
    boost::shared_ptr<SinkRegistry> protobufSinkRegistry_;
    std::unique_ptr<RequestProcessor> processor_;
    std::unique_ptr<Analytics> analytics_;
};

}  // namespace zta::analytics
