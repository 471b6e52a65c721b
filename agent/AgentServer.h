// The Agent client's handle on the one running Agent (`AgentServer`): where
// it is (its Agent.app, port and pipe names), what it reported (authorization
// value, process, user, session) and which transport to use. It runs the
// status check (agent/AsyncStatusCheck.h) on demand, which may launch the
// Agent, addresses every request, reconnects and switches transport when the
// engine asks, parses reply bodies and says goodbye when the client stops.
// Also the uid tests the engine uses to pick out the first game.
//
// The engine holds the connection through its count (it is RefCounted); the
// connection owns its status check. `Refresh`, `FillRequest` and `Stop` run
// under one recursive mutex on the calling thread (the bootstrap worker, then
// the "Policy Handler Thread"); a refresh that has to launch the Agent blocks
// that thread for up to the launch wait. `Reconnect` and `SwitchTransport` may
// come from another thread at the same time. The authorization value is a
// secret: nothing here logs it. The uid tests compare exactly and may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "agent/AgentTransport.h"
#include "agent/AsyncStatusCheck.h"
#include "agent/ParsedData.h"
#include "core/thread/Lock.h"
#include "core/thread/RefCounted.h"

namespace Agent {

// No Agent could be found, started or reached. Carries the Agent.app path of
// the lookup (the last candidate when none exists).
class AgentLaunchException : public std::exception {
  public:
    explicit AgentLaunchException(std::string path) : path_(std::move(path)) {}
    const char* what() const noexcept override { return path_.c_str(); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// What requests carry in "Authorization" while no Agent reported a value.
inline constexpr char kAuthorizationPlaceholder[] = "00000000000000000000000000000000";

class AgentServer : public Corvanth::Lock::RefCounted {
  public:
    // `channel` as a text ("beta", "ptr", "default", anything else retail);
    // `transport` an AgentTransport value.
    AgentServer(const std::string& referencePath, const std::string& locale, const std::string& channel,
                int transport, const std::string& session);
    ~AgentServer() override;

    // Makes sure an Agent answers, probing and launching it when needed;
    // nothing when already connected. Throws AgentLaunchException when none
    // can be reached.
    void Refresh();
    // Forgets the connection, then Refresh.
    void Reconnect();
    // The pipe alone becomes HTTP alone; any other choice the pipe alone.
    void SwitchTransport();
    // Refresh (which may throw), then the address, the "Authorization" and
    // "pid" headers, the pipe names and the transport. Method, path, body and
    // URL stay as they are; the request's other headers stay too.
    void FillRequest(AgentRequest& request);
    // Cancels the status check and, when an Agent was reached, sends it
    // "DELETE" "/agent". Never throws.
    void Stop();

    // Parses a reply body into `data` (cleared first): true for an empty body
    // or one JSON object, false with no names for anything else.
    static bool ParseReply(const AgentReply& reply, ParsedData& data);

    // What the last successful refresh copied (the placeholder stands in for
    // a missing authorization). Read on the thread that refreshes.
    uint16_t port() const { return port_; }
    int32_t agentPid() const { return agentPid_; }
    const std::string& userId() const { return userId_; }
    const std::string& session() const { return session_; }
    const std::string& agentAppPath() const { return agentAppPath_; }
    bool connected() const { return connected_.load(); }
    int transport() const { return transport_.load(); }
    // The version text the status check keeps from its last successful probe.
    const char* version() const { return statusCheck_->GetImpl().version; }
    AsyncStatusCheck& statusCheck() { return *statusCheck_; }

  private:
    std::string LookUpAgentApp() const;

    std::unique_ptr<AsyncStatusCheck> statusCheck_;
    std::string authorization_;
    std::string agentAppPath_;
    std::string session_;
    uint16_t port_ = 0;
    int32_t agentPid_ = -1;
    std::string userId_;
    std::atomic<bool> connected_{false};
    std::atomic<int> transport_;
    Corvanth::Lock::RMutex mutex_;
};

// The parent of the folder that holds the application bundle, with '\\' made
// '/'; computed on first use and kept; "" when the bundle's folder is unknown.
const char* AgentBaseDirectory();

// "emberwild": the first game, whose status the connection checks.
const char* EmberwildUid();
// Whether `uid` is exactly "emberwild".
bool IsEmberwildUid(std::string_view uid);
// Whether `uid` is exactly "emberwild" or "client".
bool IsEmberwildOrClientUid(std::string_view uid);

}  // namespace Agent
