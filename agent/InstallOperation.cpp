/*
 * Carries one game's install or update from the start request through the form to progress
 * polling, as a state machine advanced pass by pass. Begin decides whether a pass sends, the Build
 * functions fill the request, the response handlers move the state and gather bits in changes, and
 * Notify turns both into events. A 200 to the start or form request only sets pendingState, so
 * Notify still sees the old state and the next Begin enters kOpPoll. Runs end in Finish, which
 * resets the progress that Notify reads and so has to come after the events.
 */
#include "agent/InstallOperation.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>

#include "agent/AgentRecordsJson.h"
#include "agent/JsonBody.h"
#include "agent/JsonGetters.h"

namespace Agent {

namespace {

// The idle state that Finish stores is in neither this group nor JobRunning's, so a finished
// operation counts as neither ended nor running.
bool JobEnded(int32_t progressState) {
    return progressState == kProgressComplete || progressState == kProgressDone;
}

bool JobRunning(int32_t progressState) {
    return progressState == kProgressRunning || progressState == kProgressUpdating ||
           progressState == kProgressInstalled || progressState == kProgressRunningToo;
}

bool IsSuccess(int status) {
    return status >= 200 && status <= 299;
}

}  // namespace

// The game must not be null, since newInstall is read from it here. That flag remembers whether
// the run began without an installed game, even if the server data changes meanwhile.
InstallOperation::InstallOperation(const std::string& operationUid, const Scoped<GameData>& game, bool start)
    : Operation(operationUid, start, false),
      gameData(game),
      form(new InstallForm),
      progressInfo(new InstallProgressInfo),
      newInstall(!game->ServerDataSnapshot().present) {}

const char* InstallOperation::GetPath() {
    return GameInstalled() ? "/update" : "/install";
}

// Takes a fresh snapshot on each call, so the answer can change during a run once an Agent reply
// is merged; newInstall is the value to use for how the run began.
bool InstallOperation::GameInstalled() const {
    return gameData->ServerDataSnapshot().present;
}

// Asks for the game's status at once; otherwise the end of a job could go unseen for up to a 60000
// ms poll interval.
void InstallOperation::TriggerGameStatus() {
    TriggerPolicy(gameData->policyKey);
}

void InstallOperation::ReadForm(const ParsedData& reply) {
    JsonGetInstallForm(reply.document, "form", *form);
}

// Other data types are dropped without a trigger. The texts are stored before the trigger because
// the pass it causes builds its request from them.
void InstallOperation::SetPatchInfo(int dataType, const std::string& url, const std::string& productName) {
    if (dataType != kInstructionsUrl)
        return;
    patchUrl = url;
    product = productName;
    TriggerPolicy();
}

void InstallOperation::SetDatasetTag(const std::string& tag) {
    datasetTag = tag;
    TriggerPolicy();
}

void InstallOperation::SetExtraOption(const std::string& text) {
    extraOption = text;
    TriggerPolicy();
}

void InstallOperation::Start() {
    cancelled = false;
    switch (state) {
        case kOpForm:
            TriggerPolicy();
            break;
        case kOpStopping:
            state = kOpPoll;
            TriggerPolicy();
            break;
        // A game that is not installed starts over with empty answers, form and progress. Clearing
        // patchUrl makes the next Begin hold back the request until SetPatchInfo supplies a new
        // one. An installed game keeps its records.
        case kOpIdle:
            if (!GameInstalled()) {
                gameData->SetLocalRequestInfo(new LocalRequestInfo);
                form = new InstallForm;
                patchUrl.clear();
                progressInfo = new InstallProgressInfo;
                newInstall = true;
                updateStateReported = false;
            }
            state = kOpStart;
            TriggerPolicy();
            break;
        default:
            break;
    }
}

void InstallOperation::BuildStartRequest(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    if (GameInstalled()) {
        body = FormatJsonBody(R"({"uid":"%s"})", {uid});
    } else {
        // The entries are told apart by position, so an empty datasetTag is still appended; only
        // the trailing "encrypted" is optional.
        json::Array dataset;
        dataset.Append(json::String(InstallTypeName(installType)));
        // The Agent reads this platform name on every system.
        dataset.Append(json::String("mac"));
        dataset.Append(json::String(uid));
        dataset.Append(json::String(datasetTag));
        if (encrypted)
            dataset.Append(json::String("encrypted"));
        json::Object start;
        start.Append("uid", json::String(uid));
        start.Append("instructions_patch_url", json::String(patchUrl));
        start.Append("instructions_product", json::String(product));
        start.Append("instructions_dataset", std::move(dataset));
        body.clear();
        JsonWriteObject(start, body);
    }
    // The bytes sit in a member, not a local, so they outlast this call; body should stay
    // untouched until the request is done.
    request.body = body.data();
    request.bodyLength = static_cast<uint32_t>(body.size());
}

void InstallOperation::BuildFormRequest(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    WriteInstallAnswers(body, *gameData->GetLocalRequestInfo());
    request.body = body.data();
    request.bodyLength = static_cast<uint32_t>(body.size());
}

int InstallOperation::Begin() {
    const int now = state;
    // Example: a start answered with 200 leaves state at kOpStart and pendingState at kOpPoll; the
    // next pass switches here and goes on to the ended check below. A stop requested in between
    // wins, because kOpStopping is not among the states accepted.
    const bool toPoll = pendingState == kOpPoll && (now == kOpStart || now == kOpAttach || now == kOpForm);
    if (toPoll) {
        state = kOpPoll;
        pendingState = 0;
    } else if (now == kOpIdle) {
        Finish();
        return kMessageDone;
    } else if (now != kOpPoll) {
        // An installed game needs no patch URL, as its update request carries only the uid.
        if (now == kOpStart && !GameInstalled() && patchUrl.empty())
            return kMessageNotify;  // nothing to send: the notify step asks for instructions
        return kMessageSend;
    }
    // Nothing is left to poll, but the notify step must still run. The ended progress state stays
    // in place because Notify tests it to announce the completion.
    if (JobEnded(progressInfo->state)) {
        state = kOpIdle;
        TriggerGameStatus();
        return kMessageNotify;
    }
    return kMessageSend;
}

void InstallOperation::OnStartResponse(int status, const ParsedData& reply) {
    if (status == 201) {
        state = kOpForm;
        ReadForm(reply);
    } else if (status == 200) {
        pendingState = kOpPoll;
        SetPolicyInterval(kJobPollMs);
    }
    // Only a 2xx answer may replace the URI, so an error reply leaves the known one usable.
    if (IsSuccess(status))
        JsonGetString(reply.document, "response_uri", responseUri);
    changes |= kChangeStatus;
}

void InstallOperation::OnAttachResponse(int status, const ParsedData& reply) {
    // Unlike a start's 200, this reply is handled as a poll answer, so the state changes at once
    // and Notify can report its progress in the same pass.
    if (status == 200) {
        state = kOpPoll;
        SetPolicyInterval(kJobPollMs);
        OnPollResponse(status, reply);
    } else if (status == 201) {
        state = kOpForm;
        ReadForm(reply);
    }
    changes |= kChangeStatus;
}

void InstallOperation::OnFormResponse(int status, const ParsedData& reply) {
    if (status == 200) {
        pendingState = kOpPoll;
        changes |= kChangeFormAccepted;
        SetPolicyInterval(kJobPollMs);
    } else if (IsSuccess(status)) {
        // The answers were not enough: wait for new ones, polling nothing.
        ReadForm(reply);
        // The state stays kOpForm, so the form goes out again only on a trigger, such as the one
        // from SubmitLocalRequestInfo or Start.
        SetPolicyInterval(kNoPollMs);
    }
    changes |= kChangeStatus;
}

void InstallOperation::OnPollResponse(int /*status*/, const ParsedData& reply) {
    if (MergeInstallProgress(reply.document, *progressInfo))
        changes |= kChangeProgress;
    bool playable = false;
    // Compared before the merge below, which can store the reply's value. With false stored and
    // true received the bit is set; after the merge both could be true and the change would be
    // lost. A reply without the field sets nothing.
    if (GetJsonBool(reply.document, "playable", playable) &&
        playable != gameData->ServerDataSnapshot().playable)
        changes |= kChangePlayable;
    if (gameData->ChangeServerData([&](ServerData& data) { return MergeServerData(reply.document, data); }))
        changes |= kChangeData;
}

void InstallOperation::OnStopResponse(int /*status*/, const ParsedData& /*reply*/) {
    // The last report still shows how far the job got.
    const double progress = progressInfo->progress;
    const double playableProgress = progressInfo->playableProgress;
    Finish();
    progressInfo->progress = progress;
    progressInfo->playableProgress = playableProgress;
    changes = kChangeData;
}

bool InstallOperation::HandleError(AgentEvents& events, const ParsedData& /*reply*/, int /*code*/) {
    // Sent before Finish, which recomputes newInstall. The progress event follows Finish and so
    // shows the cleared figures, and setting lastStatus keeps Notify from repeating the idle
    // status.
    events.OnInstallComplete(uid, newInstall);
    Finish();
    lastStatus = kOperationIdle;
    events.OnOperationStatus(uid, kAgentOpInstall, kOperationIdle);
    events.OnProgress(uid, progressInfo, false);
    return false;  // the Agent's error is reported as well
}

// Can run repeatedly without harm. The error fields are left alone, and newInstall is taken anew,
// so the next run after a successful install counts as an update.
void InstallOperation::Finish() {
    pendingState = 0;
    state = kOpIdle;
    InstallProgressInfo& p = *progressInfo;
    p.state = kProgressIdle;
    p.updateApplied = false;
    p.criticalUpdate = false;
    p.progress = 0;
    p.playableProgress = 0;
    p.timePlayable = 0;
    p.timeComplete = 0;
    p.downloadRate = 0;
    p.downloadRemaining = 0;
    newInstall = !GameInstalled();
    updateStateReported = false;
    SetPolicyInterval(GetPollInterval());
}

void InstallOperation::Notify(AgentEvents& events) {
    const int now = state;
    if (now == kOpStart) {
        if (patchUrl.empty())
            events.OnInstructionsNeeded(uid);
    } else if (now == kOpPoll) {
        if (changes & kChangeProgress)
            events.OnProgress(uid, progressInfo, false);
        if (changes & kChangeData)
            events.OnGameData(uid, gameData);
        if (changes & kChangePlayable)
            events.OnPlayableChanged(uid);
        // Only the edges are reported: two polls in kProgressUpdating give one entered event, and
        // the first poll in another state gives one left event. A new install gives neither.
        const bool entered = progressInfo->state == kProgressUpdating && !newInstall;
        if (entered != updateStateReported) {
            updateStateReported = entered;
            if (entered)
                events.OnUpdateStateEntered(uid);
            else
                events.OnUpdateStateLeft(uid);
        }
        // The job says installed while the stored server data does not yet, so each such poll asks
        // for the game's status until they agree.
        if (progressInfo->state == kProgressInstalled && !GameInstalled())
            TriggerGameStatus();
        // Going from error 5 to 7 clears 5 and then reports 7; going from 5 to 0 only clears 5.
        if (progressInfo->error != progressInfo->previousError) {
            if (progressInfo->previousError != 0)
                events.OnErrorCleared(uid, progressInfo->previousError);
            if (progressInfo->error != 0) {
                AgentErrorData error;
                error.target = uid;
                error.code = progressInfo->error;
                error.details = progressInfo->errorDetails;
                error.message = boost::algorithm::trim_copy(progressInfo->errorMessage);
                error.flag = GameInstalled();
                events.OnAgentError(error);
            }
        }
    } else if (now == kOpForm) {
        events.OnInstallFormRequest(uid, form);
    }
    if (changes & kChangeFormAccepted)
        events.OnInstallFormAccepted(uid);
    // Relies on the numeric order of the states: those up to kOpForm report no operation status,
    // so renumbering them changes who does.
    if (state > kOpForm) {
        if (JobEnded(progressInfo->state)) {
            state = kOpIdle;
            const int32_t version = gameData->ServerDataSnapshot().currentVersion;
            events.OnGameEvent(uid, (boost::format("%d") % version).str(), newInstall);
            TriggerGameStatus();
        }
        // Read again because a job that ended just above is now idle, which lets its final status
        // go out in this pass.
        const int after = state;
        int status = kOperationRunning;
        if (after == kOpIdle || after == kOpStopping)
            status = cancelled ? kOperationCancelled : kOperationIdle;
        if (status != lastStatus) {
            lastStatus = status;
            events.OnOperationStatus(uid, kAgentOpInstall, static_cast<OperationStatus>(status));
        }
        if (JobRunning(progressInfo->state) && status == kOperationRunning && !runningReported) {
            runningReported = true;
            events.OnInstallRunning(uid, newInstall);
        }
    }
    // Last on purpose: the events above read progressInfo and newInstall, which Finish resets. It
    // also clears the ended progress state, so completion is not announced twice.
    if (state == kOpIdle || state == kOpStopping)
        Finish();
}

// ---- The Agent's own update ------------------------------------------------------------

AgentUpdateOperation::AgentUpdateOperation()
    : InstallOperation(kAgentUpdateUid, new GameData(kAgentUpdateUid), false) {
    // Known from the outset, whereas a game's install learns its URI from the start answer.
    responseUri = "/agent";
}

// ---- Forms -------------------------------------------------------------------------------

void FillAnswersFromForm(const InstallForm& form, LocalRequestInfo& answers) {
    answers.gameDir = form.gameDirSection.gameDir;
    answers.languages = form.languageSection.languages;
    // The first language listed becomes the primary one; the empty check is needed because front()
    // on an empty list is undefined.
    answers.primaryLanguage = answers.languages.empty() ? std::string() : answers.languages.front();
    answers.authenticationKey = form.authenticationSection.authenticationKey;
    answers.eulaAccepted = form.eulaSection.eula;
    answers.expansionLevel = 0;
}

// Zero means no error in a section; one nonzero code among the five is enough.
bool FormHasErrors(const InstallForm& form) {
    return form.gameDirSection.error != 0 || form.authenticationSection.error != 0 ||
           form.tomeSection.error != 0 || form.languageSection.error != 0 || form.eulaSection.error != 0;
}

}  // namespace Agent
