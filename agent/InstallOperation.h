// The install of a game, and the Agent's own update. The install posts the
// instructions (patch URL, product, dataset) to the Agent, or only the uid for
// a game that is already installed, answers the form the Agent may send with
// the game's answer record, polls the progress until the job is done and
// reports progress, errors, the form, the update state and the end of the job.
// The Agent's update is the same job attached to "/agent" and followed every
// 300000 ms once idle.
//
// Counted and held like every operation (agent/Operation.h): by its game's
// resource, or by the engine for the Agent's update. Runs on the "Policy
// Handler Thread" only.
#pragma once

#include <cstdint>
#include <string>

#include "agent/AgentRecords.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

// The uid the Agent's self-update runs under.
inline constexpr char kAgentUpdateUid[] = "corvanth_update_agent";
// How often a running job is polled.
inline constexpr uint32_t kJobPollMs = 500;
// How often the Agent's update is followed once idle.
inline constexpr uint32_t kAgentUpdateIntervalMs = 300000;

// The progress states of an install job.
enum InstallProgressState : int32_t {
    kProgressIdle = 1000,  // set by Finish
    kProgressRunning = 1001,
    kProgressUpdating = 1002,   // the update state
    kProgressInstalled = 1003,  // the game has become installed
    kProgressDone = 1004,
    kProgressRunningToo = 1005,
    kProgressComplete = 1200,
};

class InstallOperation : public Operation {
  public:
    InstallOperation(const std::string& operationUid, const Scoped<GameData>& game, bool start);

    Scoped<GameData> gameData;
    Scoped<InstallForm> form;                  // the last form the Agent sent
    Scoped<InstallProgressInfo> progressInfo;  // the last progress reply
    std::string patchUrl;
    std::string product;
    bool updateStateReported = false;
    int lastStatus = kOperationIdle;
    int pendingState = 0;  // kOpPoll: polling starts at the next Begin
    bool newInstall;       // the game was not installed at construction or the last Finish
    InstallType installType = kInstallTorrent;
    bool encrypted = false;
    bool runningReported = false;  // once in the operation's life
    std::string datasetTag;
    std::string extraOption;

    AgentOpType GetType() override { return kAgentOpInstall; }
    const char* GetName() override { return "Update"; }
    // "/update" for an installed game, else "/install".
    const char* GetPath() override;

    // Data type 0 only: the instructions, then a trigger.
    void SetPatchInfo(int dataType, const std::string& url, const std::string& productName);
    void SetDatasetTag(const std::string& tag);
    void SetExtraOption(const std::string& text);
    // Starts or resumes the job: a form wait is only triggered, a stop is
    // withdrawn, an idle job starts anew (an uninstalled game's job from
    // nothing: answers, form, patch URL and progress cleared). Otherwise nothing.
    void Start();

    bool HandleError(AgentEvents& events, const ParsedData& reply, int code) override;
    void OnStartResponse(int status, const ParsedData& reply) override;
    void OnAttachResponse(int status, const ParsedData& reply) override;
    void OnFormResponse(int status, const ParsedData& reply) override;
    void OnPollResponse(int status, const ParsedData& reply) override;
    void OnStopResponse(int status, const ParsedData& reply) override;
    void BuildStartRequest(AgentRequest& request) override;
    void BuildFormRequest(AgentRequest& request) override;
    int Begin() override;
    void Notify(AgentEvents& events) override;
    void Finish() override;

  protected:
    bool GameInstalled() const;
    void TriggerGameStatus();
    // The "form" member into a new form record.
    void ReadForm(const ParsedData& reply);
};

class AgentUpdateOperation : public InstallOperation {
  public:
    AgentUpdateOperation();

    const char* GetPath() override { return "/agent"; }
    uint32_t GetPollInterval() override { return kAgentUpdateIntervalMs; }
};

// The answers a form already holds: folder, languages (the first is the
// primary one), authentication key and EULA; no expansion.
void FillAnswersFromForm(const InstallForm& form, LocalRequestInfo& answers);
// True when any section of the form reports an error.
bool FormHasErrors(const InstallForm& form);

}  // namespace Agent
