/*
 * Fills the POST for one shortcut; the request only points into the operation's own `body`, so
 * that string must stay unchanged until it is sent.
 */
#include "agent/CreateShortcutOperation.h"

#include "agent/JsonBody.h"

namespace Agent {

int CreateShortcutOperation::Begin() {
    if (state == kOpIdle)
        state = kOpStart;
    return kMessageSend;
}

void CreateShortcutOperation::BuildStartRequest(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    body = FormatJsonBody(R"({"uid" : "%s","title" : "%s"})", {uid, title});
    request.body = body.data();
    request.bodyLength = static_cast<uint32_t>(body.size());
}

}  // namespace Agent
