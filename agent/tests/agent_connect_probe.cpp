// agent-connect-probe: connects to the local Agent as the client does, so that
// a test can do it as another user or through the elevation helper.
// Usage: agent-connect-probe <reference path> <locale> <session> <channel> <out file>
// Writes one JSON object to the file: what the connection holds after Refresh,
// the status of a "GET /game" it addressed, and every warning logged meanwhile.
// (A file, not standard output: a launched Agent inherits that and keeps it.)
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "agent/AgentServer.h"
#include "agent/AgentTransport.h"
#include "core/base/Time.h"
#include "core/log/Log.h"

namespace {

class Warnings : public zntv::log::Sink {
  public:
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    void Write(const zntv::log::Entry& entry) override {
        if (entry.level >= zntv::log::kLevelWarning)
            lines.push_back(entry.message);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6)
        return 2;
    Warnings warnings;
    zntv::log::AddSink(&warnings);
    nlohmann::ordered_json out;
    out["euid"] = geteuid();
    out["self_pid"] = getpid();
    {
        auto* server = new Agent::AgentServer(argv[1], argv[2], argv[4], kAgentTransportHttp, argv[3]);
        server->AddRef();
        const uint32_t start = Corvanth::Time::MillisecondsSinceBoot();
        try {
            server->Refresh();
            out["ok"] = true;
        } catch (const Agent::AgentLaunchException& e) {
            out["ok"] = false;
            out["exception"] = e.path();
        }
        out["elapsed_ms"] = static_cast<uint32_t>(Corvanth::Time::MillisecondsSinceBoot() - start);
        out["last_error"] = server->statusCheck().GetLastError();
        out["port"] = server->port();
        out["pid"] = server->agentPid();
        out["user_id"] = server->userId();
        out["session"] = server->session();
        out["app"] = server->agentAppPath();
        if (server->connected()) {
            AgentRequest request;
            server->FillRequest(request);
            request.method = "GET";
            request.path = "/game";
            AgentReply reply;
            SendAgentRequest(request, reply);
            out["game_status"] = reply.status;
        }
        server->Release();
    }
    zntv::log::RemoveSink(&warnings);
    out["warnings"] = warnings.lines;
    FILE* file = std::fopen(argv[5], "w");
    if (file == nullptr)
        return 3;
    std::fprintf(file, "%s\n", out.dump().c_str());
    return std::fclose(file) == 0 ? 0 : 3;
}
