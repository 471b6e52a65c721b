// The operations the Agent client offers its owner: start and stop, update the
// Agent, register, install, launch, uninstall and follow games, generic
// requests. Everything the client learns comes back through the listeners of
// its registry (agent/AgentListener.h); listeners are added before Start and
// outlive the client.
//
// Each operation says where it runs. "Queued": on the "Policy Handler Thread"
// it runs at once; on any other thread it is bound with copies of all its
// arguments, queued and the call returns, and the policy thread runs queued
// work in order; its outcome arrives only as listener calls. "Caller": it runs
// on the calling thread. The implementation's destructor stops it as Stop does.
#pragma once

#include <string>
#include <vector>

#include <boost/function.hpp>

#include "agent/AgentListener.h"
#include "agent/AgentRecords.h"
#include "agent/AgentTypes.h"
#include "agent/InstallContext.h"
#include "agent/ListenerRegistry.h"
#include "agent/ParsedData.h"
#include "agent/Scoped.h"

namespace Agent {

class GameResource;

class AgentManager : public ListenerRegistry<AgentListener> {
  public:
    // Caller. Unless offline, schedules the games-list poll; starts the
    // "Policy Handler Thread" once.
    virtual void Start() = 0;
    // Caller. Stops and joins the policy thread, says goodbye to the Agent
    // ("DELETE" "/agent") and releases the connection.
    virtual void Stop() = 0;
    // Queued. Polls the games list now unless it was polled within 100 ms.
    virtual void RefreshGameList() = 0;
    // Queued. Makes the Agent's self-update operation once and starts it now.
    virtual void UpdateAgent() = 0;
    // Queued. Stops the other games' operations (`stopAll`) or only their
    // background downloads, then starts or resumes the install of `uid`.
    virtual void StartInstall(const std::string& uid, bool stopAll) = 0;
    // Queued.
    virtual void CancelInstall(const std::string& uid) = 0;
    // Queued. Stops the install without cancelling it.
    virtual void StopInstall(const std::string& uid) = 0;
    // LaunchGameWithArguments(uid, "", no arguments).
    virtual void LaunchGame(const std::string& uid) { LaunchGameWithArguments(uid, "", {}); }
    // Queued. Stops background downloads, launches the game through its game
    // session and refreshes its version.
    virtual void LaunchGameWithArguments(const std::string& uid, const std::string& binaryType,
                                         const std::vector<std::string>& arguments) = 0;
    // Queued, like the three below.
    virtual void SetBackgroundDownload(const std::string& uid, bool enabled) = 0;
    virtual void CancelBackgroundDownload(const std::string& uid) = 0;
    // Stops the background download without cancelling it.
    virtual void StopBackgroundDownload(const std::string& uid) = 0;
    virtual void RefreshVersion(const std::string& uid) = 0;
    // Queued. Starts the uninstall; unless offline also deletes the install resource.
    virtual void Uninstall(const std::string& uid) = 0;
    // Queued. Asks the Agent for a shortcut with that title.
    virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
    // Queued. Stops every operation of the game.
    virtual void StopGameOperations(const std::string& uid) = 0;
    // Queued. Applies install-form answers to the game's answer record.
    virtual void UpdateLocalRequestInfo(const std::string& uid, const ParsedData& answers) = 0;
    // Always queued, on the policy thread too. Hands the game a complete answer record.
    virtual void SubmitLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& answers) = 0;
    // Caller, then a queued request: sends the flag as "opt_in_feedback";
    // nothing once such a request has succeeded.
    virtual void SetBetaOptIn(bool optIn) = 0;
    // The instructions are built on the caller, the registration is queued.
    // Nothing when `patchUrl` is empty.
    virtual void RegisterGame(const std::string& product, const std::string& patchUrl,
                              const std::string& localeHint, const std::string& regionHint,
                              const std::string& installDir, const std::string& uid) = 0;
    // Queued. Registers with a complete instructions document in JSON text.
    virtual void RegisterGameInstructions(const std::string& uid, const std::string& instructions) = 0;
    // Caller, the install queued. Adopts the context of a game the Agent does
    // not know yet and starts its install.
    virtual bool RegisterInstallContext(InstallContext* context) = 0;
    // Caller. Forgets the context if it is the one registered for its uid.
    virtual void UnregisterInstallContext(InstallContext* context) = 0;
    // Queued. Fills the install operation with the non-empty values and starts it.
    virtual void Install(const std::string& uid, const std::string& patchUrl, const std::string& product,
                         const std::string& datasetTag, const std::string& extraOption, InstallType type) = 0;
    // Caller. The game's resource, made when missing.
    virtual Scoped<GameResource> GetGameResource(const std::string& uid) = 0;
    // Caller. The game's resource, or an empty holder.
    virtual Scoped<GameResource> FindGameResource(const std::string& uid) = 0;
    // Caller. Refresh the connection (a new probe, launching the Agent when
    // needed) and return the Agent's version text, or the session text.
    virtual std::string GetAgentVersion() = 0;
    virtual std::string GetSession() = 0;
    // Caller. The user id of the last probe, without a new one.
    virtual std::string GetUserId() = 0;
    // Caller.
    virtual void SetOffline(bool offline) = 0;
    // Queued. Sends one request, "POST" when `body` is not empty, else "GET",
    // and calls `done` with the result code.
    virtual void SendRequest(const std::string& path, const std::string& body,
                             const boost::function<void(int)>& done) = 0;
    // Caller. Once: remembers the uids whose first report is awaited.
    virtual void TrackPendingGames(const std::vector<std::string>& uids) = 0;
    // Caller. When every awaited game has reported: OnAllGamesReported, once.
    virtual void CheckPendingGames() = 0;
    // Caller. Marks the game reported, then checks.
    virtual void MarkGameReported(const std::string& uid) = 0;
};

}  // namespace Agent
