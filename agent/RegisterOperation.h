// The registration of a game with the Agent: the client posts install
// instructions (a URL, or the members of an instructions document) to
// "/register", polls the job while the Agent answers that it waits for an
// update (1008) and ends when it answers done (1009). A registration that
// names its result makes the client look at the games list and at the game
// again at once. Its errors are never reported as Agent errors: a caller
// waiting for it only learns that it ended.
//
// Counted and held like every operation (agent/Operation.h) by its game's
// resource; runs on the "Policy Handler Thread" only.
#pragma once

#include <string>

#include "agent/AgentRecords.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

// Poll answers of a registration.
enum RegisterStatus : int {
    kRegisterWaiting = 1008,  // the Agent waits for an update first
    kRegisterDone = 1009,
};

class RegisterOperation : public Operation {
  public:
    RegisterOperation(const std::string& operationUid, const Scoped<GameData>& game);

    std::string instructionsUrl;
    std::string inlineInstructions;  // JSON text of one object
    std::string resultUri;
    bool includeUid = false;
    Scoped<GameData> gameData;
    int lastStatus = 0;  // the last poll status that meant something; never cleared

    AgentOpType GetType() override { return kAgentOpRegister; }
    const char* GetName() override { return "Register"; }
    const char* GetPath() override { return "/register"; }

    // Ignored while a registration runs. An idle one forgets its former
    // instructions first. Stores `text` as the URL or the inline document,
    // then triggers the operation.
    void SetInstructions(InstructionsDataType type, const std::string& text);

    // Builds the start body here, so that instructions that are not one JSON
    // object end the registration (logged, reported as ended) before
    // anything is sent.
    int Begin() override;
    void BuildStartRequest(AgentRequest& request) override;
    void OnStartResponse(int status, const ParsedData& reply) override;
    void OnPollResponse(int status, const ParsedData& reply) override;
    bool HandleError(AgentEvents& events, const ParsedData& reply, int code) override;
    void Notify(AgentEvents& events) override;

  private:
    // Idle, with the "result_uri" the reply may name.
    void Complete(const ParsedData& reply);
};

}  // namespace Agent
