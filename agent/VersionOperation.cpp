/*
 * Runs a version check in rounds: Begin makes an idle check pending if the game qualifies, a 200
 * to the post starts fast polling, and a poll answer of 1004 ends the round. That answer is
 * compared with the stored record and then merged into it, and the bits collected in `changes`
 * select the events Notify sends. Polling runs at 200 ms, and the end of a round puts back the
 * interval from GetPollInterval.
 */
#include "agent/VersionOperation.h"

#include <boost/format.hpp>

#include "agent/AgentRecordsJson.h"
#include "agent/AgentServer.h"
#include "agent/JsonGetters.h"

namespace Agent {

constinit std::atomic<uint32_t> gEmberwildVersionIntervalMs{kVersionIntervalMs};

namespace {

// How often a running check is polled.
constexpr uint32_t kVersionPollMs = 200;

}  // namespace

VersionOperation::VersionOperation(const std::string& operationUid, const Scoped<GameData>& game, bool start)
    : Operation(operationUid, start, true), gameData(game) {}

uint32_t VersionOperation::GetPollInterval() {
    return IsEmberwildUid(uid) ? gEmberwildVersionIntervalMs.load() : kVersionIntervalMs;
}

void VersionOperation::Refresh() {
    const int now = state;
    if (now == kOpStart)
        return;
    // A check that is already polling keeps its state, so the trigger only brings its next poll
    // forward and posts nothing new.
    if (now == kOpIdle)
        state = kOpStart;
    TriggerPolicy();
}

int VersionOperation::Begin() {
    const ServerDataValues game = gameData->ServerDataSnapshot();
    // Leaves before the state is touched, so an idle check of such a game stays idle.
    if (!game.present || game.updateMethod == kUpdateUnknown)
        return kMessageDone;
    if (state == kOpIdle)
        state = kOpStart;
    return kMessageSend;
}

void VersionOperation::OnStartResponse(int status, const ParsedData& reply) {
    // Any other success leaves the check to be started: the next run posts again.
    if (status != 200)
        return;
    state = kOpPoll;
    SetPolicyInterval(kVersionPollMs);
    // A reply without the member leaves the former responseUri in place.
    JsonGetString(reply.document, "response_uri", responseUri);
}

void VersionOperation::OnPollResponse(int /*status*/, const ParsedData& reply) {
    int32_t progress = 0;
    if (!GetJsonInt(reply.document, "state", progress) || progress != kVersionDone)
        return;
    bool playable = false;
    const bool playableRead = GetJsonBool(reply.document, "playable", playable);
    bool needsRebase = false;
    GetJsonBool(reply.document, "needs_rebase", needsRebase);
    std::string localVersion;
    JsonGetString(reply.document, "local_version", localVersion);
    // A missing "playable" counts as false in the comparison below but does not set this bit; only
    // a false that was really read does.
    if (playableRead && !playable)
        changes |= kChangePlayable;
    // Taken before the merge, which could make the record equal to the reply and hide the
    // difference. A stored local version of "1.0" against "1.1" in the reply triggers the game's
    // own policy.
    const ServerDataValues stored = gameData->ServerDataSnapshot();
    const bool differs = playable != stored.playable || localVersion != stored.localVersion ||
                         needsRebase != stored.needsRebase;
    if (differs)
        TriggerPolicy(gameData->policyKey);
    if (gameData->ChangeServerData([&](ServerData& data) { return MergeServerData(reply.document, data); }))
        changes |= kChangeData;
    Finish();
    SetPolicyInterval(GetPollInterval());
}

bool VersionOperation::HandleError(AgentEvents& /*events*/, const ParsedData& /*reply*/, int code) {
    Finish();
    // This code ends the check with true, before the interval is set; the others put the regular
    // interval back and answer false.
    if (code == kVersionErrorSilent)
        return true;
    SetPolicyInterval(GetPollInterval());
    return false;
}

void VersionOperation::Notify(AgentEvents& events) {
    if (changes & kChangeData)
        events.OnGameData(uid, gameData);
    if (changes & kChangePlayable) {
        const int32_t version = gameData->ServerDataSnapshot().currentVersion;
        events.OnGameVersion(uid, (boost::format("%d") % version).str());
    }
}

}  // namespace Agent
