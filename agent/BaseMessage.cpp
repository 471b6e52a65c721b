#include "agent/BaseMessage.h"

#include <map>

#include "agent/JsonGetters.h"

namespace Agent {

void BaseMessage::BuildRequest(AgentRequest& request) {
    request.method = "GET";
    request.path = GetPath();
    request.body = nullptr;
    request.bodyLength = 0;
}

void BaseMessage::HandleError(AgentEvents& events, const ParsedData& reply) {
    int32_t code = 0;
    if (!GetJsonInt(reply.document, "error", code))
        return;
    AgentErrorData error;
    error.target = "__system__";
    error.code = code;
    // The map getter keeps what it read before a value that is not a string;
    // details are all of the member or nothing.
    if (!JsonGetStringMap(reply.document, "error_details", error.details))
        error.details.clear();
    events.OnAgentError(error);
}

}  // namespace Agent
