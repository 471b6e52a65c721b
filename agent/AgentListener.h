// What the Agent client reports to its owner. The owner implements the
// calls it cares about; every one has an empty default body.
//
// The client never owns a listener. Unless a call says otherwise it arrives on
// the "Policy Handler Thread", raised by a message or operation of that game,
// with no lock of the client held. `uid` is always a game's uid. The calls
// marked "not for the first game or the client" are never made for the uids
// "emberwild" and "client" (compared exactly).
#pragma once

#include <string>
#include <vector>

#include "agent/AgentRecords.h"
#include "agent/AgentTypes.h"
#include "agent/Scoped.h"

namespace Agent {

class AgentListener {
  public:
    virtual ~AgentListener() = default;

    // Every game awaited by TrackPendingGames has reported once. Called once,
    // on the thread that called CheckPendingGames or MarkGameReported, or on
    // the policy thread after a games list.
    virtual void OnAllGamesReported() {}
    // An operation's result code (the register operation reports 1008).
    virtual void OnResultCode(const std::string& /*uid*/, int /*code*/) {}
    // Also raised on the caller's thread by GetAgentVersion and GetSession when
    // the Agent cannot be reached.
    virtual void OnAgentError(const AgentErrorData& /*error*/) {}
    // An error code reported earlier for the game no longer applies.
    virtual void OnErrorCleared(const std::string& /*uid*/, int /*code*/) {}
    // The Agent took the install-form answers; the game's install context was
    // told OnInstallStarted just before.
    virtual void OnInstallFormAccepted(const std::string& /*uid*/) {}
    virtual void OnInstallProgress(const std::string& /*uid*/,
                                   const Scoped<InstallProgressInfo>& /*progress*/) {}
    // An operation went between running, idle and cancelled.
    virtual void OnOperationStatus(const std::string& /*uid*/, AgentOpType /*type*/,
                                   OperationStatus /*status*/) {}
    // The games the Agent lists.
    virtual void OnGameList(const std::vector<std::string>& /*uids*/) {}
    // The game's data changed. Read its state through GameData::ServerDataSnapshot.
    virtual void OnGameData(const std::string& /*uid*/, const Scoped<GameData>& /*data*/) {}
    virtual void OnGameUninstalled(const std::string& /*uid*/) {}
    // Not for the first game or the client.
    virtual void OnGameVersion(const std::string& /*uid*/, const std::string& /*version*/) {}
    // The install or update is under way; `newInstall` when the Agent did not
    // know the game as it began. Not for the first game or the client.
    virtual void OnInstallRunning(const std::string& /*uid*/, bool /*newInstall*/) {}
    // The install or update reached the end state its operation reports as an
    // event. Not for the first game or the client.
    virtual void OnGameEvent(const std::string& /*uid*/, bool /*newInstall*/) {}
    // The install or update finished; for the first game and the client only
    // when `newInstall`.
    virtual void OnInstallComplete(const std::string& /*uid*/, bool /*newInstall*/) {}
    // The game entered, or left, its update state; a background download
    // started or finished; the playable state changed. None of these five is
    // made for the first game or the client.
    virtual void OnUpdateStateEntered(const std::string& /*uid*/) {}
    virtual void OnUpdateStateLeft(const std::string& /*uid*/) {}
    virtual void OnBackgroundDownloadStarted(const std::string& /*uid*/) {}
    virtual void OnBackgroundDownloadFinished(const std::string& /*uid*/) {}
    virtual void OnPlayableChanged(const std::string& /*uid*/) {}
    // The first game's counterpart of OnGameEvent, with the event's text; `uid`
    // is always "emberwild".
    virtual void OnClientEvent(const std::string& /*uid*/, const std::string& /*text*/) {}
    virtual void OnBackgroundDownloadProgress(const std::string& /*uid*/,
                                              const Scoped<InstallProgressInfo>& /*progress*/) {}
};

}  // namespace Agent
