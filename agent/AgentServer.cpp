/*
 * Keeps one cached connection to the Agent and stamps its details onto outgoing requests.
 * FillRequest goes through Refresh, which runs the status check only while connected_ is false and
 * copies what it found into the members. Reconnect clears that flag to force a new check, and Stop
 * sends a last request through the same path. The mutex must be recursive, since Stop calls
 * FillRequest and FillRequest calls Refresh with it already held.
 */
#include "agent/AgentServer.h"

#include <cstdio>
#include <mutex>

#include "core/log/Log.h"
#include "core/system/Process.h"
#include "json/Exception.h"
#include "json/Reader.h"

namespace Agent {
namespace {

constexpr int kPathBuffer = 2048;
constexpr int kPipePathLimit = 1023;  // characters of the Agent.app path in the name with the port
constexpr char kAgentHost[] = "127.0.0.1";
constexpr char kEmberwildUid[] = "emberwild";
constexpr std::string_view kClientUid = "client";

}  // namespace

// Create takes the session before the channel, the reverse of this constructor; all are strings,
// so a swap would still compile. session_ itself stays empty until a Refresh succeeds.
AgentServer::AgentServer(const std::string& referencePath, const std::string& locale,
                         const std::string& channel, int transport, const std::string& session)
    : statusCheck_(AsyncStatusCheck::Create(kEmberwildUid, referencePath, locale, session, channel)),
      transport_(transport) {}

AgentServer::~AgentServer() = default;

std::string AgentServer::LookUpAgentApp() const {
    char path[kPathBuffer];
    statusCheck_->FindAgentApp(path, sizeof path);
    return path;
}

void AgentServer::Refresh() {
    Corvanth::Lock::ScopedLock hold(mutex_);
    if (connected_.load())
        return;
    if (!statusCheck_->Check(false)) {
        // Port 0 is how Stop knows there is no Agent to address. connected_ stays false, so the
        // next Refresh checks again.
        port_ = 0;
        authorization_ = kAuthorizationPlaceholder;
        throw AgentLaunchException(LookUpAgentApp());
    }
    const AsyncStatusCheck::Impl& found = statusCheck_->GetImpl();
    port_ = static_cast<uint16_t>(found.port);
    authorization_ = found.authorization;
    agentPid_ = found.agentPid;
    userId_ = found.userId;
    session_ = found.session;
    agentAppPath_ = LookUpAgentApp();
    connected_.store(true);
    if (authorization_.empty())
        authorization_ = kAuthorizationPlaceholder;
}

void AgentServer::Reconnect() {
    connected_.store(false);
    Refresh();
}

// Takes no mutex: a request already filled keeps the transport copied into it, and the next
// FillRequest picks up the new one.
void AgentServer::SwitchTransport() {
    if (transport_.load() == kAgentTransportPipe) {
        transport_.store(kAgentTransportHttp);
        ZNTV_LOG(zntv::log::MainSource, zntv::log::kLevelWarning) << "Transport changed to CURL";
    } else {
        transport_.store(kAgentTransportPipe);
        ZNTV_LOG(zntv::log::MainSource, zntv::log::kLevelWarning) << "Transport changed to NAMEDPIPE";
    }
}

void AgentServer::FillRequest(AgentRequest& request) {
    Corvanth::Lock::ScopedLock hold(mutex_);
    Refresh();
    request.host = kAgentHost;
    request.port = port_;
    request.headers["Authorization"] = authorization_;
    char pid[16];
    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(Corvanth::Process::GetCurrentProcessId()));
    request.headers["pid"] = pid;
    char withPort[kPipePathLimit + 1];
    // Cuts the path to 1023 characters for this name only; pipeName below uses the full path. With
    // "/x/Agent.app" and port 1120 the names are "/x/Agent.app.1120.pipe" and "/x/Agent.app.pipe".
    std::snprintf(withPort, sizeof withPort, "%s", agentAppPath_.c_str());
    request.pipeNameWithPort = std::string(withPort) + "." + std::to_string(port_) + ".pipe";
    request.pipeName = agentAppPath_ + ".pipe";
    request.transport = transport_.load();
}

void AgentServer::Stop() {
    // Comes before the lock, so it need not wait for a Refresh that holds the mutex during its
    // check.
    statusCheck_->Cancel();
    Corvanth::Lock::ScopedLock hold(mutex_);
    if (port_ == 0)
        return;
    AgentRequest request;
    try {
        FillRequest(request);
    } catch (const AgentLaunchException&) {
        return;  // no Agent to say goodbye to
    }
    request.method = "DELETE";
    request.path = "/agent";
    AgentReply reply;
    SendAgentRequest(request, reply);  // a farewell that does not arrive changes nothing
}

bool AgentServer::ParseReply(const AgentReply& reply, ParsedData& data) {
    data.document = json::Object();
    data.names.clear();
    if (reply.body.length() == 0)
        return true;
    try {
        json::Reader::Read(data.document, reply.body.View());
    } catch (const json::Exception&) {
        // Drops whatever was read before the error, so a failed parse leaves no partial document.
        data.document = json::Object();
        return false;
    }
    for (const auto& member : data.document)
        data.names.push_back(member.name);
    return true;
}

const char* AgentBaseDirectory() {
    static const std::string directory = [] {
        char folder[kPathBuffer];
        if (!Corvanth::Process::GetBundleDirectory(folder, sizeof folder))
            return std::string();
        std::string path = folder;
        for (char& c : path) {
            if (c == '\\')
                c = '/';
        }
        // Without this, "/Games/Emberwild/" would yield "/Games/Emberwild" instead of the parent
        // "/Games". A folder directly under the root, such as "/Games", gives "".
        if (!path.empty() && path.back() == '/')
            path.pop_back();
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    }();
    return directory.c_str();
}

const char* EmberwildUid() {
    return kEmberwildUid;
}

bool IsEmberwildUid(std::string_view uid) {
    return uid == kEmberwildUid;
}

bool IsEmberwildOrClientUid(std::string_view uid) {
    return uid == kEmberwildUid || uid == kClientUid;
}

}  // namespace Agent
