// The folders the Agent client looks in, under a short temporary root: the
// product family folder <root>/Apps/Zentrove with the stand-in Agent copied in
// as Agent/Agent.app, the reference path Setup.app beside it, and the users'
// shared folder (ZENTROVE_PLATFORM_ROOT is the root). Also what a launched
// stand-in records, settings a test shortens, and a sink that keeps the log.
#pragma once

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/ClientSettings.h"
#include "core/log/Log.h"
#include "tools/testsupport/TestSupport.h"

namespace Agent::test {

using Json = nlohmann::ordered_json;

inline std::string BuildDir() {
    return ZN_TEST_BINARY_DIR;
}

// Every entry of the tree, the tree itself included.
inline void ForEachBelow(const std::string& top, const std::function<void(const std::string&, bool)>& fn) {
    fn(top, true);
    for (const auto& e : std::filesystem::recursive_directory_iterator(top))
        fn(e.path().string(), e.is_directory() && !e.is_symlink());
}

struct AgentTree {
    // With `forNobody` the tree belongs to 65534, so that a dropped child (and
    // the Agent it launches) may write into it.
    explicit AgentTree(bool forNobody = false, bool withAgent = true) : dir(forNobody), nobody(forNobody) {
        std::filesystem::create_directories(family + "/Setup.app");
        std::filesystem::create_directories(agentFolder);
        if (withAgent)
            InstallAgent(agentApp);
        Settle();
    }
    ~AgentTree() { EndLaunched(); }

    // Copies the stand-in's Agent.app to `app` with the given scenario keys.
    void InstallAgent(const std::string& app, const Json& extra = Json::object()) {
        std::filesystem::create_directories(std::filesystem::path(app).parent_path());
        std::filesystem::copy(BuildDir() + "/apps/Agent.app", app, std::filesystem::copy_options::recursive);
        Json scenario = {{"lifetime_ms", 120000}, {"fresh_state", true}};
        for (const auto& [k, v] : extra.items())
            scenario[k] = v;
        zn::test::WriteFile(app + "/Contents/Resources/scenario.json", scenario.dump());
        Settle();
    }

    // Modes no check objects to (whatever the umask did), owned as asked.
    void Settle() {
        ForEachBelow(dir.path(), [&](const std::string& p, bool folder) {
            struct stat st;
            if (lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
                return;
            chmod(p.c_str(), folder || (st.st_mode & S_IXUSR) ? 0755 : 0644);
            if (nobody)
                lchown(p.c_str(), zn::test::kNobodyUid, zn::test::kNobodyGid);
        });
    }

    std::string Record(const std::string& app, const char* name) const {
        return std::filesystem::path(app).parent_path().string() + "/Agent.standin/" + name;
    }
    static std::vector<Json> JsonLines(const std::string& path) {
        std::vector<Json> lines;
        std::istringstream in(zn::test::ReadFile(path));
        std::string line;
        while (std::getline(in, line))
            lines.push_back(Json::parse(line, nullptr, false));
        return lines;
    }
    // One line for each start of a launched copy: pid, uid, argv.
    std::vector<Json> Starts(const std::string& app) const { return JsonLines(Record(app, "argv.jsonl")); }
    std::vector<Json> Starts() const { return Starts(agentApp); }
    std::vector<Json> Requests() const { return JsonLines(Record(agentApp, "requests.jsonl")); }
    static std::string Header(const Json& request, const std::string& name) {
        for (const auto& h : request["headers"])
            if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0)
                return h[1];
        return "";
    }
    static bool HasHeader(const Json& request, const std::string& name) {
        for (const auto& h : request["headers"])
            if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0)
                return true;
        return false;
    }

    // Ends every copy a test launched, by the pid it recorded.
    void EndLaunched() {
        for (const std::string& app : launchedApps)
            for (const Json& start : Starts(app))
                if (start.is_object())
                    kill(start["pid"].get<pid_t>(), SIGTERM);
    }

    zn::test::TempDir dir;
    bool nobody;
    std::string family = dir / "Apps/Zentrove";
    std::string reference = family + "/Setup.app";
    std::string agentFolder = family + "/Agent";
    std::string agentApp = agentFolder + "/Agent.app";
    std::string shared = dir / "Users/Shared";
    std::vector<std::string> launchedApps{agentApp, dir / "Users/Shared/Zentrove/Agent/Agent.app"};
};

// Replaces the client's settings for the scope.
class ScopedSettings {
  public:
    ScopedSettings(uint32_t probeTimeoutMs, uint32_t launchWaitMs) {
        ClientSettings s;
        s.connectTimeoutMs = 5000;
        s.idleTimeoutMs = 5000;
        s.probeTimeoutMs = probeTimeoutMs;
        s.launchWaitMs = launchWaitMs;
        SetClientSettings(s);
    }
    ~ScopedSettings() { SetClientSettings(std::nullopt); }
};

// Keeps every log line's message (all sources, all levels).
class KeptLog : public zntv::log::Sink {
  public:
    KeptLog() { zntv::log::AddSink(this); }
    ~KeptLog() override { zntv::log::RemoveSink(this); }
    void Write(const zntv::log::Entry& entry) override {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(std::to_string(entry.level) + " " + entry.source + ": " + entry.message);
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }
    std::string Text() const {
        std::string all;
        for (const std::string& l : Lines())
            all += l + "\n";
        return all;
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace Agent::test
