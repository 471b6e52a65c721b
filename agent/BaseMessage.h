// A message: one request to the local Agent and what to do with its reply.
//
// The client's engine runs a message to completion as a small state machine:
// it asks the message to begin, to fill the request, sends it, parses the
// reply, hands it to the message, lets it report and finishes it. Both the
// engine and the message write `state`. This is the base, with the default of
// every step; the games list, one-shot and operation messages derive from it.
// Messages that are sent again and again sit in policies (agent/PolicyHandler.h),
// whose re-arm calls Reset after each run.
//
// Counted (Corvanth::Lock::RefCounted) and held through Agent::Scoped. A
// message runs on the "Policy Handler Thread" only.
#pragma once

#include <string>

#include "agent/AgentEvents.h"
#include "agent/AgentTransport.h"
#include "agent/ParsedData.h"
#include "core/thread/RefCounted.h"

namespace Agent {

// Where a message stands in its run.
enum MessageState : int {
    kMessageBegin = 0,  // the engine calls Begin next
    kMessageSend = 1,   // build the request and send it
    kMessageSending = 2,
    kMessageReplied = 3,    // a 2xx reply arrived; its body is parsed next
    kMessageHandle = 4,     // the parsed reply goes to the message
    kMessageNotify = 5,     // the engine acts on NotificationType
    kMessageDone = 6,       // Finish runs and the run ends
    kMessageAbandoned = 7,  // the engine makes it done without a report
};

// What the engine does in kMessageNotify.
enum NotificationKind : int {
    kNotifyNothing = 0,
    kNotifyGameList = 1,  // report the message's uids through AgentEvents::OnGameList
    kNotifyMessage = 2,   // call the message's own Notify
};

class BaseMessage : public Corvanth::Lock::RefCounted {
  public:
    int state = kMessageBegin;

    virtual const char* GetPath() { return "/"; }
    // A GET of GetPath() without a body.
    virtual void BuildRequest(AgentRequest& request);
    virtual void HandleResponse(int /*status*/, const ParsedData& /*reply*/) { state = kMessageDone; }
    // An error reply: its "error" number, when it has one, goes to the events
    // as an error of "__system__" with the reply's "error_details".
    virtual void HandleError(AgentEvents& events, const ParsedData& reply);
    virtual int NotificationType() { return kNotifyNothing; }
    virtual void Reset() { state = kMessageBegin; }
    virtual void Begin() { state = kMessageSend; }
    virtual void Notify(AgentEvents& events) = 0;
    virtual void OnNotFound() { state = kMessageAbandoned; }
    virtual void Abandon() { state = kMessageAbandoned; }
    virtual bool RetryOnBadRequest() { return false; }
    virtual const char* GetText() { return text_.c_str(); }
    // The Agent could be neither reached nor launched.
    virtual bool OnAgentUnreachable() {
        state = kMessageAbandoned;
        return false;
    }
    virtual bool IsDone() { return state == kMessageDone; }
    virtual void Finish() {}

  private:
    std::string text_;  // empty in every message of the client
};

}  // namespace Agent
