// The message that drives an operation (agent/Operation.h): each of its steps
// forwards to the operation, which decides by its own state what to send and
// what a reply means. One per operation, in the operation's policy.
//
// Counted and held through Agent::Scoped; it holds a reference to its
// operation. Runs on the "Policy Handler Thread" only.
#pragma once

#include "agent/BaseMessage.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

class OperationMessage : public BaseMessage {
  public:
    explicit OperationMessage(const Scoped<Operation>& driven) : operation(driven) {}

    Scoped<Operation> operation;

    // The operation's response URI, except while it is to be started.
    const char* GetPath() override;
    // The operation's request for its state; none in the states that send nothing.
    void BuildRequest(AgentRequest& request) override;
    // The operation's handler for its state; a notify step follows only when
    // the handler recorded a change.
    void HandleResponse(int status, const ParsedData& reply) override;
    // Offered to the operation first; when it declines, the error goes to the
    // events under the operation's uid (a 2600 with the Agent's trimmed
    // "error_message" among the details) and the operation finishes.
    void HandleError(AgentEvents& events, const ParsedData& reply) override;
    int NotificationType() override { return kNotifyMessage; }
    // Called by the policy's re-arm: back to the first state, then the
    // operation's AfterRun.
    void Reset() override;
    void Begin() override { state = operation->Begin(); }
    void Notify(AgentEvents& events) override { operation->Notify(events); }
    void OnNotFound() override { state = operation->OnNotFound(); }
    bool RetryOnBadRequest() override { return operation->RetryOnBadRequest(); }
    bool OnAgentUnreachable() override;
};

}  // namespace Agent
