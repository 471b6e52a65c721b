/*
 * Drives one operation through its requests and replies. The operation's state picks both the
 * builder of the next request and the handler of its reply, so the two switches must cover the
 * same states. A handler leaves its findings in `changes`, which decides whether a notify step
 * follows. Error replies take a separate path that raises an event and finishes the operation,
 * unless the operation deals with them itself.
 */
#include "agent/OperationMessage.h"

#include <boost/algorithm/string/trim.hpp>
#include <string>

#include "agent/JsonGetters.h"

namespace Agent {

namespace {

// The Agent's code for a job that failed with a message of its own.
constexpr int32_t kErrorWithMessage = 2600;

}  // namespace

const char* OperationMessage::GetPath() {
    return operation->state != kOpStart ? operation->responseUri.c_str() : operation->GetPath();
}

void OperationMessage::BuildRequest(AgentRequest& request) {
    switch (operation->state) {
        case kOpStart:
            operation->BuildStartRequest(request);
            break;
        case kOpAttach:
            operation->BuildAttachRequest(request);
            break;
        case kOpForm:
            operation->BuildFormRequest(request);
            break;
        case kOpPoll:
            operation->BuildPollRequest(request);
            break;
        case kOpStopping:
            operation->BuildStopRequest(request);
            break;
        default:
            break;  // the request stays as the engine reset it
    }
}

void OperationMessage::HandleResponse(int status, const ParsedData& reply) {
    // Bits left from an earlier reply would otherwise be reported again.
    operation->changes = 0;
    switch (operation->state) {
        case kOpStart:
            operation->OnStartResponse(status, reply);
            break;
        case kOpAttach:
            operation->OnAttachResponse(status, reply);
            break;
        case kOpForm:
            operation->OnFormResponse(status, reply);
            break;
        case kOpPoll:
            operation->OnPollResponse(status, reply);
            break;
        case kOpStopping:
            operation->OnStopResponse(status, reply);
            break;
        default:
            break;
    }
    // This `state` is the message's own step, not the operation's state, which the handler may
    // just have changed.
    state = operation->changes != 0 ? kMessageNotify : kMessageDone;
}

void OperationMessage::HandleError(AgentEvents& events, const ParsedData& reply) {
    int32_t code = 0;
    // Without a numeric "error" there is nothing to report: no event is raised and the operation
    // keeps its state.
    if (!GetJsonInt(reply.document, "error", code))
        return;
    if (operation->HandleError(events, reply, code))
        return;
    AgentErrorData error;
    error.target = operation->uid;
    error.code = code;
    // All of the details or none: the map getter keeps a partial read.
    if (!JsonGetStringMap(reply.document, "error_details", error.details))
        error.details.clear();
    if (code == kErrorWithMessage) {
        std::string message;
        JsonGetString(reply.document, "error_message", message);
        boost::algorithm::trim(message);
        // Set even when the reply has no such member, then as an empty text; it replaces an
        // "error_message" already among the details.
        error.details["error_message"] = message;
    }
    events.OnAgentError(error);
    // Comes after the event, so the error is handed out before the operation goes idle.
    operation->Finish();
}

void OperationMessage::Reset() {
    // The message must be back at its first state before AfterRun, which may trigger the policy
    // again for a restarted job.
    BaseMessage::Reset();
    operation->AfterRun();
}

bool OperationMessage::OnAgentUnreachable() {
    // Ends the message's run; whether Notify still follows is decided by the returned value, which
    // is true in the base operation.
    state = kMessageDone;
    return operation->OnAgentUnreachable();
}

}  // namespace Agent
