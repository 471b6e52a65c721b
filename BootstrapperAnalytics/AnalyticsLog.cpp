/*
 * Defines the two log sources; constinit turns any initialiser that would need run-time code into
 * a compile error.
 */
#include "BootstrapperAnalytics/AnalyticsLog.h"

namespace zta::analytics {

constinit const zntv::log::LogSource AnalyticsSource("Analytics", zntv::log::kLevelInfo, 0);
constinit const zntv::log::LogSource EventProcessorSource("AnalyticsEventProcessor", zntv::log::kLevelDebug,
                                                          0);

}  // namespace zta::analytics
