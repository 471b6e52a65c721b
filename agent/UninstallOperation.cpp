/*
 * Moves an uninstall from its DELETE through polling to idle, or to kOpGone when the Agent does
 * not know the game. Both a completed poll and a 404 replace the game's two records with new ones,
 * and Notify later reads the state and the current server record to choose what to report. The
 * removal of the install record shares only the request builder.
 */
#include "agent/UninstallOperation.h"

#include "agent/JsonGetters.h"

namespace Agent {

namespace {

// How often a running uninstall is polled.
constexpr uint32_t kUninstallPollMs = 1000;

// A DELETE of `path` without a body.
void BuildDelete(AgentRequest& request, const std::string& path) {
    request.method = "DELETE";
    // The request keeps a pointer into `path`, so the string must outlive it; both callers pass a
    // const member of the operation.
    request.path = path.c_str();
    request.body = nullptr;
    request.bodyLength = 0;
}

}  // namespace

UninstallOperation::UninstallOperation(const std::string& operationUid, const Scoped<GameData>& game,
                                       bool start)
    : Operation(operationUid, start, true), resourcePath("/game/" + operationUid), gameData(game) {}

void UninstallOperation::Restart() {
    if (state != kOpIdle)
        return;
    state = kOpStart;
    TriggerPolicy();
}

void UninstallOperation::BuildStartRequest(AgentRequest& request) {
    BuildDelete(request, resourcePath);
}

void UninstallOperation::OnStartResponse(int status, const ParsedData& reply) {
    // The job address is looked for before the status, so a reply that names one starts polling
    // whatever its status. Without one, only a 200 ends the uninstall; another status leaves the
    // state alone.
    if (JsonGetString(reply.document, "response_uri", responseUri)) {
        state = kOpPoll;
        SetPolicyInterval(kUninstallPollMs);
    } else if (status == 200) {
        state = kOpIdle;
    }
    changes |= kChangeData;
}

void UninstallOperation::OnPollResponse(int /*status*/, const ParsedData& reply) {
    bool complete = false;
    if (!GetJsonBool(reply.document, "uninstall_complete", complete))
        return;
    if (complete) {
        state = kOpIdle;
        gameData->SetLocalRequestInfo(new LocalRequestInfo);
        gameData->SetServerData(new ServerData);
        SetPolicyInterval(GetPollInterval());
    }
    changes = kChangeProgress;
}

int UninstallOperation::OnNotFound() {
    state = kOpGone;
    gameData->SetServerData(new ServerData);
    gameData->SetLocalRequestInfo(new LocalRequestInfo);
    return kMessageNotify;
}

void UninstallOperation::Notify(AgentEvents& events) {
    if (state == kOpGone) {
        AgentErrorData error;
        error.target = uid;
        error.code = kUninstallGoneError;
        events.OnAgentError(error);
    } else if (state == kOpIdle && !gameData->ServerDataSnapshot().present) {
        // Being idle is not enough: the game is reported only when its current server record does
        // not show it as present.
        events.OnGameUninstalled(uid);
    }
}

DeleteInstallResourceOperation::DeleteInstallResourceOperation(const std::string& operationUid, bool start)
    : Operation(operationUid, start, true), resourcePath("/install/" + operationUid) {}

void DeleteInstallResourceOperation::BuildStartRequest(AgentRequest& request) {
    BuildDelete(request, resourcePath);
}

}  // namespace Agent
