// Runs a message the way the client's engine does, against replies the test
// scripts: each send takes the next reply, and a reply of status 0 stands for
// an Agent that can be neither reached nor launched. Every request built is
// written down, so a test sees what would have gone to the Agent.
#pragma once

#include <string>
#include <vector>

#include "agent/AgentEvents.h"
#include "agent/AgentTransport.h"
#include "agent/BaseMessage.h"
#include "agent/JsonGetters.h"
#include "agent/ParsedData.h"
#include "json/Exception.h"
#include "json/Reader.h"

namespace Agent::testing {

struct ScriptedReply {
    int status = 200;  // 0: the Agent is unreachable
    std::string body = "{}";
};

struct SentRequest {
    std::string method;
    std::string path;
    std::string body;
    bool hasBody = false;
};

// The engine's error check: only these "error" numbers make a reply an error.
inline bool IsAgentErrorCode(int32_t code) {
    return code == 1 || code == 2 || (code >= 2100 && code <= 3003);
}

// Steps `message` until it ends or the script runs out at a send.
inline std::vector<SentRequest> RunMessage(BaseMessage& message, AgentEvents& events,
                                           std::vector<ScriptedReply> replies) {
    std::vector<SentRequest> sent;
    AgentRequest request;
    ParsedData parsed;
    size_t next = 0;
    int status = 0;
    for (int step = 0; step < 100; ++step) {
        switch (message.state) {
            case kMessageBegin:
                message.Begin();
                break;
            case kMessageSend:
                request.Reset();
                message.BuildRequest(request);
                sent.push_back({request.method, request.path,
                                request.body ? std::string(request.body, request.bodyLength) : std::string(),
                                request.body != nullptr});
                message.state = kMessageSending;
                break;
            case kMessageSending: {
                if (next == replies.size())
                    return sent;
                const ScriptedReply& reply = replies[next++];
                status = reply.status;
                if (status == 0) {
                    AgentErrorData error;
                    error.target = "agent";
                    error.code = 2;
                    events.OnAgentError(error);
                    if (message.OnAgentUnreachable())
                        message.Notify(events);
                    return sent;
                }
                parsed = ParsedData();
                if (status >= 200 && status <= 299) {
                    try {
                        if (!reply.body.empty())
                            json::Reader::Read(parsed.document, reply.body);
                        // The member names in order, as the engine's parse gives them.
                        for (const auto& member : parsed.document)
                            parsed.names.push_back(member.name);
                        message.state = kMessageHandle;
                    } catch (const json::Exception&) {
                        message.state = kMessageAbandoned;
                    }
                } else if (status == 400 || status == 405) {
                    if (message.RetryOnBadRequest()) {
                        message.state = kMessageSend;
                    } else {
                        AgentErrorData error;
                        error.target = "agent";
                        error.code = 2300;
                        events.OnAgentError(error);
                        message.state = kMessageDone;
                    }
                } else if (status == 404) {
                    message.OnNotFound();
                } else {
                    message.state = kMessageAbandoned;
                }
                break;
            }
            case kMessageHandle: {
                int32_t code = 0;
                if (GetJsonInt(parsed.document, "error", code) && IsAgentErrorCode(code)) {
                    message.HandleError(events, parsed);
                    message.state = kMessageDone;
                } else {
                    message.HandleResponse(status, parsed);
                }
                break;
            }
            case kMessageNotify:
                if (message.NotificationType() == kNotifyMessage)
                    message.Notify(events);
                message.state = kMessageDone;
                break;
            case kMessageDone:
                if (message.IsDone())
                    message.Finish();
                return sent;
            case kMessageAbandoned:
                message.state = kMessageDone;
                break;
            default:
                return sent;
        }
    }
    return sent;
}

}  // namespace Agent::testing
