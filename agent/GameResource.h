// One game as the Agent client follows it: the game's data (what the Agent
// reports of it and the user's answers), the game's operations, at most one of
// each kind, and the status message that polls "/game/<uid>" (or the link the
// games list names) every 60000 ms and keeps the operations in step with the
// jobs the Agent lists for the game.
//
// The engine's map holds each resource from first use until the engine goes;
// the resource holds its operations and the engine's policy handler. Each
// operation's message sits in a policy of its own and the status message in
// the game's status policy; those policies hold the operations and the
// resource back, so whoever drops a resource for good calls ReleasePolicies
// first.
//
// Threads: FindOrCreateOperation and FindOperation take the resource's
// recursive mutex and may be called from any thread (the bootstrap looks
// operations up from its own). Everything else, including StopAllOperations
// and StopBackgroundDownloads, which walk the list without the mutex, runs on
// the "Policy Handler Thread".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/AgentEvents.h"
#include "agent/AgentRecords.h"
#include "agent/AgentTypes.h"
#include "agent/BaseMessage.h"
#include "agent/HashedKey.h"
#include "agent/Operation.h"
#include "agent/ParsedData.h"
#include "agent/PolicyHandler.h"
#include "agent/Scoped.h"
#include "core/thread/Lock.h"
#include "core/thread/RefCounted.h"

namespace Agent {

// How often a game's status is polled.
inline constexpr uint32_t kGameStatusIntervalMs = 60000;

// The kind the Agent's name for a job stands for (exact, case-sensitive);
// kAgentOpOther for a name the client does not know.
AgentOpType OperationTypeFromName(const std::string& name);

class GameResource : public Corvanth::Lock::RefCounted {
  public:
    // Unless `offline`, the version operation is made and triggered, and the
    // status policy added; both run in the policy thread's next pass.
    GameResource(const std::string& gameUid, const Scoped<PolicyHandler>& handler, bool offline);
    ~GameResource() override;

    const std::string uid;
    bool reportPending = true;  // until the first status answer is reported
    const bool offline;

    // FindOrCreateOperation(type, true).
    Scoped<Operation> GetOperation(AgentOpType type);
    // The operation made for `type`, or an empty holder; never creates.
    Scoped<Operation> FindOperation(AgentOpType type);
    // The operation made for `type`; a new one gets its message in a policy
    // of its own under its key, which runs in the next pass. An operation is
    // found by the kind it was made for, even when it reports another (an
    // ignored one reports kAgentOpOther), so there is never a second.
    Scoped<Operation> FindOrCreateOperation(AgentOpType type, bool start);
    // The factory: the operation class for each kind, an ignored operation for
    // the kinds the client does not drive.
    Scoped<Operation> CreateOperation(AgentOpType type, bool start);

    // Replaces the stored state with the one a status answer gave and attaches
    // to each job it lists, moving an operation to the job's URI; true when
    // anything changed. Nothing while offline.
    bool UpdateFromStatus(const Scoped<GameData>& status,
                          const std::vector<std::pair<std::string, std::string>>& jobs);
    // The stored flags; true when they changed.
    bool SetInstalled(bool installed);
    bool SetPlayable(bool playable);
    // Replaces the path when it differs; true then.
    bool SetPath(const std::string& link);
    const std::string& GetResourcePath() const { return path_; }
    const HashedKey& GetStatusKey();
    const Scoped<GameData>& GetGameData() const { return gameData_; }

    // Replaces the game's answer record and triggers the install (made when
    // missing), so that it sends the answers.
    void SubmitLocalRequestInfo(const Scoped<LocalRequestInfo>& answers);
    // Applies the answers `reply` holds to the game's record; the install is
    // triggered when one it must send changed, or for a "force_interrupt"
    // when nothing did. An answer equal to the stored one changes nothing.
    void UpdateLocalRequestInfo(const ParsedData& reply);

    // Stops every operation that is not kept on a stop-all (register, install).
    void StopAllOperations();
    // Before an install (kAgentOpInstall) or a launch (kAgentOpGameSession):
    // stops the background downloads. Any other reason does nothing.
    void StopBackgroundDownloads(AgentOpType reason);

    // Takes the status policy and every operation's policy out of the
    // handler, so that nothing there keeps this resource or its operations.
    void ReleasePolicies();

  private:
    void TriggerInstall();

    struct Entry {
        AgentOpType type;  // the kind it was made for
        Scoped<Operation> operation;
    };

    Corvanth::Lock::RMutex mutex_;  // guards operations_
    std::string path_;
    std::vector<Entry> operations_;
    Scoped<PolicyHandler> policyHandler_;
    Scoped<GameData> gameData_;
};

// The poll of one game's status. A 2xx answer says the game is installed and
// lists its jobs; a 404 says it is not. Reports the game's data, its playable
// change, its uninstall and, once in the resource's life, that it reported.
class GameMessage : public BaseMessage {
  public:
    // The bits of `changes`.
    enum Change : int {
        kData = 1,
        kPlayable = 2,
        kUninstalled = 8,
        kReported = 16,
    };

    explicit GameMessage(const Scoped<GameResource>& game) : resource(game) {}

    Scoped<GameResource> resource;
    int retries = 0;  // 400 and 405 answers, over the message's whole life
    int changes = 0;

    const char* GetPath() override { return resource->GetResourcePath().c_str(); }
    void HandleResponse(int status, const ParsedData& reply) override;
    int NotificationType() override { return kNotifyMessage; }
    void Notify(AgentEvents& events) override;
    void OnNotFound() override;
    // Once in the message's life.
    bool RetryOnBadRequest() override { return ++retries < 2; }
};

}  // namespace Agent
