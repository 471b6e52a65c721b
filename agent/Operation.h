// An operation: one long-running job the Agent does for a game (register,
// install, update, launch, uninstall ...), and the framework every kind of job
// shares. The client starts the job with a request to the operation's own
// path, learns from the reply the "response_uri" where the job can be watched,
// polls it until the job is done, may answer a form there and may stop the job
// with a DELETE. Each concrete operation fills in its name, path, bodies and
// reply handling; an OperationMessage (agent/OperationMessage.h) drives it in
// a policy of its own, registered under PolicyKey().
//
// Counted and held through Agent::Scoped by its game's resource (or, for the
// Agent's self-update, by the engine). Everything runs on the "Policy Handler
// Thread" except reads of `state`, which the bootstrap makes from its own
// thread while it waits for a job: `state` is atomic for that.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/AgentEvents.h"
#include "agent/AgentTransport.h"
#include "agent/AgentTypes.h"
#include "agent/BaseMessage.h"
#include "agent/HashedKey.h"
#include "agent/ParsedData.h"
#include "agent/PolicyHandler.h"
#include "agent/Scoped.h"
#include "core/thread/RefCounted.h"

namespace Agent {

// Where a job stands. 4 is not used.
enum OperationState : int {
    kOpStart = 0,     // the job is to be started: POST to the operation's path
    kOpAttach = 1,    // a job already running on the Agent is to be watched
    kOpForm = 2,      // answers are to be sent (install only)
    kOpPoll = 3,      // the job runs; its response URI is polled
    kOpIdle = 5,      // nothing to do until something restarts the job
    kOpGone = 6,      // the game is gone (uninstall only)
    kOpStopping = 7,  // the job is to be stopped: DELETE of the response URI
};

// The bits of `changes`: what Notify has to report after a reply.
enum OperationChange : int {
    kChangeData = 1,          // the game's data changed
    kChangeProgress = 2,      // the progress record changed
    kChangePlayable = 4,      // the playable state or the version changed
    kChangeFormAccepted = 8,  // the install form was accepted
    kChangeStatus = 16,       // the status is to be reported
};

class Operation : public Corvanth::Lock::RefCounted {
  public:
    // With `start` the job is started anew (state kOpStart); without, the
    // operation attaches to one found running (kOpAttach).
    Operation(const std::string& operationUid, bool start, bool keep);

    std::string responseUri;  // every request but the start goes here
    std::atomic<int> state;
    const std::string uid;
    std::string body;  // the last request's body; the request points into it
    int changes = 0;   // OperationChange bits, cleared before each reply
    const bool keepOnStopAll;
    bool cancelled = false;
    int retries = 0;  // 400 and 405 replies retried, over the operation's whole life
    const int maxRetries = 1;
    Scoped<PolicyHandler> policyHandler;

    // "<uid> <name>", hashed; made on first use (GetName is not callable from
    // the constructor).
    const HashedKey& PolicyKey();
    // What OnOperationStatus reports: running while active; idle or stopping
    // reads cancelled after a Cancel, idle otherwise.
    OperationStatus ReportedStatus() const;

    virtual AgentOpType GetType() { return kAgentOpOther; }
    virtual const char* GetName() = 0;
    virtual const char* GetPath() = 0;
    // The job vanished on the Agent: start it anew. A 404 to the start
    // request ends the run instead, the job still to be started.
    virtual int OnNotFound();
    // An error reply; true when the operation dealt with it itself.
    virtual bool HandleError(AgentEvents& /*events*/, const ParsedData& /*reply*/, int /*code*/) {
        return false;
    }
    virtual void OnStartResponse(int /*status*/, const ParsedData& /*reply*/) {}
    virtual void OnAttachResponse(int /*status*/, const ParsedData& /*reply*/) {}
    virtual void OnFormResponse(int /*status*/, const ParsedData& /*reply*/) {}
    virtual void OnPollResponse(int /*status*/, const ParsedData& /*reply*/) {}
    // The job stopped: no further polls, and the status is reported.
    virtual void OnStopResponse(int status, const ParsedData& reply);
    // No further polls; true: Notify runs.
    virtual bool OnAgentUnreachable();
    // A POST of GetPath() with {"uid": uid}.
    virtual void BuildStartRequest(AgentRequest& request);
    virtual void BuildAttachRequest(AgentRequest& request) { BuildPollRequest(request); }
    virtual void BuildFormRequest(AgentRequest& /*request*/) {}
    virtual void BuildPollRequest(AgentRequest& request);
    virtual void BuildStopRequest(AgentRequest& request);
    // The message's first state: done at once while the job rests idle.
    virtual int Begin();
    virtual void Notify(AgentEvents& events) = 0;
    // Marks the operation cancelled, then stops it.
    virtual bool Cancel();
    // False when idle; else the next request is the stop.
    virtual bool Stop();
    // True for the first two 400/405 replies of the operation's life; after
    // that the operation finishes, with no further polls.
    virtual bool RetryOnBadRequest();
    virtual void Finish() { state = kOpIdle; }
    virtual uint32_t GetPollInterval() { return kNoPollMs; }
    // The message's run ended and its policy was re-armed, which drops any
    // trigger made during the run; an operation that restarted itself in a
    // reply triggers again here.
    virtual void AfterRun() {}

  protected:
    // The policy handler's SetPolicyInterval under PolicyKey().
    void SetPolicyInterval(uint32_t ms);
    // The policy handler's TriggerPolicy under PolicyKey(), or under another
    // policy's key (a game's status, the games list).
    void TriggerPolicy();
    void TriggerPolicy(const HashedKey& key);
    // GetPath() in kOpStart, the response URI otherwise.
    const char* RequestPath();

  private:
    HashedKey policyKey_;
};

}  // namespace Agent
