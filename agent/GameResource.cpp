/*
 * Keeps one game's record, its operations and the policies that run them, and turns the Agent's
 * status answers into changes and events. An operation is made on first need, together with its
 * policy, and is later found again by its type. A status reply passes from GameMessage into the
 * shared GameData and the operations' response URIs, then out through Notify. Local answers go the
 * other way: they are stored in GameData first, and a trigger then runs the install operation.
 * ReleasePolicies takes the policies out of the handler again.
 */
#include "agent/GameResource.h"

#include <algorithm>

#include "agent/AgentRecordsJson.h"
#include "agent/BackfillOperation.h"
#include "agent/CreateShortcutOperation.h"
#include "agent/ExecuteOperation.h"
#include "agent/IgnoredOperation.h"
#include "agent/InstallOperation.h"
#include "agent/JsonGetters.h"
#include "agent/OperationMessage.h"
#include "agent/RegisterOperation.h"
#include "agent/UninstallOperation.h"
#include "agent/VersionOperation.h"

namespace Agent {

namespace {

struct NamedType {
    const char* name;
    AgentOpType type;
};

// "install" and "update" share a type, so both lead to the same operation of a resource. Names are
// matched exactly, case included.
constexpr NamedType kOperationNames[] = {
    {"install", kAgentOpInstall},
    {"update", kAgentOpInstall},
    {"version", kAgentOpVersion},
    {"gamesession", kAgentOpGameSession},
    {"repair", kAgentOpRepair},
    {"uninstall", kAgentOpUninstall},
    {"delinstallres", kAgentOpDeleteInstallResource},
    {"backfill", kAgentOpBackgroundDownload},
    {"move", kAgentOpMove},
    {"modify", kAgentOpModify},
    {"createshortcut", kAgentOpCreateShortcut},
};

// The jobs a status answer lists: each object element of the "operations"
// array gives its first member as (name, URI); anything else is skipped.
std::vector<std::pair<std::string, std::string>> ReadOperationList(const json::Object& reply) {
    // For example, {"operations":[{"install":"/install/x"}]} gives the one pair ("install",
    // "/install/x"). A missing member, or one that is not an array, gives an empty list, and the
    // status then touches no operation.
    std::vector<std::pair<std::string, std::string>> jobs;
    const json::UnknownElement* member = reply.Find("operations");
    const json::Array* list = member ? member->As<json::Array>() : nullptr;
    if (list == nullptr)
        return jobs;
    for (const json::UnknownElement& element : *list) {
        const json::Object* job = element.As<json::Object>();
        std::pair<std::string, std::string> pair;
        if (job != nullptr && JsonGetFirstStringMember(*job, pair))
            jobs.push_back(std::move(pair));
    }
    return jobs;
}

}  // namespace

AgentOpType OperationTypeFromName(const std::string& name) {
    for (const NamedType& entry : kOperationNames)
        if (name == entry.name)
            return entry.type;
    return kAgentOpOther;
}

// ---- GameResource ------------------------------------------------------------------

GameResource::GameResource(const std::string& gameUid, const Scoped<PolicyHandler>& handler, bool isOffline)
    : uid(gameUid),
      offline(isOffline),
      path_("/game/" + gameUid),
      policyHandler_(handler),
      gameData_(new GameData(gameUid)) {
    if (offline)
        return;
    // GetOperation also adds the version policy, so it has to come before the two calls that
    // address that policy by its key.
    Scoped<Operation> version = GetOperation(kAgentOpVersion);
    policyHandler_->SetPolicyInterval(version->PolicyKey(), version->GetPollInterval());
    policyHandler_->TriggerPolicy(version->PolicyKey());
    policyHandler_->AddPolicy(GetStatusKey(), new Policy(new GameMessage(this), kGameStatusIntervalMs));
}

GameResource::~GameResource() = default;

Scoped<Operation> GameResource::GetOperation(AgentOpType type) {
    // A missing operation is made to be started; one that exists is returned as it is, whatever
    // its state.
    return FindOrCreateOperation(type, true);
}

Scoped<Operation> GameResource::FindOperation(AgentOpType type) {
    Corvanth::Lock::ScopedLock lock(mutex_);
    for (const Entry& entry : operations_)
        if (entry.type == type)
            return entry.operation;
    return Scoped<Operation>();
}

Scoped<Operation> GameResource::FindOrCreateOperation(AgentOpType type, bool start) {
    // Held from the search to the insertion, so that two callers cannot both add an operation of
    // one type. FindOperation locks the same mutex again, so it has to stay one that its holder
    // may relock.
    Corvanth::Lock::ScopedLock lock(mutex_);
    if (Scoped<Operation> found = FindOperation(type))
        return found;
    Scoped<Operation> created = CreateOperation(type, start);
    // The handler is set before AddPolicy, so the operation is complete by the time its policy can
    // first run.
    created->policyHandler = policyHandler_;
    operations_.push_back({type, created});
    policyHandler_->AddPolicy(created->PolicyKey(), new Policy(new OperationMessage(created), kNoPollMs));
    return created;
}

Scoped<Operation> GameResource::CreateOperation(AgentOpType type, bool start) {
    switch (type) {
        case kAgentOpInstall:
            return new InstallOperation(uid, gameData_, start);
        case kAgentOpVersion:
            return new VersionOperation(uid, gameData_, start);
        case kAgentOpGameSession:
            return new ExecuteOperation(uid, start);
        case kAgentOpUninstall:
            return new UninstallOperation(uid, gameData_, start);
        case kAgentOpDeleteInstallResource:
            return new DeleteInstallResourceOperation(uid, start);
        case kAgentOpBackgroundDownload:
            return new BackfillOperation(uid, gameData_, start);
        case kAgentOpRegister:
            return new RegisterOperation(uid, gameData_);  // always to be started
        case kAgentOpCreateShortcut:
            return new CreateShortcutOperation(uid, start);
        default:
            // Repair, move, modify and unknown kinds are followed idle.
            return new IgnoredOperation(uid);
    }
}

bool GameResource::UpdateFromStatus(const Scoped<GameData>& status,
                                    const std::vector<std::pair<std::string, std::string>>& jobs) {
    if (offline)
        return false;
    bool changed = gameData_->UpdateServerData(status->GetServerData());
    for (const auto& [name, uri] : jobs) {
        // A listed job already exists at the Agent, so a missing operation is made with `start`
        // false and only learns the URI to follow. Made to be started, it would ask for the job a
        // second time.
        Scoped<Operation> operation = FindOrCreateOperation(OperationTypeFromName(name), false);
        if (operation->responseUri != uri) {
            operation->responseUri = uri;
            changed = true;
        }
    }
    return changed;
}

bool GameResource::SetInstalled(bool installed) {
    return gameData_->SetPresent(installed);
}

bool GameResource::SetPlayable(bool playable) {
    return gameData_->SetPlayable(playable);
}

bool GameResource::SetPath(const std::string& link) {
    if (path_ == link)
        return false;
    path_ = link;
    return true;
}

// The status policy goes by the key of the game data. An operation holding the same GameData can
// therefore trigger a new status read without knowing the resource, as BackfillOperation does at
// kBackfillDone.
const HashedKey& GameResource::GetStatusKey() {
    if (!gameData_)
        gameData_ = new GameData(uid);
    return gameData_->policyKey;
}

void GameResource::SubmitLocalRequestInfo(const Scoped<LocalRequestInfo>& answers) {
    gameData_->SetLocalRequestInfo(answers);
    TriggerInstall();
}

namespace {

// The bits of a change to the answers.
enum AnswerChange : int {
    kTellInstall = 1,  // the install operation is to send them
    kRecorded = 2,     // stored only
};

int Changed(bool changed, int bits) {
    return changed ? bits : 0;
}

}  // namespace

// Merges the answers found in `reply` and collects one set of bits for what really changed; a
// value equal to the stored one adds none. A new "expansionLevel" alone gives 2 (kRecorded) and
// triggers nothing, while a new "game_dir" gives 1 | 2 = 3 and triggers the install operation. The
// trigger comes after the change, so the operation finds the new answers stored.
void GameResource::UpdateLocalRequestInfo(const ParsedData& reply) {
    const int bits = gameData_->ChangeLocalRequestInfo([&](LocalRequestInfo& info) {
        constexpr int kBoth = kTellInstall | kRecorded;
        int found = 0;
        std::string text;
        bool flag = false;
        if (reply.Get("game_dir", text))
            found |= Changed(AssignIfChanged(info.gameDir, text), kBoth);
        if (reply.Get("eula", flag) && flag != info.eulaAccepted) {
            info.eulaAccepted = flag;
            found |= kTellInstall;
        }
        int32_t level = 0;
        if (GetJsonInt(reply.document, "expansionLevel", level) && level != info.expansionLevel) {
            info.expansionLevel = level;
            found |= kRecorded;
        }
        if (reply.Get("authentication_key", text))
            found |= Changed(AssignIfChanged(info.authenticationKey, text), kTellInstall);
        if (reply.Get("primary_language", text))
            found |= Changed(AssignIfChanged(info.primaryLanguage, text), kBoth);
        // A language already in the list is not added twice and does not count as a change.
        if (reply.Get("add_language", text) &&
            std::find(info.languages.begin(), info.languages.end(), text) == info.languages.end()) {
            info.languages.push_back(text);
            found |= kBoth;
        }
        // Runs after the addition, so a reply that adds and removes the same language leaves it
        // out of the list.
        if (reply.Get("remove_language", text)) {
            const auto at = std::find(info.languages.begin(), info.languages.end(), text);
            if (at != info.languages.end()) {
                info.languages.erase(at);
                found |= kBoth;
            }
        }
        if (reply.Get("selected_locale", text))
            found |= Changed(AssignIfChanged(info.selectedLocale, text), kBoth);
        if (reply.Get("selected_locale_audio", text))
            found |= Changed(AssignIfChanged(info.selectedLocaleAudio, text), kBoth);
        if (reply.Get("shortcut", text))
            found |= Changed(AssignIfChanged(info.shortcut, text), kBoth);
        // A disk path wins over a torrent when the answer holds both.
        InstallType type = kInstallDisk;
        bool tome = reply.Get("tome_path", text);
        if (!tome) {
            type = kInstallTorrent;
            tome = reply.Get("tome_torrent", text);
        }
        if (tome) {
            const bool typeChanged = info.installType != type;
            info.installType = type;
            // AssignIfChanged has to stand first: behind a true `typeChanged` the || would skip it
            // and the new location would be lost. The same text moving from torrent to disk still
            // counts, through `typeChanged`.
            found |= Changed(AssignIfChanged(info.tomeLocation, text) || typeChanged, kBoth);
        }
        if (reply.Get("finalized", flag) && flag != info.finalized) {
            info.finalized = flag;
            found |= kBoth;
        }
        return found;
    });
    bool interrupt = false;
    // Looked at only when no answer changed, so that a repeated answer can still wake the install
    // operation.
    const bool forced = bits == 0 && reply.Get("force_interrupt", interrupt);
    if ((bits & kTellInstall) != 0 || forced)
        TriggerInstall();
}

void GameResource::TriggerInstall() {
    Scoped<Operation> install = GetOperation(kAgentOpInstall);
    policyHandler_->TriggerPolicy(install->PolicyKey());
}

void GameResource::StopAllOperations() {
    for (Entry& entry : operations_)
        if (!entry.operation->keepOnStopAll)
            entry.operation->Stop();
}

void GameResource::StopBackgroundDownloads(AgentOpType reason) {
    // Only an install or a game session stops the background downloads; with another reason the
    // call does nothing.
    if (reason != kAgentOpInstall && reason != kAgentOpGameSession)
        return;
    for (Entry& entry : operations_)
        if (entry.operation->GetType() == kAgentOpBackgroundDownload)
            entry.operation->Stop();
}

void GameResource::ReleasePolicies() {
    // Copied out first: the last reference to an operation may go with its
    // policy, and nothing should be destroyed under the resource's mutex.
    std::vector<Scoped<Operation>> operations;
    {
        Corvanth::Lock::ScopedLock lock(mutex_);
        for (const Entry& entry : operations_)
            operations.push_back(entry.operation);
    }
    policyHandler_->RemovePolicy(GetStatusKey());
    for (Scoped<Operation>& operation : operations)
        policyHandler_->RemovePolicy(operation->PolicyKey());
}

// ---- GameMessage -------------------------------------------------------------------

void GameMessage::HandleResponse(int /*status*/, const ParsedData& reply) {
    changes = 0;
    // The reply is read into a scratch record first, so the resource's own data still holds the
    // old values for the comparisons below.
    Scoped<GameData> temporary = new GameData("_TEMPORARY_");
    temporary->ChangeServerData([&](ServerData& data) {
        data.present = true;
        return ReadServerData(reply.document, data);
    });
    const std::vector<std::pair<std::string, std::string>> jobs = ReadOperationList(reply.document);
    // Installed and playable are set before UpdateFromStatus, which returns a single flag for
    // everything it merges; afterwards these two changes could not be told apart from the rest.
    const bool installedChanged = resource->SetInstalled(true);
    bool playableChanged = false;
    // Playable is compared only when the game data already counts as received; without earlier
    // data there is no change to report.
    if (resource->GetGameData()->ServerDataSnapshot().received) {
        playableChanged = resource->SetPlayable(temporary->ServerDataSnapshot().playable);
    }
    if (playableChanged)
        changes |= kPlayable;
    const bool dataChanged = resource->UpdateFromStatus(temporary, jobs);
    if (installedChanged || dataChanged || playableChanged)
        changes |= kData;
    // Stands after the merge, so it sees the update method as this reply left it. A game that has
    // just become installed gets its version read at once instead of at the next poll.
    if (installedChanged && resource->GetGameData()->ServerDataSnapshot().updateMethod != kUpdateUnknown) {
        Scoped<Operation> version = resource->GetOperation(kAgentOpVersion);
        version->policyHandler->TriggerPolicy(version->PolicyKey());
    }
    // A pending report is answered once, even when the status brought no change; without this bit
    // the run could end without calling Notify.
    if (resource->reportPending) {
        changes |= kReported;
        resource->reportPending = false;
    }
    state = changes != 0 ? kMessageNotify : kMessageDone;
}

// Not found is a valid answer here: the game is not installed. The record is replaced by a fresh
// one, and a second such answer in a row reports nothing unless a report is pending.
void GameMessage::OnNotFound() {
    changes = 0;
    const Scoped<GameData>& data = resource->GetGameData();
    // Has to be read before SetServerData, which replaces the record that tells whether the game
    // was installed.
    const bool wasInstalled = data->ServerDataSnapshot().present;
    Scoped<ServerData> fresh = new ServerData;
    // Marks the fresh record as coming from an answer, so the next status reply compares playable
    // against it.
    fresh->received = true;
    data->SetServerData(fresh);
    if (resource->reportPending) {
        changes |= kReported;
        resource->reportPending = false;
    }
    if (wasInstalled)
        changes |= kUninstalled;
    state = changes != 0 ? kMessageNotify : kMessageDone;
}

// One run may send several events. HandleResponse sets kData whenever it sets kPlayable, so the
// listener gets the new game data before it hears that playable changed.
void GameMessage::Notify(AgentEvents& events) {
    if (changes & kData)
        events.OnGameData(resource->uid, resource->GetGameData());
    if (changes & kPlayable)
        events.OnPlayableChanged(resource->uid);
    if (changes & kUninstalled)
        events.OnGameUninstalled(resource->uid);
    if (changes & kReported)
        events.OnGameReported(resource->uid);
}

}  // namespace Agent
