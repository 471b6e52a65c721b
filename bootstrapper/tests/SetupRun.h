// Test helpers for runs of the real worker: fresh copies of the built
// Zentrove-Setup.app, a child run of a copy with its own platform root and
// settings, and readers of what a run leaves: the controller record and the
// run log under the platform root.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/Elements.h"
#include "json/Exception.h"
#include "json/Reader.h"
#include "tools/analytics-peer/AnalyticsPeer.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::test {

inline std::string BuildDir() {
    return ZN_TEST_BINARY_DIR;
}

// A bundle name no other run uses: a Setup run looks for running copies of
// its own bundle name, and tests run side by side.
inline std::string UniqueSetupBundleName() {
    static int count = 0;
    return "Zentrove-Setup-" + std::to_string(getpid()) + "-" + std::to_string(++count) + ".app";
}

// Copies the built bundle to <folder>/<name> (a unique name when none is
// given); returns the copy's path.
inline std::string CopySetupBundle(const std::string& folder, std::string name = "") {
    if (name.empty())
        name = UniqueSetupBundleName();
    std::string to = folder + "/" + name;
    std::filesystem::create_directories(folder);
    std::filesystem::copy(BuildDir() + "/apps/Zentrove-Setup.app", to,
                          std::filesystem::copy_options::recursive);
    return to;
}

inline std::string SetupExecutable(const std::string& bundle) {
    return bundle + "/Contents/MacOS/zentrove-setup";
}

// One run of a bundle copy: the environment it gets on top of the test's,
// with ZENTROVE_PLATFORM_ROOT, ZENTROVE_CONTROLLER_RECORD, a short tick, and
// both analytics endpoints at the run's own analytics peer, so that nothing a
// run reports leaves the loopback (the test's environment may name others).
struct SetupRun {
    // The umask a run starts with; the program never clears it.
    static constexpr mode_t kUmask = 027;

    std::string bundle;
    std::string root;    // the platform root of the run
    std::string record;  // the controller record
    std::vector<std::pair<std::string, std::string>> environment;
    // What the run's analytics sent, in order.
    std::shared_ptr<AnalyticsPeer> analytics = std::make_shared<AnalyticsPeer>();
    bool dropToNobody = false;  // run as 65534 (the folder must let it in)

    SetupRun(const TempDir& dir, std::string bundlePath)
        : bundle(std::move(bundlePath)), root(dir / "root"), record(dir / "record") {}

    ChildStatus Run(const std::vector<std::string>& arguments) const {
        Exec exec;
        Prepare(arguments, &exec);
        return RunInChild(
            [&] {
                umask(kUmask);
                execve(exec.args[0], exec.args.data(), exec.envp.data());
                return 127;
            },
            dropToNobody);
    }

    // Starts the run (as we are) without waiting; the caller ends and reaps
    // the child.
    pid_t Start(const std::vector<std::string>& arguments) const {
        Exec exec;
        Prepare(arguments, &exec);
        pid_t pid = fork();
        if (pid == 0) {
            umask(kUmask);
            execve(exec.args[0], exec.args.data(), exec.envp.data());
            _exit(127);
        }
        return pid;
    }

    // The run's product logs folder (the fixture product "zntv").
    std::string LogsFolder() const { return root + "/Users/Shared/Zentrove/Setup/zntv/Logs"; }

  private:
    // Everything is built before the fork: the test may run peer threads,
    // so the child does nothing but exec.
    struct Exec {
        std::vector<std::string> argv, env;
        std::vector<char*> args, envp;
    };
    void Prepare(const std::vector<std::string>& arguments, Exec* out) const {
        Exec& exec = *out;
        std::vector<std::string>& argv = exec.argv;
        std::vector<std::string>& env = exec.env;
        argv = {SetupExecutable(bundle)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::pair<std::string, std::string>> settings = {
            {"ZENTROVE_PLATFORM_ROOT", root},
            {"ZENTROVE_CONTROLLER_RECORD", record},
            {"ZENTROVE_CONTROLLER_TICK_MS", "5"},
        };
#ifdef ZN_FAKE_ELEVATE
        // An unprivileged Setup run restarts itself elevated: never through
        // the real helper. Unless the test says otherwise, the user dismisses it.
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"ZENTROVE_ELEVATION_HELPER", ZN_FAKE_ELEVATE}, {"FAKE_ELEVATE_MODE", "cancel"}}) {
            if (std::none_of(environment.begin(), environment.end(),
                             [&](const auto& e) { return e.first == name; }))
                settings.emplace_back(name, value);
        }
#endif
        for (const char* host : {"ZENTROVE_ANALYTICS_BI_HOST", "ZENTROVE_ANALYTICS_COLLECT_HOST"}) {
            if (std::none_of(environment.begin(), environment.end(),
                             [&](const auto& e) { return e.first == host; }))
                settings.emplace_back(host, analytics->HostAndPort());
        }
        settings.insert(settings.end(), environment.begin(), environment.end());
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            bool replaced = std::any_of(settings.begin(), settings.end(),
                                        [&](const auto& s) { return entry.rfind(s.first + "=", 0) == 0; });
            if (!replaced)
                env.push_back(entry);
        }
        for (const auto& [name, value] : settings)
            env.push_back(name + "=" + value);
        for (const auto& a : argv)
            exec.args.push_back(const_cast<char*>(a.c_str()));
        exec.args.push_back(nullptr);
        for (const auto& e : env)
            exec.envp.push_back(const_cast<char*>(e.c_str()));
        exec.envp.push_back(nullptr);
    }
};

// The record's lines, parsed; a line that is no JSON object fails the test.
inline std::vector<json::Object> ReadRecord(const std::string& path) {
    std::vector<json::Object> lines;
    std::string text = ReadFile(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        json::Object line;
        try {
            json::Reader::Read(line, std::string_view(text).substr(start, end - start));
        } catch (const json::Exception&) {
            ADD_FAILURE() << "record line is no JSON object: " << text.substr(start, end - start);
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The business-intelligence messages a peer decoded, in order, each as
// {"type": "<message name>", ...its fields}; what is no message is left out.
inline std::vector<json::Object> BiMessages(const AnalyticsPeer& peer) {
    std::vector<json::Object> messages;
    for (const PeerRequest& request : peer.Requests()) {
        if (request.path != "/submit/ZNTV_APP")
            continue;
        EXPECT_EQ(request.undecodable, "");
        json::Object message;
        try {
            json::Reader::Read(message, request.decoded);
        } catch (const json::Exception&) {
        }
        std::string type = request.Header("irrh-x-proto-message-type");
        message.Append("type", json::String(type.substr(type.rfind('.') + 1)));
        messages.push_back(std::move(message));
    }
    return messages;
}

inline std::string Text(const json::Object& o, const char* name) {
    const json::UnknownElement* e = o.Find(name);
    const json::String* s = e != nullptr ? e->As<json::String>() : nullptr;
    return s != nullptr ? s->Value() : "";
}

inline double Number(const json::Object& o, const char* name, double missing = -1) {
    const json::UnknownElement* e = o.Find(name);
    const json::Number* n = e != nullptr ? e->As<json::Number>() : nullptr;
    return n != nullptr ? n->Value() : missing;
}

inline bool Flag(const json::Object& o, const char* name) {
    const json::UnknownElement* e = o.Find(name);
    const json::Boolean* b = e != nullptr ? e->As<json::Boolean>() : nullptr;
    return b != nullptr && b->Value();
}

// The record's calls in order ("exit" for the exit line).
inline std::vector<std::string> RecordCalls(const std::vector<json::Object>& lines) {
    std::vector<std::string> calls;
    for (const json::Object& line : lines)
        calls.push_back(line.Find("exit") != nullptr ? "exit" : Text(line, "call"));
    return calls;
}

// The files of a folder whose names begin with `prefix`, sorted.
inline std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(prefix, 0) == 0)
                names.push_back(folder + "/" + name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The messages of a run log: the text after the "{thread} " of each line.
inline std::vector<std::string> LogMessages(const std::string& path) {
    std::vector<std::string> messages;
    std::string text = ReadFile(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        size_t brace = line.find("} ");
        messages.push_back(brace == std::string::npos ? line : line.substr(brace + 2));
        start = end + 1;
    }
    return messages;
}

// The first message that begins with `prefix`, or "(none)".
inline std::string FirstStartingWith(const std::vector<std::string>& messages, const std::string& prefix) {
    for (const std::string& m : messages) {
        if (m.rfind(prefix, 0) == 0)
            return m;
    }
    return "(none)";
}

}  // namespace zn::test
