// Test helpers around the Fixture.app bundle (argv-echo) and the test
// elevation helper: fresh copies of the bundle, reading what argv-echo recorded,
// and starting background children that the test itself reaps.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ProcessTable.h"
#include "platform/PropertyList.h"
#include "platform/Spawn.h"

namespace zn::test {

inline std::string BuildDir() {
    return ZN_TEST_BINARY_DIR;
}

// Copies the built Fixture.app to <folder>/<name>; returns the copy's path.
inline std::string CopyFixture(const std::string& folder, const std::string& name = "Fixture.app") {
    std::string to = folder + "/" + name;
    std::filesystem::copy(BuildDir() + "/apps/Fixture.app", to, std::filesystem::copy_options::recursive);
    return to;
}

inline std::string FixtureExecutable(const std::string& bundle) {
    return bundle + "/Contents/MacOS/argv-echo";
}

inline std::string FakeElevate() {
    return BuildDir() + "/tools/fake-elevate/fake-elevate";
}

// What argv-echo recorded; false until its record exists.
struct EchoRecord {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> argumentList;
    std::string workingDirectory;
    int64_t effectiveUser = -1;
    int64_t processId = -1;
    bool sessionLeader = false;
    std::string bundlePath;
    std::string marker;
};

inline bool ReadEcho(const std::string& path, EchoRecord* r) {
    zn::platform::PlistValue v;
    if (!zn::platform::ReadPlistFile(path, &v) || !v.IsDict())
        return false;
    r->program = v.FindString("Program");
    r->arguments.clear();
    r->argumentList.clear();
    if (const auto* a = v.Find("Arguments"))
        for (const auto& s : a->array())
            r->arguments.push_back(s.string());
    if (const auto* a = v.Find("ArgumentList"))
        for (const auto& s : a->array())
            r->argumentList.push_back(s.string());
    r->workingDirectory = v.FindString("WorkingDirectory");
    r->effectiveUser = v.Find("EffectiveUser") ? v.Find("EffectiveUser")->integer() : -1;
    r->processId = v.Find("ProcessId") ? v.Find("ProcessId")->integer() : -1;
    r->sessionLeader = v.Find("SessionLeader") && v.Find("SessionLeader")->boolean();
    r->bundlePath = v.FindString("BundlePath");
    r->marker = v.FindString("Marker");
    return true;
}

// Waits (up to ~10 s, in 2 ms steps) for argv-echo's record to appear.
inline bool WaitForEcho(const std::string& path, EchoRecord* r) {
    for (int i = 0; i < 5000; ++i) {
        if (ReadEcho(path, r))
            return true;
        usleep(2000);
    }
    return false;
}

// Process ids of running programs whose bundle is `bundle`.
inline std::vector<pid_t> RunningIn(const std::string& bundle) {
    std::vector<pid_t> pids;
    for (const auto& p : zn::platform::ListRunningProcesses()) {
        if (p.bundleLocation == bundle)
            pids.push_back(p.pid);
    }
    return pids;
}

// A background child the test owns: killed and reaped when it goes away.
class BackgroundChild {
  public:
    explicit BackgroundChild(const std::vector<std::string>& argv) {
        zn::platform::SpawnRequest req;
        req.path = argv[0];
        req.argv = argv;
        ok_ = zn::platform::Spawn(req, &child_) == 0;
    }
    ~BackgroundChild() { Stop(); }
    bool ok() const { return ok_; }
    pid_t pid() const { return child_.pid; }
    void Stop() {
        if (child_.pidfd < 0)
            return;
        kill(child_.pid, SIGKILL);
        zn::platform::WaitForExit(child_.pidfd, -1);
        zn::platform::ReapExited(child_.pidfd, nullptr);
        close(child_.pidfd);
        child_.pidfd = -1;
    }

  private:
    zn::platform::SpawnedChild child_;
    bool ok_ = false;
};

}  // namespace zn::test
