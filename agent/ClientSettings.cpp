/*
 * Hands out the client's settings by value: a copy of the replacement record when one is set,
 * otherwise a record filled from the environment on each call.
 */
#include "agent/ClientSettings.h"

#include <mutex>

#include "platform/Environment.h"

namespace Agent {
namespace {

// Guards only `gReplacement`. GetClientSettings lets go of it before it reads the environment, so
// a caller gets either the whole replacement or none of it, never a mixture of both sources.
std::mutex gLock;
std::optional<ClientSettings> gReplacement;

}  // namespace

ClientSettings GetClientSettings() {
    {
        std::lock_guard<std::mutex> hold(gLock);
        if (gReplacement)
            return *gReplacement;
    }
    using zn::platform::GetMillisecondsSetting;
    using zn::platform::Setting;
    ClientSettings settings;
    settings.connectTimeoutMs = GetMillisecondsSetting(Setting::kAgentConnectTimeoutMs);
    settings.idleTimeoutMs = GetMillisecondsSetting(Setting::kAgentIdleTimeoutMs);
    settings.probeTimeoutMs = GetMillisecondsSetting(Setting::kAgentProbeTimeoutMs);
    settings.launchWaitMs = GetMillisecondsSetting(Setting::kAgentLaunchWaitMs);
    settings.resendBackoffMs = GetMillisecondsSetting(Setting::kAgentResendBackoffMs);
    // A count, read by the same rule: decimal digits that fit 32 bits.
    settings.resendLimit = GetMillisecondsSetting(Setting::kAgentResendLimit);
    return settings;
}

void SetClientSettings(const std::optional<ClientSettings>& settings) {
    std::lock_guard<std::mutex> hold(gLock);
    gReplacement = settings;
}

}  // namespace Agent
