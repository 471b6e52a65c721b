// The analytics library's log sources. Both are constant-initialised, so a
// statement in another unit's static initialiser never meets an unconstructed
// source; they live for the whole process. Any thread may log through them.
#pragma once

#include "core/log/Log.h"

namespace zta::analytics {

// "Analytics" (default level info): the manager's and the sinks' lines.
extern constinit const zntv::log::LogSource AnalyticsSource;
// "AnalyticsEventProcessor" (default level debug): the request thread's source.
extern constinit const zntv::log::LogSource EventProcessorSource;

}  // namespace zta::analytics
