/*
 * Holds the default behaviour of a job: its state selects the request path, the reply handlers
 * move the state on, and Finish ends the job. The job's policy is reached through the policy
 * handler under one cached key, so interval changes and triggers meet the same policy. Concrete
 * operations override the steps in which they differ.
 */
#include "agent/Operation.h"

#include "agent/JsonBody.h"

namespace Agent {

Operation::Operation(const std::string& operationUid, bool start, bool keep)
    : state(start ? kOpStart : kOpAttach), uid(operationUid), keepOnStopAll(keep) {}

const HashedKey& Operation::PolicyKey() {
    // An empty name means the key is not made yet. The made name holds at least the space, and
    // `uid` is const, so the key is built once.
    if (policyKey_.name.empty())
        policyKey_ = HashedKey(uid + " " + GetName());
    return policyKey_;
}

OperationStatus Operation::ReportedStatus() const {
    // Read once, so that the three tests judge the same value even if another thread is reading
    // while the state changes.
    const int now = state;
    // Gone counts as over, like idle.
    if (now != kOpIdle && now != kOpStopping && now != kOpGone)
        return kOperationRunning;
    return cancelled ? kOperationCancelled : kOperationIdle;
}

int Operation::OnNotFound() {
    // The start itself was not found: beginning again would send the same
    // request for good within this run. The job stays to be started.
    if (state == kOpStart)
        return kMessageDone;
    state = kOpStart;
    return kMessageBegin;
}

void Operation::OnStopResponse(int /*status*/, const ParsedData& /*reply*/) {
    // The interval is virtual: the base value ends polling, while AgentUpdateOperation returns
    // 300000 and so stays followed.
    SetPolicyInterval(GetPollInterval());
    Finish();
    changes = kChangeStatus;
}

bool Operation::OnAgentUnreachable() {
    SetPolicyInterval(GetPollInterval());
    Finish();
    return true;
}

void Operation::BuildStartRequest(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    body = FormatJsonBody(R"({"uid":"%s"})", {uid});
    // The request takes only a pointer and a length, so the text must live in the member; a local
    // string would be gone once this method returns.
    request.body = body.data();
    request.bodyLength = static_cast<uint32_t>(body.size());
}

void Operation::BuildPollRequest(AgentRequest& request) {
    request.method = "GET";
    request.path = RequestPath();
    request.body = nullptr;
    request.bodyLength = 0;
}

void Operation::BuildStopRequest(AgentRequest& request) {
    request.method = "DELETE";
    request.path = RequestPath();
    request.body = nullptr;
    request.bodyLength = 0;
}

int Operation::Begin() {
    return state == kOpIdle ? kMessageDone : kMessageSend;
}

bool Operation::Cancel() {
    cancelled = true;
    return Stop();
}

bool Operation::Stop() {
    if (state == kOpIdle)
        return false;
    state = kOpStopping;
    return true;
}

bool Operation::RetryOnBadRequest() {
    const int old = retries;
    ++retries;
    // Compares the count from before this reply: with maxRetries 1, old counts 0 and 1 pass and 2
    // finishes the operation.
    if (maxRetries >= old)
        return true;
    SetPolicyInterval(GetPollInterval());
    Finish();
    return false;
}

void Operation::SetPolicyInterval(uint32_t ms) {
    // Without a policy handler, interval changes and triggers are silently dropped.
    if (policyHandler)
        policyHandler->SetPolicyInterval(PolicyKey(), ms);
}

void Operation::TriggerPolicy() {
    TriggerPolicy(PolicyKey());
}

void Operation::TriggerPolicy(const HashedKey& key) {
    if (policyHandler)
        policyHandler->TriggerPolicy(key);
}

const char* Operation::RequestPath() {
    // The pointer may lead into `responseUri`, so it holds only until that string is changed.
    return state == kOpStart ? GetPath() : responseUri.c_str();
}

}  // namespace Agent
