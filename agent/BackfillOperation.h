// The background download of an installed game: the client posts the uid and
// whether downloading in the background is wanted to "/backfill", polls the
// job's progress, reports its start, end, progress and errors, and stops it
// with a DELETE. A job paused by an error is resumed by posting
// {"paused": false} to the job itself instead of starting a new one.
//
// Counted and held like every operation (agent/Operation.h) by its game's
// resource; runs on the "Policy Handler Thread" only.
#pragma once

#include <cstdint>
#include <string>

#include "agent/AgentRecords.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

// Progress states of a background download.
inline constexpr int32_t kBackfillDone = 1009;      // the game's status is to be read again
inline constexpr int32_t kBackfillIdle = 1100;      // nothing left to download
inline constexpr int32_t kBackfillComplete = 1200;  // the next poll ends the job

class BackfillOperation : public Operation {
  public:
    BackfillOperation(const std::string& operationUid, const Scoped<GameData>& game, bool start);

    Scoped<GameData> gameData;
    Scoped<InstallProgressInfo> progressInfo;
    bool backgroundDownload = true;
    int lastStatus = kOperationIdle;  // the last OperationStatus reported

    AgentOpType GetType() override { return kAgentOpBackgroundDownload; }
    const char* GetName() override { return "backfill"; }
    const char* GetPath() override { return "/backfill"; }

    // Clears the cancel flag and stores `enabled`. While a start is pending
    // that is all (false); otherwise an idle job is made pending and the
    // operation triggered (true).
    bool SetBackgroundDownload(bool enabled);

    // No request for a game that is not installed; an idle job starts again.
    int Begin() override;
    void BuildStartRequest(AgentRequest& request) override;
    void OnStartResponse(int status, const ParsedData& reply) override;
    void OnPollResponse(int status, const ParsedData& reply) override;
    bool HandleError(AgentEvents& events, const ParsedData& reply, int code) override;
    // A paused job that vanished before it was resumed is started anew.
    int OnNotFound() override;
    void Notify(AgentEvents& events) override;
    // Idle, no further polls, and the error the last merge replaced forgotten.
    void Finish() override;
};

}  // namespace Agent
