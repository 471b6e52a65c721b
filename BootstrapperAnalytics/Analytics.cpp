/*
 * Keeps the single registered instance in one atomic pointer: construction claims the slot,
 * destruction frees it, and lookups read it without locking.
 */
#include "BootstrapperAnalytics/Analytics.h"

#include <cstdlib>

#include "BootstrapperAnalytics/AnalyticsLog.h"

namespace zta::analytics {
namespace {

// Read by loggers on any thread without a lock, hence atomic.
constinit std::atomic<Analytics*> registered{nullptr};

}  // namespace

Analytics::Analytics(RequestProcessor* processor, SinkRegistry* sinkRegistry,
                     const AnalyticsSettings& settings)
    : processor_(processor), sinkRegistry_(sinkRegistry), settings_(settings) {
    Analytics* none = nullptr;
    if (!registered.compare_exchange_strong(none, this, std::memory_order_acq_rel)) {
        ZNTV_LOG(AnalyticsSource, zntv::log::kLevelFatal) << "An Analytics instance already exists";
        std::abort();
    }
}

Analytics::~Analytics() {
    Analytics* self = this;
    // Clears the slot only if it still holds this object, so a destructor can never unregister a
    // different instance; the result needs no check.
    registered.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

Analytics* Analytics::Instance() {
    return registered.load(std::memory_order_acquire);
}

}  // namespace zta::analytics
