// The Agent client's settings: the bounds of every request to the local Agent.
//
// By default each read takes the values from the environment
// (ZENTROVE_AGENT_CONNECT_TIMEOUT_MS, ZENTROVE_AGENT_IDLE_TIMEOUT_MS through
// platform/Environment.h); an in-process test may replace the whole record and
// later go back to the environment. Any thread may read or replace it.
#pragma once

#include <cstdint>
#include <optional>

namespace Agent {

struct ClientSettings {
    uint32_t connectTimeoutMs = 10000;  // the HTTP connect
    uint32_t idleTimeoutMs = 60000;     // no byte moving; also bounds the pipe's connect
};

// The replacement when one is set, else the environment's values.
ClientSettings GetClientSettings();
// Replaces the record; nullopt goes back to the environment.
void SetClientSettings(const std::optional<ClientSettings>& settings);

}  // namespace Agent
