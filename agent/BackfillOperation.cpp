#include "agent/BackfillOperation.h"

#include "agent/AgentRecordsJson.h"
#include "agent/JsonBody.h"
#include "agent/JsonGetters.h"

namespace Agent {

namespace {

// How often a running job is polled.
constexpr uint32_t kBackfillPollMs = 500;

}  // namespace

BackfillOperation::BackfillOperation(const std::string& operationUid, const Scoped<GameData>& game,
                                     bool start)
    : Operation(operationUid, start, true), gameData(game), progressInfo(new InstallProgressInfo) {}

bool BackfillOperation::SetBackgroundDownload(bool enabled) {
    cancelled = false;
    backgroundDownload = enabled;
    if (state == kOpStart)
        return false;
    if (state == kOpIdle)
        state = kOpStart;
    TriggerPolicy();
    return true;
}

int BackfillOperation::Begin() {
    if (!gameData->ServerDataSnapshot().present)
        return kMessageDone;
    if (state == kOpIdle)
        state = kOpStart;
    return kMessageSend;
}

void BackfillOperation::BuildStartRequest(AgentRequest& request) {
    request.method = "POST";
    if (progressInfo->error != 0) {
        // The job is still there, paused by its error: resume it.
        request.path = responseUri.c_str();
        body = R"({"paused": false})";
    } else {
        request.path = GetPath();
        // The flag is a bare JSON word, not a string value.
        body = FormatJsonBody(R"({"uid":"%s","background_download": )", {uid});
        body += backgroundDownload ? "true}" : "false}";
    }
    request.body = body.data();
    request.bodyLength = static_cast<uint32_t>(body.size());
}

void BackfillOperation::OnStartResponse(int status, const ParsedData& reply) {
    if (status == 200) {
        state = kOpPoll;
        SetPolicyInterval(kBackfillPollMs);
    }
    if (status >= 200 && status <= 299) {
        JsonGetString(reply.document, "response_uri", responseUri);
        changes |= kChangeStatus;
    }
}

void BackfillOperation::OnPollResponse(int /*status*/, const ParsedData& reply) {
    if (progressInfo->state == kBackfillComplete) {
        // A Stop after this finds nothing to do. The end is reported even
        // when the answer repeats the last one and so changes nothing.
        Finish();
        changes |= kChangeStatus;
    }
    if (MergeInstallProgress(reply.document, *progressInfo))
        changes |= kChangeProgress;
    if (gameData->ChangeServerData([&](ServerData& data) { return MergeServerData(reply.document, data); }))
        changes |= kChangeData;
    if (progressInfo->state == kBackfillIdle) {
        // Idle for good: without the interval reset the next poll would
        // restart the job at once, and again after every idle answer.
        state = kOpIdle;
        SetPolicyInterval(GetPollInterval());
    } else if (progressInfo->state == kBackfillDone) {
        TriggerPolicy(gameData->policyKey);
        Finish();
    }
}

int BackfillOperation::OnNotFound() {
    // The paused job that was to be resumed is gone: start a new one. Left
    // as it was, every later start would resume the vanished job again.
    if (state == kOpStart && progressInfo->error != 0) {
        progressInfo->error = 0;
        return kMessageBegin;
    }
    return Operation::OnNotFound();
}

void BackfillOperation::Finish() {
    progressInfo->previousError = 0;
    state = kOpIdle;
    SetPolicyInterval(GetPollInterval());
}

bool BackfillOperation::HandleError(AgentEvents& events, const ParsedData& /*reply*/, int /*code*/) {
    Finish();
    lastStatus = kOperationIdle;
    events.OnOperationStatus(uid, kAgentOpBackgroundDownload, kOperationIdle);
    events.OnProgress(uid, progressInfo, true);
    return false;
}

void BackfillOperation::Notify(AgentEvents& events) {
    const OperationStatus status = ReportedStatus();
    if (status != lastStatus) {
        lastStatus = status;
        events.OnOperationStatus(uid, kAgentOpBackgroundDownload, status);
        if (status == kOperationRunning)
            events.OnBackgroundDownloadStarted(uid);
        if (state == kOpIdle)
            events.OnBackgroundDownloadFinished(uid);
    }
    if (state > kOpForm) {
        if (changes & kChangeProgress)
            events.OnProgress(uid, progressInfo, true);
        if (changes & kChangeData)
            events.OnGameData(uid, gameData);
    }
    const int32_t error = progressInfo->error;
    if (error == 0 && progressInfo->previousError > 0) {
        events.OnErrorCleared(uid, progressInfo->previousError);
    } else if (error > 0 && progressInfo->paused) {
        AgentErrorData report;
        report.target = uid;
        report.code = error;
        events.OnAgentError(report);
    }
}

}  // namespace Agent
