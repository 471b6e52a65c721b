/*
 * Feeds queued launches to the Agent one at a time and tracks the sessions they lead to. AddLaunch
 * only queues; StartNextLaunch makes the operation pending, and the front launch is then posted. A
 * 200 removes it and starts polling or, with more waiting, the next start, which AfterRun
 * triggers. Attach and poll replies replace the session list, and a poll that leaves it empty
 * makes the operation idle.
 */
#include "agent/ExecuteOperation.h"

#include "agent/AgentRecordsJson.h"
#include "agent/JsonGetters.h"

namespace Agent {

ExecuteOperation::ExecuteOperation(const std::string& operationUid, bool start)
    : Operation(operationUid, start, true) {}

void ExecuteOperation::AddLaunch(const std::vector<std::string>& arguments, const std::string& binaryType,
                                 bool run64bit) {
    Scoped<GameSession> launch = new GameSession;
    launch->launchArguments = arguments;
    launch->binaryType = binaryType;
    launch->run64bit = run64bit;
    launches.push_back(launch);
}

void ExecuteOperation::StartNextLaunch() {
    if (launches.empty())
        return;
    state = kOpStart;
    TriggerPolicy();
}

int ExecuteOperation::Begin() {
    if (state == kOpStart && launches.empty())
        return kMessageDone;
    return Operation::Begin();
}

void ExecuteOperation::BuildStartRequest(AgentRequest& request) {
    // The launch is read but stays queued until a 200 or a not-found answer removes it, so a
    // repeated start sends the same one. Begin has made sure that the queue is not empty.
    const GameSession& launch = *launches.front();
    json::Object start;
    start.Append("uid", json::String(uid));
    if (!launch.launchArguments.empty()) {
        json::Array arguments;
        for (const std::string& argument : launch.launchArguments)
            arguments.Append(json::String(argument));
        start.Append("launch_arguments", std::move(arguments));
    }
    if (!launch.binaryType.empty())
        start.Append("binary_type", json::String(launch.binaryType));
    if (launch.run64bit)
        start.Append("run64bit", json::Boolean(true));
    body.clear();
    JsonWriteObject(start, body);
    request.method = "POST";
    request.path = RequestPath();
    request.body = body.data();
    request.bodyLength = static_cast<uint32_t>(body.size());
}

void ExecuteOperation::OnStartResponse(int status, const ParsedData& reply) {
    if (status == 200) {
        launches.pop_front();
        state = kOpPoll;
        SetPolicyInterval(kSessionPollMs);
        // With two launches queued, the first is popped, the state goes to kOpPoll and here back
        // to kOpStart, so the flag below becomes true. With one queued, the call returns at once
        // and polling stays.
        StartNextLaunch();
        nextLaunchPending_ = state == kOpStart;
    }
    if (status >= 200 && status <= 299) {
        JsonGetString(reply.document, "response_uri", responseUri);
        changes |= kChangeStatus;
    }
}

void ExecuteOperation::ReadSessions(const ParsedData& reply) {
    std::vector<Scoped<GameSession>> kept;
    for (const std::string& name : reply.names) {
        Scoped<GameSession> session = new GameSession;
        if (JsonGetGameSession(reply.document, name, *session) && session->pid > 0)
            kept.push_back(session);
    }
    // The old list is replaced whole: a session that the reply no longer names is gone.
    sessions.swap(kept);
}

void ExecuteOperation::OnAttachResponse(int status, const ParsedData& reply) {
    if (status != 200)
        return;
    ReadSessions(reply);
    // Without a running session there is nothing to follow, so state and interval stay as they
    // were.
    if (sessions.empty())
        return;
    state = kOpPoll;
    SetPolicyInterval(kSessionPollMs);
    changes |= kChangeData;
}

void ExecuteOperation::OnPollResponse(int /*status*/, const ParsedData& reply) {
    ReadSessions(reply);
    if (!sessions.empty())
        return;
    state = kOpIdle;
    changes |= kChangeStatus;
}

int ExecuteOperation::OnNotFound() {
    // A refused launch is dropped: kept, it would go out ahead of the next
    // one the user asks for, launching the game twice.
    if (state == kOpStart && !launches.empty())
        launches.pop_front();
    sessions.clear();
    state = kOpIdle;
    SetPolicyInterval(GetPollInterval());
    return kMessageNotify;
}

void ExecuteOperation::Notify(AgentEvents& events) {
    events.OnOperationStatus(uid, kAgentOpGameSession, state != kOpIdle ? kOperationRunning : kOperationIdle);
}

void ExecuteOperation::AfterRun() {
    // The trigger of the restart came while this policy ran, and the re-arm
    // dropped it: without this the next launch would wait a whole poll interval.
    if (!nextLaunchPending_)
        return;
    nextLaunchPending_ = false;
    // The state is looked at again, so only a start that is still pending is triggered.
    if (state == kOpStart)
        TriggerPolicy();
}

}  // namespace Agent
