// The Agent client's settings: the bounds of every request to the local Agent,
// of the waits for it to answer and of the resends after a refused
// authorization or a failed transport.
//
// By default each read takes the values from the environment
// (ZENTROVE_AGENT_CONNECT_TIMEOUT_MS, ZENTROVE_AGENT_IDLE_TIMEOUT_MS,
// ZENTROVE_AGENT_PROBE_TIMEOUT_MS, ZENTROVE_AGENT_LAUNCH_WAIT_MS,
// ZENTROVE_AGENT_RESEND_BACKOFF_MS, ZENTROVE_AGENT_RESEND_LIMIT through
// platform/Environment.h); an in-process test may replace the whole record and
// later go back to the environment. Any thread may read or replace it.
#pragma once

#include <cstdint>
#include <optional>

namespace Agent {

struct ClientSettings {
    uint32_t connectTimeoutMs = 10000;  // the HTTP connect
    uint32_t idleTimeoutMs = 60000;     // no byte moving; also bounds the pipe's connect
    uint32_t probeTimeoutMs = 30000;    // one probe before and after a launch; caps the growing one
    uint32_t launchWaitMs = 30000;      // how long the probes wait for the Agent to answer
    uint32_t resendBackoffMs = 100;     // the wait before a run's second resend; it doubles, up to 2000
    uint32_t resendLimit = 5;           // resends of one run (401s and transport failures together)
};

// The replacement when one is set, else the environment's values.
ClientSettings GetClientSettings();
// Replaces the record; nullopt goes back to the environment.
void SetClientSettings(const std::optional<ClientSettings>& settings);

}  // namespace Agent
