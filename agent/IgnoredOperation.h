// The operation the client makes for a job it does not handle: a kind the
// Agent names that the client has no class for ("repair", "move", "modify",
// unknown names). It is idle from the start, so its message ends at once and
// it never sends anything; it only keeps the game's list of jobs in step with
// what the Agent reports.
//
// Counted and held like every operation (agent/Operation.h) by its game's
// resource; runs on the "Policy Handler Thread".
#pragma once

#include <string>

#include "agent/Operation.h"

namespace Agent {

class IgnoredOperation : public Operation {
  public:
    explicit IgnoredOperation(const std::string& operationUid) : Operation(operationUid, false, true) {
        state = kOpIdle;
    }

    // Reports the "any other kind" type, whatever it was made for.
    const char* GetName() override { return "Ignored"; }
    const char* GetPath() override { return ""; }
    void Notify(AgentEvents& /*events*/) override {}
};

}  // namespace Agent
