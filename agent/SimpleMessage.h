// A one-shot request to the Agent: a path, a method and a body given by the
// caller, and a callback that learns how it went: 0 after a successful reply,
// the Agent's "error" number after an error reply, 2400 after a 404, an
// unexpected status or a refused request. When the Agent can be neither
// reached nor launched the run ends without Finish, so the callback is not
// called.
//
// Made, run once outside any policy and released; a second run does nothing.
// Counted and held through Agent::Scoped; runs on the "Policy Handler Thread",
// which also runs the callback.
#pragma once

#include <boost/function.hpp>
#include <string>

#include "agent/BaseMessage.h"

namespace Agent {

class SimpleMessage : public BaseMessage {
  public:
    // The result until a reply says otherwise.
    static constexpr int kNoResult = 2400;

    SimpleMessage(const std::string& requestPath, const std::string& requestMethod,
                  const std::string& requestBody, const boost::function<void(int)>& done)
        : path(requestPath), method(requestMethod), body(requestBody), callback(done) {}

    std::string path;
    std::string method;
    std::string body;
    int result = kNoResult;
    boost::function<void(int)> callback;  // may be empty

    const char* GetPath() override { return path.c_str(); }
    // The body is sent only when it is not empty.
    void BuildRequest(AgentRequest& request) override;
    void HandleResponse(int /*status*/, const ParsedData& /*reply*/) override {
        result = 0;
        state = kMessageDone;
    }
    // The "error" number becomes the result; the listeners hear of it too.
    void HandleError(AgentEvents& events, const ParsedData& reply) override;
    int NotificationType() override { return kNotifyMessage; }
    void Reset() override { state = kMessageDone; }
    void Notify(AgentEvents& /*events*/) override {}
    void OnNotFound() override { state = kMessageDone; }
    bool OnAgentUnreachable() override {
        state = kMessageDone;
        return false;
    }
    void Finish() override;
};

}  // namespace Agent
