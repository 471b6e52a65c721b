// Launching a game through the Agent, and following its running sessions:
// each launch request waits in a queue and goes out as one POST to
// "/gamesession"; once the Agent took it, the next waiting one follows in the
// next pass, and the job's URI is polled every 5000 ms for the sessions that
// still run. The game counts as running while one session with a pid is left.
//
// Counted and held like every operation (agent/Operation.h) by its game's
// resource; runs on the "Policy Handler Thread" only.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "agent/AgentRecords.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

// How often the sessions of a launched game are polled.
inline constexpr uint32_t kSessionPollMs = 5000;

class ExecuteOperation : public Operation {
  public:
    ExecuteOperation(const std::string& operationUid, bool start);

    std::vector<Scoped<GameSession>> sessions;  // running, each with a pid above 0
    std::deque<Scoped<GameSession>> launches;   // not sent yet, oldest first

    AgentOpType GetType() override { return kAgentOpGameSession; }
    const char* GetName() override { return "Execute"; }
    const char* GetPath() override { return "/gamesession"; }

    // Queues a launch request; the arguments travel one array element each.
    void AddLaunch(const std::vector<std::string>& arguments, const std::string& binaryType, bool run64bit);
    // With a launch waiting: to be started, and triggered.
    void StartNextLaunch();

    // Nothing is posted while no launch waits: a start with nothing queued
    // would launch the game unasked.
    int Begin() override;
    void BuildStartRequest(AgentRequest& request) override;
    void OnStartResponse(int status, const ParsedData& reply) override;
    void OnAttachResponse(int status, const ParsedData& reply) override;
    void OnPollResponse(int status, const ParsedData& reply) override;
    int OnNotFound() override;
    void Notify(AgentEvents& events) override;
    void AfterRun() override;

  private:
    // The reply's members, in order, read as sessions; those with a pid above 0 kept.
    void ReadSessions(const ParsedData& reply);

    bool nextLaunchPending_ = false;  // a reply restarted the job for the next launch
};

}  // namespace Agent
