// The version check of an installed game: the client posts {"uid": ...} to
// "/version", polls the job until the Agent reports it done (1004), then
// merges what the Agent says of the game and reports the game's data and
// version. It runs again every hour, or when the engine refreshes it; a game
// that is not installed, or whose update method is unknown, is not checked.
//
// Counted and held like every operation (agent/Operation.h) by its game's
// resource; runs on the "Policy Handler Thread" only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/AgentRecords.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

// How often a game's version is checked.
inline constexpr uint32_t kVersionIntervalMs = 3600000;
// The first game's check interval, process-wide; constant-initialised so that
// any code may read it from static initialisation on.
extern constinit std::atomic<uint32_t> gEmberwildVersionIntervalMs;

// Poll answers and error codes of a version check.
inline constexpr int32_t kVersionDone = 1004;
inline constexpr int32_t kVersionErrorSilent = 2426;

class VersionOperation : public Operation {
  public:
    VersionOperation(const std::string& operationUid, const Scoped<GameData>& game, bool start);

    Scoped<GameData> gameData;

    AgentOpType GetType() override { return kAgentOpVersion; }
    const char* GetName() override { return "Version"; }
    const char* GetPath() override { return "/version"; }
    uint32_t GetPollInterval() override;

    // Nothing while a start is pending; an idle check is made pending; then
    // a trigger.
    void Refresh();

    // No request for a game that is not installed or has an unknown update
    // method; otherwise an idle check starts again.
    int Begin() override;
    void OnStartResponse(int status, const ParsedData& reply) override;
    void OnPollResponse(int status, const ParsedData& reply) override;
    bool HandleError(AgentEvents& events, const ParsedData& reply, int code) override;
    void Notify(AgentEvents& events) override;
};

}  // namespace Agent
