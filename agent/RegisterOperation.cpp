/*
 * Carries a registration from stored instructions to a finished job, with `state` deciding each
 * step. SetInstructions makes it pending, Begin turns the instructions into `body`, and
 * BuildStartRequest lends that buffer to the request. The start reply either names a job to poll
 * or completes the registration at once; a later poll answer of 1009 completes it too. The reply
 * handlers set `changes` so that Notify runs, and Notify then reports from `state` and
 * `lastStatus`.
 */
#include "agent/RegisterOperation.h"

#include "agent/AgentRecordsJson.h"
#include "agent/GameListMessage.h"
#include "agent/JsonGetters.h"
#include "core/log/Log.h"
#include "json/Exception.h"

namespace Agent {

namespace {

// How often a running registration is polled.
constexpr uint32_t kRegisterPollMs = 500;

}  // namespace

RegisterOperation::RegisterOperation(const std::string& operationUid, const Scoped<GameData>& game)
    : Operation(operationUid, true, false), gameData(game) {}

void RegisterOperation::SetInstructions(InstructionsDataType type, const std::string& text) {
    const int now = state;
    if (now != kOpStart && now != kOpIdle)
        return;
    // Only an idle registration is cleared. While a start is still pending, a second call with the
    // other type adds to the first, and Begin passes both the URL and the inline text on.
    if (now == kOpIdle) {
        instructionsUrl.clear();
        inlineInstructions.clear();
        resultUri.clear();
        state = kOpStart;
    }
    if (type == kInstructionsUrl)
        instructionsUrl = text;
    else if (type == kInstructionsJson)
        inlineInstructions = text;
    TriggerPolicy();
}

int RegisterOperation::Begin() {
    const int begun = Operation::Begin();
    // The body is written for a start only; in any other state the base class's answer stands and
    // `body` is left alone.
    if (begun != kMessageSend || state != kOpStart)
        return begun;
    try {
        WriteRegisterInstructions(body, uid, instructionsUrl, inlineInstructions, includeUid);
    } catch (const json::Exception& malformed) {
        ZNTV_LOG(zntv::log::MainSource, zntv::log::kLevelError)
            << "Register instructions for " << uid << " are not a JSON object: " << malformed.what();
        // Drops whatever was written before the throw. Returning kMessageNotify in place of
        // kMessageSend ends the run without a request.
        body.clear();
        Finish();
        return kMessageNotify;
    }
    return kMessageSend;
}

void RegisterOperation::BuildStartRequest(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    // The request points into `body`, which must stay unchanged until it has been sent.
    request.body = body.data();
    request.bodyLength = static_cast<uint32_t>(body.size());
}

void RegisterOperation::OnStartResponse(int status, const ParsedData& reply) {
    if (status < 200 || status > 299)
        return;
    if (JsonGetString(reply.document, "response_uri", responseUri)) {
        state = kOpPoll;
        SetPolicyInterval(kRegisterPollMs);
    } else {
        Complete(reply);
    }
    // Notify reads the state, not the bits: any bit makes it run.
    changes = kChangeProgress;
}

void RegisterOperation::OnPollResponse(int /*status*/, const ParsedData& reply) {
    int32_t status = 0;
    // An answer without a readable status, or with a number other than 1008 and 1009, changes
    // nothing here, so the state stays as it was.
    if (!GetJsonInt(reply.document, "status", status))
        return;
    if (status == kRegisterWaiting) {
        lastStatus = kRegisterWaiting;
        changes = kChangeStatus;
    } else if (status == kRegisterDone) {
        Complete(reply);
        SetPolicyInterval(GetPollInterval());
        changes = kChangeProgress;
    }
}

void RegisterOperation::Complete(const ParsedData& reply) {
    state = kOpIdle;
    // Without a result there is nothing new to read: the game's record stays as it is and neither
    // policy is triggered.
    if (!JsonGetString(reply.document, "result_uri", resultUri))
        return;
    // The game is to be read again whole: the next status answer counts as a first.
    gameData->ChangeServerData([](ServerData& data) {
        data.received = false;
        return true;
    });
    TriggerPolicy(GameListPolicyKey());
    TriggerPolicy(gameData->policyKey);
}

bool RegisterOperation::HandleError(AgentEvents& events, const ParsedData& /*reply*/, int /*code*/) {
    Finish();
    events.OnOperationStatus(uid, kAgentOpRegister, kOperationIdle);
    return true;
}

void RegisterOperation::Notify(AgentEvents& events) {
    // Tested first, so that a 1008 left in lastStatus is not reported with the end. While the
    // registration runs, that code goes out before each running report.
    if (state == kOpIdle) {
        events.OnOperationStatus(uid, kAgentOpRegister, kOperationIdle);
        return;
    }
    if (lastStatus == kRegisterWaiting)
        events.OnResultCode(uid, kRegisterWaiting);
    events.OnOperationStatus(uid, kAgentOpRegister, kOperationRunning);
}

}  // namespace Agent
