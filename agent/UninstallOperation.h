// Uninstalling a game through the Agent, and removing the Agent's install
// record of it. The uninstall sends a DELETE of "/game/<uid>", polls the job
// until the Agent says the uninstall is complete, then forgets what it knew
// of the game and reports it uninstalled; a game the Agent does not know ends
// the uninstall for good (state kOpGone) with error 2421. The install record
// is removed with a DELETE of "/install/<uid>", sent on every run of its
// policy and never answered.
//
// Counted and held like every operation (agent/Operation.h) by its game's
// resource; runs on the "Policy Handler Thread" only.
#pragma once

#include <string>

#include "agent/AgentRecords.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

// The error an uninstall of a game the Agent does not know reports.
inline constexpr int32_t kUninstallGoneError = 2421;

class UninstallOperation : public Operation {
  public:
    UninstallOperation(const std::string& operationUid, const Scoped<GameData>& game, bool start);

    const std::string resourcePath;  // "/game/<uid>"
    Scoped<GameData> gameData;

    AgentOpType GetType() override { return kAgentOpUninstall; }
    const char* GetName() override { return "Uninstall"; }
    const char* GetPath() override { return "/game"; }

    // An idle uninstall starts again and is triggered; in any other state,
    // gone included, nothing happens.
    void Restart();

    void BuildStartRequest(AgentRequest& request) override;
    void OnStartResponse(int status, const ParsedData& reply) override;
    void OnPollResponse(int status, const ParsedData& reply) override;
    // The game or the job is gone: fresh records, and state kOpGone, which
    // builds no request of its own.
    int OnNotFound() override;
    void Notify(AgentEvents& events) override;
};

class DeleteInstallResourceOperation : public Operation {
  public:
    DeleteInstallResourceOperation(const std::string& operationUid, bool start);

    const std::string resourcePath;  // "/install/<uid>"

    AgentOpType GetType() override { return kAgentOpDeleteInstallResource; }
    const char* GetName() override { return "delinstallres"; }
    const char* GetPath() override { return "/install"; }

    void BuildStartRequest(AgentRequest& request) override;
    int OnNotFound() override { return kMessageDone; }
    void Notify(AgentEvents& /*events*/) override {}
};

}  // namespace Agent
