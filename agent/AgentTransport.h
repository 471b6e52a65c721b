// The two ways a request reaches the local Agent: HTTP to the loopback address
// through libcurl's easy interface, or the same request as one framed message
// over the Agent's named pipe (a Unix-domain stream socket named after its
// Agent.app), and the order in which they are tried.
//
// The engine owns one AgentRequest, resets it before every build, and lets the
// message fill method, path and body and the connection fill address, headers,
// pipe names and transport. The request's texts (`method`, `path`, `host`,
// `body`) are not owned and must outlive the call. The reply is the caller's;
// its body is an exactly sized heap array that the reply frees.
//
// Every failure is a result code: nothing is logged here (a request carries the
// "Authorization" value) and nothing is thrown. Each attempt is bounded by the
// Agent client's settings (agent/ClientSettings.h): a connect timeout and an
// idle timeout; the whole request has no limit, so a peer that keeps sending
// keeps the caller. The calls run synchronously on the calling thread; each has
// its own handle or socket, so several threads may send at once, each with its
// own request and reply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/net/NamedPipe.h"

// `AgentRequest::transport` values.
enum AgentTransport : int {
    kAgentTransportHttp = 0,
    kAgentTransportPipe = 1,
    kAgentTransportHttpThenPipe = 2,  // the default
    kAgentTransportPipeThenHttp = 3,
};

struct AgentRequest {
    const char* method = "";  // "GET", "POST", "DELETE" ...
    const char* path = "";    // begins with "/", or a complete URL when `host` is null
    const char* host = nullptr;
    uint16_t port = 0;
    std::map<std::string, std::string> headers;  // sent in the map's (byte-wise) order
    const char* body = nullptr;                  // not owned, not NUL-terminated
    uint32_t bodyLength = 0;                     // 0: no body
    std::string pipeNameWithPort;                // "<Agent.app>.<port>.pipe"
    std::string pipeName;                        // "<Agent.app>.pipe"
    int transport = kAgentTransportHttpThenPipe;
    std::string url;  // the HTTP transport's URL, built once per reset
    bool usePipeNameWithoutPort = false;

    // Every field back to the values above.
    void Reset() { *this = AgentRequest(); }
};

// A counted byte array: exactly `length` bytes at `data`, null when empty.
class AgentReplyBody {
  public:
    uint32_t length() const { return length_; }
    const char* data() const { return data_.get(); }
    std::string_view View() const { return {data_.get(), length_}; }

    // A new array of that length holding the common prefix; 0 frees it.
    void Resize(uint32_t length);
    void Assign(const char* bytes, uint32_t length);

  private:
    uint32_t length_ = 0;
    std::unique_ptr<char[]> data_;
};

struct AgentReply {
    int32_t status = 0;  // the HTTP status, or the pipe reply's status word
    AgentReplyBody body;
};

// 1 when a transport delivered the request and a reply came back, 2 when every
// transport tried failed, 0 for an unknown `transport` (nothing is sent).
int SendAgentRequest(AgentRequest& request, AgentReply& reply);

// libcurl's result: 0 success (any HTTP status), 2 when no handle could be
// made, else the last of up to 3 attempts' codes (CURLE_OPERATION_TIMEDOUT for
// an idle attempt). `status` is the response code, 0 when none came.
int SendAgentRequestHttp(AgentRequest& request, AgentReply& reply);

// 0 success; otherwise the failure of the second of two attempts (the pipe name
// with the port, then the other one). An attempt succeeds only when a whole
// reply of at least the 4-byte status word came back.
int SendAgentRequestPipe(AgentRequest& request, AgentReply& reply);

// `path` itself when `host` is null; else "http://<host>:<port><path>", built
// into `url` on first use and returned from there afterwards.
const char* GetAgentRequestUrl(AgentRequest& request);

// The pipe path to try; with `toggle` the name choice is inverted first, and
// stays inverted in the request.
const char* GetAgentRequestPipeName(AgentRequest& request, bool toggle);

namespace Transport {

// The pipe side of one attempt: hands out its one message once, then collects
// the reply into `reply`. Filled only by a complete reply of at least 4 bytes.
// It collects in a buffer of the thread that made it, so a thread has one
// dispatcher at a time and runs it itself.
class ClientDispatcher : public Corvanth::NamedPipe::Dispatcher {
  public:
    ClientDispatcher(AgentReply* reply, const char* pipeName, uint32_t idleTimeoutMs);
    ~ClientDispatcher() override;

    void QueueMessage(std::string message);
    // Whether a whole reply of at least the status word arrived.
    bool ReplyArrived() const { return replied_; }

    void OnData(const char* bytes, uint32_t length, bool isLast) override;
    void NextMessage(std::string& message) override;
    bool KeepRunning() override;
    const char* PipeName() override;
    void ReportError(const char* format, const char* pipeName, int error) override;
    uint32_t IdleTimeoutMs() override;

  private:
    bool keepRunning_ = true;
    bool sent_ = false;
    bool replied_ = false;
    std::string& accumulated_;  // the calling thread's reply buffer
    std::string message_;
    AgentReply* reply_;
    const char* pipeName_;
    uint32_t idleTimeoutMs_;
};

}  // namespace Transport
