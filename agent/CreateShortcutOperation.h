// Asking the Agent for a shortcut to a game: every run of the operation's
// policy posts the uid and the current title to "/createshortcut"; the answer
// changes nothing and nothing is reported.
//
// Counted and held like every operation (agent/Operation.h) by its game's
// resource. The engine sets `title` and triggers the operation on the
// "Policy Handler Thread", where everything else runs too.
#pragma once

#include <string>

#include "agent/Operation.h"

namespace Agent {

class CreateShortcutOperation : public Operation {
  public:
    CreateShortcutOperation(const std::string& operationUid, bool start)
        : Operation(operationUid, start, true) {}

    std::string title;

    AgentOpType GetType() override { return kAgentOpCreateShortcut; }
    const char* GetName() override { return "CreateShortcut"; }
    const char* GetPath() override { return "/createshortcut"; }

    // Always sends: an idle operation starts again.
    int Begin() override;
    void BuildStartRequest(AgentRequest& request) override;
    void Notify(AgentEvents& /*events*/) override {}
};

}  // namespace Agent
