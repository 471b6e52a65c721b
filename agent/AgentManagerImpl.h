// The Agent client's engine: the one implementation of AgentManager (what the
// owner calls) and of AgentEvents (what messages and operations report). It
// owns the connection to the local Agent, the poll scheduler, one worker
// thread named "Policy Handler Thread", a queue of bound calls for that
// thread, each game's resource and the bookkeeping of which games have
// reported.
//
// All traffic with the Agent happens on the policy thread: it runs the queued
// calls, then every poll that fell due, one message at a time and each to its
// end, then sleeps on the scheduler's event until the next poll is due or
// something wakes it. A refused authorization or a failed transport sends the
// request again, the first time at once and then after a growing back-off,
// a bounded number of times per run (agent/ClientSettings.h); past that the
// run ends as for an unreachable Agent.
//
// Threads: the owner's threads call the AgentManager operations (queued work
// returns at once, see agent/AgentManager.h); every listener call is made on
// the policy thread, except OnAgentError from GetAgentVersion and GetSession,
// made on their caller's, and OnAllGamesReported, made on the thread that
// checks the pending games. No engine lock is held while a listener runs.
// Listeners are added before Start. The engine is stopped and destroyed by
// its owner; the destructor stops it as Stop does and takes the games'
// policies out of the scheduler.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "agent/AgentEvents.h"
#include "agent/AgentManager.h"
#include "agent/AgentServer.h"
#include "agent/AgentTransport.h"
#include "agent/BackfillOperation.h"
#include "agent/BaseMessage.h"
#include "agent/CreateShortcutOperation.h"
#include "agent/ExecuteOperation.h"
#include "agent/GameResource.h"
#include "agent/HashedKey.h"
#include "agent/InstallContext.h"
#include "agent/InstallOperation.h"
#include "agent/ParsedData.h"
#include "agent/PolicyHandler.h"
#include "agent/RegisterOperation.h"
#include "agent/Scoped.h"
#include "agent/UninstallOperation.h"
#include "agent/VersionOperation.h"
#include "core/thread/Event.h"
#include "core/thread/Lock.h"
#include "core/thread/Thread.h"
#include "core/thread/ThreadSafeQueue.h"

namespace Agent {

// The name of the engine's worker thread in the core's thread registry.
inline constexpr char kPolicyThreadName[] = "Policy Handler Thread";
// The longest wait between two resends of one run.
inline constexpr uint32_t kMaxResendBackoffMs = 2000;
// The buffer RegisterGame cuts the install folder to, terminator included.
inline constexpr int kRegisterInstallDirSize = 1024;

// The instructions document of AgentManager::RegisterGame, as JSON text: the
// patch URL, then each other value that is not empty, every value escaped
// and the folder with forward slashes and no trailing separator. Any thread.
std::string BuildRegisterInstructions(const std::string& product, const std::string& patchUrl,
                                      const std::string& localeHint, const std::string& regionHint,
                                      const std::string& installDir);

class AgentManagerImpl : public AgentManager, public AgentEvents {
  public:
    // Holds one reference to the connection. Asks for the beta opt-in at once
    // (SetBetaOptIn(true)): queued on a thread the core registry knows, so it
    // is the policy thread's first work, but sent from the constructor on any
    // other thread.
    explicit AgentManagerImpl(const Scoped<AgentServer>& connection);
    ~AgentManagerImpl() override;

    // ---- AgentManager ----
    void Start() override;
    void Stop() override;
    void RefreshGameList() override;
    void UpdateAgent() override;
    void StartInstall(const std::string& uid, bool stopAll) override;
    void CancelInstall(const std::string& uid) override;
    void StopInstall(const std::string& uid) override;
    void LaunchGameWithArguments(const std::string& uid, const std::string& binaryType,
                                 const std::vector<std::string>& arguments) override;
    void SetBackgroundDownload(const std::string& uid, bool enabled) override;
    void CancelBackgroundDownload(const std::string& uid) override;
    void StopBackgroundDownload(const std::string& uid) override;
    void RefreshVersion(const std::string& uid) override;
    void Uninstall(const std::string& uid) override;
    void CreateShortcut(const std::string& uid, const std::string& title) override;
    void StopGameOperations(const std::string& uid) override;
    void UpdateLocalRequestInfo(const std::string& uid, const ParsedData& answers) override;
    void SubmitLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& answers) override;
    void SetBetaOptIn(bool optIn) override;
    void RegisterGame(const std::string& product, const std::string& patchUrl, const std::string& localeHint,
                      const std::string& regionHint, const std::string& installDir,
                      const std::string& uid) override;
    void RegisterGameInstructions(const std::string& uid, const std::string& instructions) override;
    bool RegisterInstallContext(InstallContext* context) override;
    void UnregisterInstallContext(InstallContext* context) override;
    void Install(const std::string& uid, const std::string& patchUrl, const std::string& product,
                 const std::string& datasetTag, const std::string& extraOption, InstallType type) override;
    Scoped<GameResource> GetGameResource(const std::string& uid) override;
    Scoped<GameResource> FindGameResource(const std::string& uid) override;
    std::string GetAgentVersion() override;
    std::string GetSession() override;
    std::string GetUserId() override;
    void SetOffline(bool offline) override;
    void SendRequest(const std::string& path, const std::string& body,
                     const boost::function<void(int)>& done) override;
    void TrackPendingGames(const std::vector<std::string>& uids) override;
    void CheckPendingGames() override;
    void MarkGameReported(const std::string& uid) override;

    // ---- AgentEvents: relayed to the listeners ----
    void OnAgentError(const AgentErrorData& error) override;
    void OnResultCode(const std::string& uid, int code) override;
    void OnErrorCleared(const std::string& uid, int code) override;
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                    bool background) override;
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override;
    void OnPlayableChanged(const std::string& uid) override;
    void OnGameVersion(const std::string& uid, const std::string& version) override;
    void OnInstallFormAccepted(const std::string& uid) override;
    void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override;
    void OnInstallRunning(const std::string& uid, bool newInstall) override;
    void OnGameEvent(const std::string& uid, const std::string& text, bool flag) override;
    void OnInstallComplete(const std::string& uid, bool newInstall) override;
    void OnUpdateStateEntered(const std::string& uid) override;
    void OnUpdateStateLeft(const std::string& uid) override;
    void OnBackgroundDownloadStarted(const std::string& uid) override;
    void OnBackgroundDownloadFinished(const std::string& uid) override;
    void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) override;
    void OnInstructionsNeeded(const std::string& uid) override;
    void OnGameUninstalled(const std::string& uid) override;
    void OnGameList(const std::vector<std::string>& uids) override;
    void OnGameReported(const std::string& uid) override;

    // ---- The engine's own ----
    // Appends the call to the work queue and wakes the policy thread.
    void QueueCall(const boost::function<void()>& call);
    // Runs the message to its end, until the engine stops, or until the Agent
    // cannot be reached (then OnAgentError, the message's OnAgentUnreachable
    // and, when that asks for it, its Notify). On the policy thread only (or,
    // before Start, on a thread the core registry does not know).
    void RunMessage(BaseMessage* message);
    // Makes the games-list poll due now unless it started within `ms`
    // milliseconds or is running; nothing without a games-list policy.
    void TriggerGameList(uint32_t ms);
    // Whether the caller is the policy thread.
    bool IsPolicyThread() const;
    const Scoped<PolicyHandler>& GetPolicyHandler() const { return policyHandler_; }

    // Caller. The game's operation of each kind, made (with its resource)
    // when missing.
    Scoped<InstallOperation> GetInstallOperation(const std::string& uid);
    Scoped<VersionOperation> GetVersionOperation(const std::string& uid);
    Scoped<ExecuteOperation> GetGameSessionOperation(const std::string& uid);
    Scoped<UninstallOperation> GetUninstallOperation(const std::string& uid);
    Scoped<DeleteInstallResourceOperation> GetDeleteInstallResourceOperation(const std::string& uid);
    Scoped<BackfillOperation> GetBackfillOperation(const std::string& uid);
    Scoped<RegisterOperation> GetRegisterOperation(const std::string& uid);
    Scoped<CreateShortcutOperation> GetCreateShortcutOperation(const std::string& uid);
    // Caller. The context registered for `uid`, or null.
    InstallContext* FindInstallContext(const std::string& uid);
    // Policy thread. Stops every operation not kept on a stop-all, of every
    // game but the first.
    void StopAllOperations();
    // Policy thread. Stops the background downloads of every game but the
    // first, before an install or a launch (`reason`).
    void StopBackgroundDownloads(AgentOpType reason);

  private:
    // What one run of a message counts: its resends after a 401 or a failure
    // of every transport.
    struct Run {
        uint32_t resends = 0;
    };

    static int32_t PolicyThreadEntry(void* engine);
    void PolicyThreadLoop();
    // Runs `call` now on the policy thread, else queues it.
    void RunOrQueue(const boost::function<void()>& call);

    // One step of the message's run; true when it is finished.
    bool StepMessage(BaseMessage* message, Run& run);
    void PerformRequest(BaseMessage* message, Run& run);
    void HandleStatus(BaseMessage* message, Run& run);
    void HandleBadRequest(BaseMessage* message);
    void DeliverNotification(BaseMessage* message);
    // Counts a resend of the run and waits its back-off; past the bound the
    // run ends as for an unreachable Agent (AgentLaunchException).
    void BeforeResend(Run& run);
    // The connection's Reconnect on the caller's thread; an unreachable Agent
    // is reported there.
    void RefreshConnection();
    static AgentErrorData UnreachableError(const std::string& agentAppPath);

    void SendRequestBody(const std::string& path, const std::string& body,
                         const boost::function<void(int)>& done);
    void OnBetaOptInResult(int code);
    void RefreshGameListBody();
    void UpdateAgentBody();
    void StartInstallBody(const std::string& uid, bool stopAll);
    void CancelInstallBody(const std::string& uid);
    void StopInstallBody(const std::string& uid);
    void StopGameOperationsBody(const std::string& uid);
    void UpdateLocalRequestInfoBody(const std::string& uid, const ParsedData& answers);
    void SubmitLocalRequestInfoBody(const std::string& uid, const Scoped<LocalRequestInfo>& answers);
    void InstallBody(const std::string& uid, const std::string& patchUrl, const std::string& product,
                     const std::string& datasetTag, const std::string& extraOption, InstallType type);
    void LaunchGameBody(const std::string& uid, const std::string& binaryType,
                        const std::vector<std::string>& arguments);
    void SetBackgroundDownloadBody(const std::string& uid, bool enabled);
    void CancelBackgroundDownloadBody(const std::string& uid);
    void StopBackgroundDownloadBody(const std::string& uid);
    void RefreshVersionBody(const std::string& uid);
    void UninstallBody(const std::string& uid);
    void CreateShortcutBody(const std::string& uid, const std::string& title);
    void RegisterBody(const std::string& uid, const std::string& instructions, bool includeUid);
    template <class Kind>
    Scoped<Kind> GetTypedOperation(const std::string& uid, AgentOpType type);

    std::atomic<bool> stopping_{false};
    std::map<HashedKey, Scoped<GameResource>> resources_;
    Corvanth::Lock::RMutex resourcesLock_;
    // The contexts lock may take the resources lock, never the reverse.
    std::map<std::string, InstallContext*> contexts_;
    Corvanth::Lock::RMutex contextsLock_;
    // Made by the first UpdateAgent; the policy thread's alone.
    Scoped<AgentUpdateOperation> agentUpdate_;
    Scoped<AgentServer> connection_;
    Scoped<PolicyHandler> policyHandler_;
    // Stored by Start and by the thread itself, so that the thread knows
    // itself from its first call on.
    std::atomic<Corvanth::Thread::ThreadRecord*> thread_{nullptr};
    Corvanth::Util::ThreadSafeQueue<boost::function<void()>> queue_;
    std::deque<boost::function<void()>> batch_;
    bool trackingStarted_ = false;
    bool allGamesReported_ = false;
    std::map<std::string, bool> pendingGames_;
    std::atomic<bool> offline_{false};
    std::atomic<bool> betaOptInDone_{false};
    // Ends a resend's back-off at once when Stop comes.
    Corvanth::Lock::Event stopEvent_;

    // One request, reply and parsed record for every message: the policy
    // thread runs one message at a time.
    AgentRequest request_;
    AgentReply reply_;
    ParsedData parsed_;
};

}  // namespace Agent
