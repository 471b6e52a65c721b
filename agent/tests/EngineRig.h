// The engine against the in-process stand-in Agent: a tree whose Agent.app
// folder the stand-in serves, the engine over a connection to it, and a
// listener that writes every call down with the core name of the thread that
// made it. Waits end on what the listener or the stand-in saw, bounded only
// as a guard against a hung test.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentListener.h"
#include "agent/AgentManagerImpl.h"
#include "agent/AgentServer.h"
#include "agent/ClientSettings.h"
#include "agent/tests/AgentTree.h"
#include "core/thread/Thread.h"
#include "tools/agent-standin/AgentStandin.h"

namespace Agent::test {

// How long a wait for the engine may take before the test counts as hung.
inline constexpr std::chrono::seconds kGuard{30};

class RecordingListener : public AgentListener {
  public:
    struct Call {
        std::string line;
        std::string thread;  // the core thread record's name
    };

    void OnAllGamesReported() override { Add("OnAllGamesReported"); }
    void OnResultCode(const std::string& uid, int code) override {
        Add("OnResultCode " + uid + " " + std::to_string(code));
    }
    void OnAgentError(const AgentErrorData& error) override {
        std::string line = "OnAgentError " + error.target + " " + std::to_string(error.code);
        for (const auto& [name, value] : error.details)
            line += " " + name + "=" + value;
        Add(line);
    }
    void OnErrorCleared(const std::string& uid, int code) override {
        Add("OnErrorCleared " + uid + " " + std::to_string(code));
    }
    void OnInstallProgress(const std::string& uid, const Scoped<InstallProgressInfo>&) override {
        Add("OnInstallProgress " + uid);
    }
    void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override {
        Add("OnOperationStatus " + uid + " " + std::to_string(type) + " " + std::to_string(status));
    }
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string line = "OnGameList";
        for (const std::string& uid : uids)
            line += " " + uid;
        Add(line);
    }
    void OnGameData(const std::string& uid, const Scoped<GameData>&) override { Add("OnGameData " + uid); }
    void OnGameUninstalled(const std::string& uid) override { Add("OnGameUninstalled " + uid); }
    void OnGameVersion(const std::string& uid, const std::string& version) override {
        Add("OnGameVersion " + uid + " " + version);
    }
    void OnInstallRunning(const std::string& uid, bool flag) override {
        Add("OnInstallRunning " + uid + " " + std::to_string(flag));
    }
    void OnGameEvent(const std::string& uid, bool flag) override {
        Add("OnGameEvent " + uid + " " + std::to_string(flag));
    }
    void OnInstallComplete(const std::string& uid, bool flag) override {
        Add("OnInstallComplete " + uid + " " + std::to_string(flag));
    }
    void OnUpdateStateEntered(const std::string& uid) override { Add("OnUpdateStateEntered " + uid); }
    void OnUpdateStateLeft(const std::string& uid) override { Add("OnUpdateStateLeft " + uid); }
    void OnBackgroundDownloadStarted(const std::string& uid) override {
        Add("OnBackgroundDownloadStarted " + uid);
    }
    void OnBackgroundDownloadFinished(const std::string& uid) override {
        Add("OnBackgroundDownloadFinished " + uid);
    }
    void OnPlayableChanged(const std::string& uid) override { Add("OnPlayableChanged " + uid); }
    void OnClientEvent(const std::string& uid, const std::string& text) override {
        Add("OnClientEvent " + uid + " " + text);
    }
    void OnBackgroundDownloadProgress(const std::string& uid, const Scoped<InstallProgressInfo>&) override {
        Add("OnBackgroundDownloadProgress " + uid);
    }

    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const Call& call : Calls())
            lines.push_back(call.line);
        return lines;
    }
    size_t Count(const std::string& line) const {
        size_t n = 0;
        for (const Call& call : Calls())
            n += call.line == line;
        return n;
    }
    // Index of the first call with that line, or -1.
    int IndexOf(const std::string& line) const {
        const std::vector<Call> calls = Calls();
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].line == line)
                return static_cast<int>(i);
        return -1;
    }
    // Until a call with that line came (true), or the guard ran out.
    bool WaitFor(const std::string& line) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, kGuard, [&] {
            for (const Call& call : calls_)
                if (call.line == line)
                    return true;
            return false;
        });
    }

  private:
    void Add(const std::string& line) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            calls_.push_back({line, Corvanth::Thread::GetName()});
        }
        changed_.notify_all();
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

// Replaces the client's settings for the scope: quick probes, short request
// timeouts and a short resend back-off.
class EngineSettings {
  public:
    explicit EngineSettings(uint32_t idleTimeoutMs = 5000, uint32_t backoffMs = 20, uint32_t limit = 5,
                            uint32_t probeMs = 2000) {
        ClientSettings s;
        s.connectTimeoutMs = 5000;
        s.idleTimeoutMs = idleTimeoutMs;
        s.probeTimeoutMs = probeMs;
        s.launchWaitMs = probeMs;
        s.resendBackoffMs = backoffMs;
        s.resendLimit = limit;
        SetClientSettings(s);
    }
    ~EngineSettings() { SetClientSettings(std::nullopt); }
};

// The stand-in serving the tree's Agent.app, and an engine over a connection
// to it. The engine goes first, so its farewell reaches the stand-in.
struct EngineRig {
    explicit EngineRig(bool withStandin = true,
                       nlohmann::ordered_json scenario = nlohmann::ordered_json::object())
        : tree(false, false), root("ZENTROVE_PLATFORM_ROOT", tree.dir.path()) {
        if (!withStandin)
            return;
        std::filesystem::create_directories(tree.agentApp);
        zn::test::StandinOptions options;
        options.appPath = tree.agentApp;
        options.scenario = std::move(scenario);
        agent = std::make_unique<zn::test::AgentStandin>(options);
    }
    ~EngineRig() { engine.reset(); }

    AgentManagerImpl& Make(int transport = kAgentTransportHttpThenPipe) {
        engine = std::make_unique<AgentManagerImpl>(
            Scoped<AgentServer>(new AgentServer(tree.reference, "enUS", "default", transport, "S1")));
        engine->AddListener(&listener);
        return *engine;
    }

    // SendRequest, and the result its callback got.
    int Send(const std::string& path, const std::string& body = "") {
        auto result = std::make_shared<std::promise<int>>();
        std::future<int> done = result->get_future();
        engine->SendRequest(path, body, [result](int code) { result->set_value(code); });
        if (done.wait_for(kGuard) != std::future_status::ready)
            return -1;
        return done.get();
    }

    // The stand-in's requests, the probes left out unless asked for.
    std::vector<zn::test::StandinRequest> Requests(bool withProbes = false) const {
        std::vector<zn::test::StandinRequest> out;
        for (const zn::test::StandinRequest& r : agent->Log())
            if (withProbes || !IsProbe(r))
                out.push_back(r);
        return out;
    }
    static bool IsProbe(const zn::test::StandinRequest& r) {
        return r.method == "GET" && r.path == "/agent" && !r.HasHeader("Authorization");
    }
    // Until the stand-in saw `count` requests for `path` (true), or the guard ran out.
    bool WaitForRequest(const std::string& path, size_t count = 1) const {
        const auto until = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < until) {
            size_t seen = 0;
            for (const zn::test::StandinRequest& r : agent->Log())
                seen += r.path == path;
            if (seen >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    size_t CountRequests(const std::string& method, const std::string& path) const {
        size_t n = 0;
        for (const zn::test::StandinRequest& r : Requests())
            n += r.method == method && r.path == path;
        return n;
    }

    AgentTree tree;
    zn::test::ScopedEnv root;  // nothing outside the tree is looked at
    std::unique_ptr<zn::test::AgentStandin> agent;
    RecordingListener listener;
    std::unique_ptr<AgentManagerImpl> engine;
};

}  // namespace Agent::test
