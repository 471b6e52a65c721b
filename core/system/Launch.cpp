#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/base/Time.h"
#include "core/file/Paths.h"
#include "core/system/Process.h"
#include "core/system/internal/LaunchServices.h"
#include "core/thread/Lock.h"
#include "core/thread/Thread.h"
#include "platform/Bundle.h"
#include "platform/EventQueue.h"
#include "platform/Spawn.h"

namespace Corvanth::Process {

namespace {

using zn::platform::SpawnedChild;
using zn::platform::SpawnRequest;

constexpr size_t kMaxPrivilegedArguments = 49;
constexpr int kMonitorSliceMs = 100;
constexpr long kOutcomePollUs = 200;  // how often a privileged launch looks for the target
constexpr size_t kPathBuffer = 1024;

// ---- Reaping in the background ---------------------------------------------
// Every child whose exit status nobody reads (all but a monitored task: the
// unmonitored ones, and the plain and privileged children a monitor only
// watches) is handed to one detached thread, which waits on an event queue of
// their pidfds and reaps each as it ends, so that no finished child stays a
// zombie. The queue is made once and never destroyed: the thread uses it for
// the life of the process.

constinit Corvanth::Lock::OnceRecord gReaperOnce;
constinit std::atomic<zn::platform::EventQueue*> gReaperQueue{nullptr};

int32_t ReaperEntry(void*) {
    zn::platform::EventQueue* queue = gReaperQueue.load();
    for (;;) {
        int fd = -1;
        if (queue->WaitOne(-1, &fd) != 0 || fd < 0)
            continue;
        // A pidfd turns readable only when its child has ended.
        zn::platform::ReapExited(fd, nullptr);
        queue->Remove(fd);
        close(fd);
    }
    return 0;
}

void StartReaper(void*) {
    auto* queue = new zn::platform::EventQueue;
    if (queue->CreationError() != 0) {
        delete queue;
        return;
    }
    gReaperQueue.store(queue);
    if (!Corvanth::Thread::CreateDetached(&ReaperEntry, nullptr, "Process Reaper")) {
        gReaperQueue.store(nullptr);
        delete queue;
    }
}

// Takes ownership of `pidfd`: the child is reaped when it ends.
void ReapInBackground(int pidfd) {
    if (pidfd < 0)
        return;
    Corvanth::Lock::CallOnce(&gReaperOnce, &StartReaper, nullptr);
    zn::platform::EventQueue* queue = gReaperQueue.load();
    if (!queue || queue->AddReadable(pidfd) != 0) {
        // No reaper: reap now if it has ended, else leave it (nothing else can be done).
        zn::platform::ReapExited(pidfd, nullptr);
        close(pidfd);
    }
}

// ---- The monitor thread ----------------------------------------------------

struct MonitorRecord {
    int pipeFd = -1;     // privileged path: the child's output
    int taskPidfd = -1;  // task path: the monitor reaps the child for its status
    int eventFd = -1;    // plain path: a pidfd to watch (the reaper reaps)
    void* callbackData = nullptr;
    bool wait = false;
    uint32_t timeout = 0;
    ExitCallback exitCallback = nullptr;
    LaunchResult* result = nullptr;
};

void FreeMonitor(MonitorRecord* m) {
    if (m->pipeFd >= 0)
        close(m->pipeFd);
    if (m->eventFd >= 0)
        close(m->eventFd);
    if (m->taskPidfd >= 0)
        ReapInBackground(m->taskPidfd);  // reaps the task now or when it ends
    delete m;
}

// True while the pipe may still deliver output: data was read or none came
// within the slice; false at its end.
bool PipeStillOpen(int fd, int sliceMs) {
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, sliceMs);
    if (n <= 0)
        return true;  // nothing yet (or interrupted): look again
    char line[1024];
    ssize_t got = read(fd, line, sizeof line);
    return got > 0 || (got < 0 && errno == EINTR);
}

int32_t MonitorEntry(void* data) {
    auto* m = static_cast<MonitorRecord*>(data);
    LaunchResult* r = m->result;
    const int64_t start = Corvanth::Time::Now();
    for (;;) {
        if (r->abandon.load()) {
            r->error = kLaunchAbandoned;
            FreeMonitor(m);
            return 0;
        }
        int slice = kMonitorSliceMs;
        if (m->timeout != 0) {
            int64_t elapsed = Corvanth::Time::Now() - start;
            if (elapsed >= static_cast<int64_t>(m->timeout)) {
                r->error = kLaunchTimedOut;
                FreeMonitor(m);
                return 0;
            }
            int64_t leftMs = (static_cast<int64_t>(m->timeout) - elapsed + 999999) / 1000000;
            if (leftMs < slice)
                slice = static_cast<int>(leftMs);
        }
        bool running = false;
        if (m->pipeFd >= 0 && m->wait)
            running = PipeStillOpen(m->pipeFd, slice);
        else if (m->eventFd >= 0)
            running = !zn::platform::WaitForExit(m->eventFd, slice);
        else if (m->taskPidfd >= 0)
            running = !zn::platform::WaitForExit(m->taskPidfd, slice);
        if (!running)
            break;
    }
    // An owner that let go while we waited gets no callback.
    if (r->abandon.load()) {
        r->error = kLaunchAbandoned;
        FreeMonitor(m);
        return 0;
    }
    if (m->taskPidfd >= 0) {
        int status = 0;
        if (zn::platform::ReapExited(m->taskPidfd, &status))
            r->exitStatus = status;
        close(m->taskPidfd);
        m->taskPidfd = -1;
    }
    r->state = kLaunchEnded;
    ExitCallback callback = m->exitCallback;
    void* callbackData = m->callbackData;
    FreeMonitor(m);
    if (callback)
        callback(callbackData);
    return 0;
}

// Starts the monitor (taking the record); with `wait`, returns after it ended.
void StartMonitor(MonitorRecord* m, LaunchResult* r, bool wait) {
    char name[64];
    snprintf(name, sizeof name, "Process Monitor Thread (PID: %d)", r->processId.load());
    if (!Corvanth::Thread::Create(&MonitorEntry, m, &r->monitor, name, false, 0)) {
        r->monitor = nullptr;
        FreeMonitor(m);
        return;
    }
    if (wait)
        Corvanth::Thread::Join(r->monitor);
}

// What a path's monitor watches, and who reaps the child.
enum class Watch {
    kOutput,  // privileged: the child's output; the reaper reaps; no process id is learnt
    kTask,    // task: the pidfd; the monitor reaps the child for its exit status
    kExit,    // plain: a copy of the pidfd; the reaper reaps
};

// Hands a started child over, the same way on every path. Without a result
// record nobody watches it: the reaper takes it. Else the result gets state 1
// (and the process id where the path learns it) and a monitor thread takes the
// child's descriptors; with `wait` this returns after the monitor has ended.
void HandOver(const SpawnedChild& child, Watch watch, const LaunchOptions& options, LaunchResult* result) {
    if (!result) {
        if (child.outputFd >= 0)
            close(child.outputFd);
        ReapInBackground(child.pidfd);
        return;
    }
    auto* m = new MonitorRecord;
    m->callbackData = options.callbackData;
    m->wait = options.wait;
    m->timeout = options.timeout;
    m->exitCallback = options.exitCallback;
    m->result = result;
    switch (watch) {
        case Watch::kOutput:
            m->pipeFd = child.outputFd;
            ReapInBackground(child.pidfd);
            break;
        case Watch::kTask:
            m->taskPidfd = child.pidfd;
            result->processId = child.pid;
            break;
        case Watch::kExit:
            m->eventFd = fcntl(child.pidfd, F_DUPFD_CLOEXEC, 0);
            ReapInBackground(child.pidfd);
            result->processId = child.pid;
            break;
    }
    result->state = kLaunched;
    StartMonitor(m, result, options.wait);
}

// ---- Helpers ---------------------------------------------------------------

// Each argument split at line breaks; runs of line breaks are one separator and
// empty pieces are dropped.
std::vector<std::string> SplitAtNewlines(const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    for (const auto& a : arguments) {
        size_t start = 0;
        while (start <= a.size()) {
            size_t end = a.find('\n', start);
            if (end == std::string::npos)
                end = a.size();
            if (end > start)
                out.emplace_back(a, start, end - start);
            start = end + 1;
        }
    }
    return out;
}

std::vector<std::string> WithProgram(const std::string& program, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program);
    return arguments;
}

bool Fail(LaunchResult* result, int32_t error) {
    if (result)
        result->error = error;
    return false;
}

// The kernel's command name for a program: its file name cut at 15 characters.
std::string CommandNameOf(std::string_view program) {
    program = program.substr(program.rfind('/') + 1);
    return std::string(program.substr(0, 15));
}

// Watches an elevation helper until it either becomes the target (true) or
// ends first (false, with the error for the result).
bool WaitForElevatedTarget(const SpawnedChild& helper, const std::string& helperProgram,
                           const std::string& executable, int32_t* error) {
    // Named from the paths, not read from the process: it may have become the
    // target before we could look.
    const std::string targetName = CommandNameOf(executable);
    const std::string helperName = CommandNameOf(helperProgram);
    for (;;) {
        if (zn::platform::WaitForExitMicroseconds(helper.pidfd, kOutcomePollUs)) {
            // Ended: a target that ran and exited already left its name behind.
            std::string last = zn::platform::ProcessCommandName(helper.pid);
            if (!last.empty() && last == targetName && last != helperName)
                return true;
            int status = 0;
            zn::platform::ReapExited(helper.pidfd, &status);
            *error = (status == 126 || status == 127) ? kLaunchCancelled : kLaunchFailed;
            return false;
        }
        auto cmdline = zn::platform::ProcessCommandLine(helper.pid);
        if (!cmdline.empty() && cmdline[0] == executable)
            return true;
    }
}

bool LaunchPrivileged(const std::string& executable, const LaunchOptions& options, LaunchResult* result) {
    std::vector<std::string> arguments = SplitAtNewlines(options.arguments);
    if (arguments.size() > kMaxPrivilegedArguments)
        return Fail(result, kLaunchTooManyArguments);
    // Only a monitor that waits reads the output; otherwise it goes nowhere, so
    // that a child outliving us is never killed by a write to a dead pipe.
    const bool readOutput = result && options.wait;
    SpawnRequest req;
    req.output = readOutput ? SpawnRequest::Output::kPipe : SpawnRequest::Output::kNull;
    const bool root = geteuid() == 0;
    if (root) {
        req.path = executable;
        req.argv = WithProgram(executable, std::move(arguments));
    } else {
        req.path = zn::platform::ElevationHelper();
        req.searchPath = true;
        arguments.insert(arguments.begin(), executable);
        req.argv = WithProgram(req.path, std::move(arguments));
    }
    SpawnedChild child;
    if (zn::platform::Spawn(req, &child) != 0)
        return Fail(result, kLaunchFailed);
    if (!root) {
        int32_t error = kLaunchFailed;
        if (!WaitForElevatedTarget(child, req.path, executable, &error)) {
            if (child.outputFd >= 0)
                close(child.outputFd);
            close(child.pidfd);
            return Fail(result, error);
        }
    }
    HandOver(child, Watch::kOutput, options, result);
    return true;
}

bool LaunchTask(const std::string& executable, const LaunchOptions& options, LaunchResult* result) {
    SpawnRequest req;
    req.path = executable;
    req.argv = WithProgram(executable, SplitAtNewlines(options.arguments));
    if (options.workingDirectory)
        req.workingDirectory = options.workingDirectory;
    SpawnedChild child;
    if (zn::platform::Spawn(req, &child) != 0 || child.pid < 1)
        return Fail(result, kLaunchFailed);
    HandOver(child, Watch::kTask, options, result);
    return true;
}

bool LaunchPlain(const std::string& path, const std::string& executable, const LaunchOptions& options,
                 LaunchResult* result) {
    // The default launch reuses a running copy of the bundle.
    if (options.reuseInstance && IsProcessRunning(path.c_str(), false)) {
        if (result)
            result->state = kLaunched;
        return true;
    }
    SpawnRequest req;
    req.path = executable;
    // An application opened this way is independent of its opener: a session of
    // its own, no terminal input.
    req.newSession = true;
    req.nullInput = true;
    if (internal::LaunchServicesAvailable()) {
        req.argv = WithProgram(executable, options.arguments);  // each argument whole
    } else {
        // The older way passes no arguments; a stale entry for this program goes.
        auto& dictionary = GetLaunchArgumentsDictionary();
        if (dictionary.Erase(path))
            WriteLaunchArguments(dictionary);
        req.argv = {executable};
    }
    SpawnedChild child;
    if (zn::platform::Spawn(req, &child) != 0)
        return Fail(result, kLaunchFailed);
    HandOver(child, Watch::kExit, options, result);
    return true;
}

}  // namespace

LaunchResult::~LaunchResult() {
    abandon = true;
    if (monitor) {
        if (Corvanth::Thread::IsRunning(monitor))
            Corvanth::Thread::Join(monitor);
        Corvanth::Thread::Release(monitor);
        monitor = nullptr;
    }
}

bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result) {
    if (result) {
        result->state = kNotLaunched;
        result->error = kLaunchOk;
    }
    char buffer[kPathBuffer];
    Corvanth::File::NormalizePath(path, buffer, sizeof buffer);
    const std::string target(buffer);
    std::string executable;
    struct stat st;
    if (target.empty() || stat(target.c_str(), &st) != 0)
        return Fail(result, kLaunchNotFound);
    if (S_ISDIR(st.st_mode)) {
        executable = zn::platform::BundleExecutablePath(target);
        if (executable.empty())
            return Fail(result, kLaunchNotFound);
    } else {
        executable = target;
    }
    const bool privileged = options.elevation == 2 || (options.elevation == 0 && geteuid() == 0);
    if (privileged)
        return LaunchPrivileged(executable, options, result);
    if (options.useTask)
        return LaunchTask(executable, options, result);
    return LaunchPlain(target, executable, options, result);
}

namespace {

bool LaunchReleased(const char* path, LaunchOptions options, pid_t* pid) {
    options.elevation = 1;  // never elevated
    LaunchResult result;
    result.state = -1;
    result.error = -1;
    result.processId = -1;
    result.exitStatus = -1;
    bool ok = Launch(path, options, &result);
    if (pid)
        *pid = result.processId;
    return ok;  // the result goes here: its monitor is abandoned and joined
}

}  // namespace

bool LaunchApplication(const char* path, ExitCallback callback, void* data, bool reuseInstance, pid_t* pid) {
    LaunchOptions options;
    options.exitCallback = callback;
    options.callbackData = data;
    options.reuseInstance = reuseInstance;
    return LaunchReleased(path, std::move(options), pid);
}

bool LaunchWithArgumentText(const char* path, const char* arguments, ExitCallback callback, void* data,
                            bool reuseInstance, pid_t* pid, bool wait) {
    LaunchOptions options;
    options.arguments = SplitAtNewlines({arguments ? arguments : ""});
    options.exitCallback = callback;
    options.callbackData = data;
    options.reuseInstance = reuseInstance;
    options.wait = wait;
    return LaunchReleased(path, std::move(options), pid);
}

bool LaunchWithArgv(const char* path, int count, const char* const* argv, ExitCallback callback, void* data,
                    bool reuseInstance, pid_t* pid, bool wait) {
    LaunchOptions options;
    for (int i = 0; argv && i < count; ++i)
        options.arguments.emplace_back(argv[i] ? argv[i] : "");
    options.exitCallback = callback;
    options.callbackData = data;
    options.reuseInstance = reuseInstance;
    options.wait = wait;
    return LaunchReleased(path, std::move(options), pid);
}

}  // namespace Corvanth::Process
