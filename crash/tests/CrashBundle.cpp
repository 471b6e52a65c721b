/*
 * Builds a small application bundle on disk, runs a child program in it and reads back the reports
 * and the reporter's record. A child runs either to its end through RunCommand or in the
 * background through fork and a pipe, with the same arguments and variables both ways. A
 * background child is owned by a RunningChild, which holds its process id and the read end of the
 * pipe. Lines have to be read before Wait, because Wait closes the pipe.
 */
#include "crash/tests/CrashBundle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace zn::test {
namespace {

namespace fs = std::filesystem;

const char kInfoPlistStart[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>)";
const char kInfoPlistEnd[] = R"(</string>
	<key>CFBundleIdentifier</key>
	<string>net.zentrove.crashtest</string>
	<key>CorvanthFileVersion</key>
	<string>1.0.0.2696</string>
</dict>
</plist>
)";

std::vector<std::string> Argv(const CrashBundle& b, const std::vector<std::string>& args) {
    std::vector<std::string> argv{b.executable()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Changes the calling process, so it is called in the forked child, where the test's own
// environment stays untouched.
void SetEnvironment(const CrashBundle& b) {
    for (const auto& [name, value] : b.Environment())
        setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace

CrashBundle::CrashBundle(const std::string& name) : CrashBundle(name, ZN_CRASH_CHILD) {}

CrashBundle::CrashBundle(const std::string& name, const std::string& program)
    : name_(name), executableName_(fs::path(program).filename().string()) {
    fs::create_directories(bundle() + "/Contents/MacOS");
    fs::copy_file(program, executable());
    // CFBundleExecutable has to name the file copied above, so both come from executableName_.
    WriteFile(bundle() + "/Contents/Info.plist", kInfoPlistStart + executableName_ + kInfoPlistEnd);
    fs::create_directories(platformRoot());
    // Hands the platform root to the unprivileged user, so that a dropped child can create files
    // in it.
    chown(platformRoot().c_str(), kNobodyUid, kNobodyGid);
}

// The copy does not overwrite: placing the reporter twice in the same folder throws.
void CrashBundle::PlaceReporter(const std::string& folder) const {
    fs::create_directories(folder);
    fs::copy(ZN_ERROR_REPORTER_APP, folder + "/Corvanth Error.app", fs::copy_options::recursive);
}

std::vector<std::pair<std::string, std::string>> CrashBundle::Environment() const {
    return {
        {"ZENTROVE_PLATFORM_ROOT", platformRoot()},
        {"ZENTROVE_ERROR_REPORTER_RECORD", record()},
        {"ZENTROVE_CRASH_HANG_SPAN_MS", "200"},
        {"TZ", "UTC"},
        // The sanitizers leave these signals to the capture.
        {"ASAN_OPTIONS",
         "handle_segv=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:handle_sigbus=0:"
         "detect_leaks=0:allow_user_segv_handler=1"},
        {"UBSAN_OPTIONS", "handle_segv=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0"},
    };
}

ChildStatus CrashBundle::Run(const std::vector<std::string>& args, bool drop, std::string* out) const {
    // These objects must outlive the RunCommand call, since the child inherits the variables from
    // this process.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : Environment())
        env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    return RunCommand(Argv(*this, args), drop, out);
}

std::vector<std::string> CrashBundle::Reports() const {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a missing Errors folder gives an empty list instead of an exception.
    // The order of the names is unspecified.
    for (const auto& entry : fs::directory_iterator(errors(), error))
        names.push_back(entry.path().filename().string());
    return names;
}

std::vector<std::string> CrashBundle::RecordLines(size_t expected) const {
    // The reporter is started, not waited for: poll for its line.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> lines;
    for (;;) {
        // The whole record is read again on each pass, so lines of the pass before must go or they
        // would count twice.
        lines.clear();
        std::istringstream in(ReadFile(record()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // With `expected` 0 this returns after the first read. After the deadline the caller gets
        // whatever is there, possibly fewer lines than expected.
        if (lines.size() >= expected || std::chrono::steady_clock::now() > deadline)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

RunningChild StartCrashChild(const CrashBundle& bundle, const std::vector<std::string>& args, bool drop) {
    RunningChild child;
    int fds[2];
    // Both ends close on exec, while the dup2 copy on standard output stays open. On failure the
    // returned child has pid -1, which Wait answers with an empty status.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return child;
    std::vector<std::string> argv = Argv(bundle, args);
    // fork copies unwritten stdio buffers; emptying them first keeps the same text from being
    // written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        SetEnvironment(bundle);
        // Status 125 means the privileges could not be dropped and 127 that exec failed, so Wait
        // can tell either from the program's own end.
        if (drop && !DropToNobody())
            _exit(125);
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    // As long as this process held the write end, reading would never reach the end of the output
    // after the child is gone.
    close(fds[1]);
    child.pid = pid;
    child.out = fds[0];
    return child;
}

namespace {

// Milliseconds left until `deadline`, at least 0.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is readable; false when the time runs out first.
bool ReadableBefore(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // The remaining time is worked out anew on each pass, so interrupting signals do not
        // lengthen the wait. A closed pipe also counts as ready, and the read that follows then
        // returns 0.
        int ready = ::poll(&entry, 1, RemainingMs(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

}  // namespace

// The source is left with -1 in both fields, so its destructor neither kills the child nor closes
// the pipe now owned here.
RunningChild::RunningChild(RunningChild&& other) noexcept
    : pid(other.pid), out(other.out), reaped_(other.reaped_) {
    other.pid = -1;
    other.out = -1;
}

RunningChild::~RunningChild() {
    // Once reaped, the process id may belong to another process, so it must not be signalled
    // again.
    if (pid > 0 && !reaped_) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (out >= 0)
        ::close(out);
}

bool RunningChild::WaitForLine(const std::string& line, std::string* seen) {
    // One deadline covers the whole call, however many other lines arrive before the wanted one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildWaitMs);
    std::string current;
    char c;
    for (;;) {
        if (!ReadableBefore(out, deadline)) {
            if (seen)
                *seen += "[no \"" + line + "\" within " + std::to_string(kChildWaitMs) + " ms]\n";
            return false;
        }
        // Reading one byte at a time leaves everything after the matching line in the pipe for the
        // next call.
        ssize_t n = read(out, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // Text without a closing newline is dropped here: it is neither compared nor added to
        // `seen`.
        if (n <= 0)
            return false;
        if (c != '\n') {
            current += c;
            continue;
        }
        if (seen)
            *seen += current + "\n";
        if (current == line)
            return true;
        current.clear();
    }
}

ChildStatus RunningChild::Wait() {
    if (pid <= 0 || reaped_)
        return {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildWaitMs);
    // A process descriptor becomes readable when the process ends, which lets the same poll helper
    // wait for an exit with a deadline.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle >= 0 && !ReadableBefore(handle, deadline))
        ::kill(pid, SIGKILL);
    if (handle >= 0)
        ::close(handle);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // From here the destructor leaves the pid alone and a second Wait returns an empty status.
    reaped_ = true;
    if (out >= 0)
        close(out);
    out = -1;
    return reaped > 0 ? DecodeWaitStatus(status) : ChildStatus{};
}

}  // namespace zn::test
