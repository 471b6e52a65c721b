/*
 * Lends the caller's strings to the request as plain pointers, so they must not change before it
 * is sent, and passes the final result to the callback.
 */
#include "agent/SimpleMessage.h"

#include "agent/JsonGetters.h"

namespace Agent {

void SimpleMessage::BuildRequest(AgentRequest& request) {
    request.method = method.c_str();
    request.path = GetPath();
    request.body = body.empty() ? nullptr : body.data();
    request.bodyLength = static_cast<uint32_t>(body.size());
}

void SimpleMessage::HandleError(AgentEvents& events, const ParsedData& reply) {
    int32_t code = 0;
    // Without a readable number the result keeps its former value.
    if (GetJsonInt(reply.document, "error", code))
        result = code;
    BaseMessage::HandleError(events, reply);
}

void SimpleMessage::Finish() {
    if (callback)
        callback(result);
}

}  // namespace Agent
