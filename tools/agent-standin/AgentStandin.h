// A stand-in for the local Agent service, for tests and the demo
// (tools/agent-standin/main.cpp runs it on its own, or as the Agent program
// inside an Agent.app).
//
// It answers the Agent client's protocol with real state over both transports
// at once: HTTP/1.1 on 127.0.0.1 (a raw socket server, one request per
// connection, so that it can cut answers short and keep the header order) and
// the named pipe under both of its names, "<Agent.app>.<port>.pipe" and
// "<Agent.app>.pipe" (its own accept loop, one thread per connection, reading
// frames by itself). On start it writes the port in decimal to the port file
// beside the Agent.app ("Agent.dat" for "Agent.app"), atomically.
//
// What it serves:
//   GET /agent without "Authorization"   the probe: version, pid, user_id,
//                                        authorization, session, written as
//                                        "name": "value" pairs
//   every other request                  401 unless it carries the current
//                                        authorization (any value when the
//                                        probe reports none)
//   DELETE /agent                        the farewell, recorded
//   GET /agent                           the Agent's own update (state 1004 at the end)
//   POST /agent                          {"opt_in_feedback": ...}
//   GET /game, GET|DELETE /game/<uid>    the games list, a game's status
//                                        (404 while not installed), its uninstall
//   POST /install, /update, /version, /register, /backfill, /gamesession,
//        /createshortcut; DELETE /install/<uid>
//   GET|POST|DELETE <job uri>            a job's progress, answers, stop
// Jobs advance one step per poll, or with time in the timed mode (the demo's);
// a background download answers its last state until it is stopped, and one
// paused by its error survives the stop, to be resumed.
// Faults are scripted per method and path pattern for the next N matching
// requests. Every request is logged (and appended to the record file when one
// is named); every body is also read with nlohmann's parser, and routes that
// need JSON answer 400 when it does not parse.
//
// Installed flags, versions, install folders and registrations are kept in the
// state file when one is named, rewritten atomically after every change and
// read at start, so that a later copy carries on.
//
// The stand-in owns its threads. Held requests wait until Release() or Stop();
// Stop() releases them all and joins every thread. Any thread may call any
// member.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zn::test {

struct StandinRequest {
    std::string transport;  // "http" or "pipe"
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    bool bodyIsJson = false;  // nlohmann's own parser accepted the body
    int64_t timeMs = 0;       // since the stand-in started
    int status = 0;           // what it answered (0 when it did not)

    // The first header of that name, compared without case; "" when none.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// A scripted misbehaviour for the next `count` requests that match.
struct StandinFault {
    enum class Kind {
        kStatus,          // answer `status` with `body`, or a small JSON body when it is empty
        kErrorMember,     // answer 200 with "error": `error`, "error_message", "error_details"
        kEmptyBody,       // answer 200 with no body
        kNotJson,         // answer 200 with a body that is not JSON
        kDelay,           // wait `delayMs`, then answer normally
        kHang,            // hold the request until Release() or Stop(), then close
        kClose,           // close without an answer
        kClosePartial,    // HTTP: announce the whole body, send half of it, close
        kPipeStatusOnly,  // pipe: a reply of the 4-byte status word alone
        kPipeZeroLength,  // pipe: a zero-length reply frame
        kPipeShort,       // pipe: a reply of 2 bytes
        kPipeTrailingNul  // pipe: the normal reply with a NUL byte appended
    };
    Kind kind = Kind::kStatus;
    std::string method;       // "" matches any
    std::string pathPattern;  // fnmatch(3) pattern; "" matches any
    std::string transport;    // "http", "pipe" or "" for both
    bool includeProbe = false;
    int count = 1;
    int status = 500;
    int error = 0;
    int delayMs = 0;
    std::string body;  // kStatus: the body as it stands
};

struct StandinOptions {
    std::string appPath;     // the Agent.app (need not exist); pipes and port file go beside it
    int port = 0;            // 0: an ephemeral port
    std::string stateFile;   // "" keeps the state in memory only, fresh
    std::string recordFile;  // "" records nothing to disk; else one JSON line a request
    nlohmann::ordered_json scenario = nlohmann::ordered_json::object();  // see scenario.json beside this file
    std::string session;  // the session it reports ("" = its own)
};

class AgentStandin {
  public:
    // Starts both transports at once; throws std::runtime_error when it cannot listen.
    explicit AgentStandin(StandinOptions options);
    ~AgentStandin();  // Stop()
    AgentStandin(const AgentStandin&) = delete;
    AgentStandin& operator=(const AgentStandin&) = delete;

    int port() const;
    std::string PipeNameWithPort() const;
    std::string PipeName() const;

    // The current authorization value; Rotate makes a new one (the old gets 401).
    std::string Authorization() const;
    std::string RotateAuthorization();
    // With false the probe reports an empty authorization and any value is accepted.
    void SetReportAuthorization(bool report);

    void AddFault(const StandinFault& fault);
    // Adds or replaces a game: `game` holds "installed" (bool), "members"
    // (object) and optionally "operations" and "install" (see scenario.json).
    void SetGame(const std::string& uid, const nlohmann::ordered_json& game);
    // The state as the state file holds it.
    nlohmann::ordered_json Snapshot() const;

    std::vector<StandinRequest> Log() const;
    bool FarewellSeen() const;
    // Blocks until the farewell came, Stop() ran, or `ms` passed (0: no limit).
    bool WaitForFarewell(int64_t ms) const;

    // Lets every held request go on (each is closed without an answer).
    void Release();
    // Releases held requests, stops both transports and joins every thread. Idempotent.
    void Stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zn::test
