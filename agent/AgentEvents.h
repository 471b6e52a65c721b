// What the Agent client's messages and operations report to the client's
// engine, which relays each report to the listeners or to the install context
// of the game concerned (the reaction is given with each call).
//
// Implemented by the engine alone; messages and operations get a pointer to it
// and call it on the "Policy Handler Thread". "Except the first game and the
// client" means the uids "emberwild" and "client", compared exactly.
#pragma once

#include <string>
#include <vector>

#include "agent/AgentRecords.h"
#include "agent/AgentTypes.h"
#include "agent/Scoped.h"

namespace Agent {

class AgentEvents {
  public:
    virtual ~AgentEvents() = default;

    // Listeners OnAgentError.
    virtual void OnAgentError(const AgentErrorData& error) = 0;
    // Listeners OnResultCode.
    virtual void OnResultCode(const std::string& uid, int code) = 0;
    // Listeners OnErrorCleared.
    virtual void OnErrorCleared(const std::string& uid, int code) = 0;
    // Listeners OnBackgroundDownloadProgress when `background`, else OnInstallProgress.
    virtual void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                            bool background) = 0;
    // Listeners OnGameData.
    virtual void OnGameData(const std::string& uid, const Scoped<GameData>& data) = 0;
    // Listeners OnPlayableChanged, except the first game and the client.
    virtual void OnPlayableChanged(const std::string& uid) = 0;
    // Listeners OnGameVersion, except the first game and the client.
    virtual void OnGameVersion(const std::string& uid, const std::string& version) = 0;
    // The game's registered install context OnInstallStarted, if it has one;
    // then listeners OnInstallFormAccepted.
    virtual void OnInstallFormAccepted(const std::string& uid) = 0;
    // Listeners OnOperationStatus.
    virtual void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) = 0;
    // Listeners OnInstallRunning, except the first game and the client.
    virtual void OnInstallRunning(const std::string& uid, bool newInstall) = 0;
    // The first game: listeners OnClientEvent("emberwild", text); the client:
    // nothing; any other game: listeners OnGameEvent(uid, flag).
    virtual void OnGameEvent(const std::string& uid, const std::string& text, bool flag) = 0;
    // Listeners OnInstallComplete; for the first game and the client only when
    // the flag is true.
    virtual void OnInstallComplete(const std::string& uid, bool newInstall) = 0;
    // These four: the listener call of the same name, except the first game
    // and the client.
    virtual void OnUpdateStateEntered(const std::string& uid) = 0;
    virtual void OnUpdateStateLeft(const std::string& uid) = 0;
    virtual void OnBackgroundDownloadStarted(const std::string& uid) = 0;
    virtual void OnBackgroundDownloadFinished(const std::string& uid) = 0;
    // The game's registered install context OnInstallFormRequest, if it has
    // one; no listener call.
    virtual void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) = 0;
    // The game's registered install context OnInstructionsNeeded, if it has
    // one; no listener call.
    virtual void OnInstructionsNeeded(const std::string& uid) = 0;
    // Listeners OnGameUninstalled.
    virtual void OnGameUninstalled(const std::string& uid) = 0;
    // TrackPendingGames(uids), listeners OnGameList, then CheckPendingGames.
    virtual void OnGameList(const std::vector<std::string>& uids) = 0;
    // MarkGameReported(uid).
    virtual void OnGameReported(const std::string& uid) = 0;
};

}  // namespace Agent
