// Processes: the running program's bundle, the folders it writes into, unique
// temporary folders and files, its own argument list, other running programs,
// facts about a process, and `Launch`, the one way the system starts programs.
//
// Flat functions answer with a boolean and write into caller buffers of the
// given size (at most size - 1 characters and a terminator). `Launch` starts a
// program plainly (a session of its own, arguments whole), as a task (working
// folder, arguments split at line breaks) or with administrator rights (directly
// when we are root, else through the elevation helper). With a result record it
// starts a monitor thread that watches the child and writes the record; the
// record's owner releases it by destroying it, which abandons and joins the
// monitor. Children whose exit status nobody reads are reaped in the background
// when they end.
// Every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Corvanth::Thread {
struct ThreadRecord;
}

namespace Corvanth::Process {

// The main bundle's path (the `X.app` around the executable, or the
// executable's folder), truncated to size - 1; false for a null buffer, a size
// <= 0 or no known executable.
bool GetBundlePath(char* buffer, int size);

// The folder that contains the bundle, with its trailing separator.
bool GetBundleDirectory(char* buffer, int size);

// Appends one assertion report line to "Errors/Assert.log" in the folder that
// holds the bundle (the folder made when missing; a log that cannot be opened
// is skipped). The core start-up makes it the assertion log writer.
void AppendAssertionLog(const char* line);

// The users' shared data folder; the buffer must hold at least 1024 bytes.
bool GetSharedDataFolder(char* buffer, int size);
// The user's Library folder; the buffer holds 1024 bytes.
bool GetUserLibraryFolder(char* buffer);
// The private per-user scratch folder (made when missing); at least 1024 bytes.
bool GetChewableFolder(char* buffer, int size);

// A new, empty folder "<scratch>/Corvanth/<prefix>_XXXXXXXX" (prefix null:
// "Temp"), made 0700 by this call; up to three names are tried. A prefix that
// holds "/" or is ".." is refused: false, and nothing is made.
bool CreateTempFolder(const char* prefix, char* out, int size);
// A new empty file "<folder>/<prefix>XXXXXXXX" made by mkstemp; `out` holds
// 1024 bytes.
bool CreateTempFile(const char* folder, const char* prefix, char* out);

// The process's own arguments (argv[0] first), without those that begin with
// "-psn_", each NUL-terminated in one buffer.
class ArgumentList {
  public:
    ArgumentList();
    int Count() const { return static_cast<int>(pointers_.size()) - 1; }
    // Count() pointers followed by a null one.
    char** Arguments() { return pointers_.data(); }
    const char* operator[](int i) const { return pointers_[static_cast<size_t>(i)]; }

  private:
    std::vector<char> buffer_;
    std::vector<char*> pointers_;  // ends with nullptr
};

pid_t GetCurrentProcessId();
// True while a process with the id exists, also one we may not signal.
bool ProcessExists(pid_t pid);
// The process's command name (at most 15 characters).
bool GetProcessName(pid_t pid, char* buffer, int size);
// The process's start in core time, whole seconds; 0 on failure.
int64_t GetProcessStartTime(pid_t pid);

// With `byName`, true when a running program's bundle file name begins with
// `pathOrName` (no case). In either case, true when `pathOrName` is a running
// program's bundle path or lies inside it.
bool IsProcessRunning(const char* pathOrName, bool byName);

// Calls `callback(bundlePath, pid, data)` for every running program whose
// bundle file name is a prefix of `bundleName` (no case). True when the walk
// reached the end.
using BundleCallback = void (*)(const char* bundlePath, pid_t pid, void* data);
bool EnumerateProcessesByBundle(const char* bundleName, BundleCallback callback, void* data);

using ExitCallback = void (*)(void* data);

struct LaunchOptions {
    std::vector<std::string> arguments;
    const char* workingDirectory = nullptr;  // task path only
    // 2 = always with administrator rights; 0 = with them when we run as root,
    // else plainly; any other value = plainly.
    uint32_t elevation = 0;
    bool wait = false;           // return only after the monitor has ended
    bool reuseInstance = false;  // plain path: a running copy of the bundle is reused
    uint32_t timeout = 0;        // monitor gives up after this many nanoseconds; 0 = never
    ExitCallback exitCallback = nullptr;
    void* callbackData = nullptr;
    bool useTask = false;
};

enum LaunchState : int32_t { kLaunchEnded = 0, kLaunched = 1, kNotLaunched = 2 };
enum LaunchError : int32_t {
    kLaunchOk = 0,
    kLaunchNotFound = 1,
    kLaunchTooManyArguments = 2,
    kLaunchFailed = 3,
    kLaunchCancelled = 5,
    kLaunchTimedOut = 6,
    kLaunchAbandoned = 7,
};

// Written by Launch and then by the monitor thread; the owner reads it and may
// set `abandon`. Destroying it abandons the monitor and joins it.
struct LaunchResult {
    std::atomic<int32_t> state{kNotLaunched};
    std::atomic<int32_t> error{kLaunchOk};
    std::atomic<int32_t> processId{0};
    std::atomic<int32_t> exitStatus{0};
    std::atomic<bool> abandon{false};
    Thread::ThreadRecord* monitor = nullptr;

    LaunchResult() = default;
    LaunchResult(const LaunchResult&) = delete;
    LaunchResult& operator=(const LaunchResult&) = delete;
    ~LaunchResult();
};

// Starts `path` (an executable, or a bundle folder whose executable is
// started). False with the reason in `result` when given.
bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result);

// Wrappers: plain launch, no timeout, the result released at once (so the
// callback fires only when they wait). `pid` receives the child's id or -1.
bool LaunchApplication(const char* path, ExitCallback callback, void* data, bool reuseInstance, pid_t* pid);
bool LaunchWithArgumentText(const char* path, const char* arguments, ExitCallback callback, void* data,
                            bool reuseInstance, pid_t* pid, bool wait);
bool LaunchWithArgv(const char* path, int count, const char* const* argv, ExitCallback callback, void* data,
                    bool reuseInstance, pid_t* pid, bool wait);

// Marks the plain launch (with arguments) as available; run by the core start-up.
void InitLaunchServices();

// Launch-arguments files: "com.corvanth.core.arguments-%08X%08X.plist" in the
// private temporary folder, named by a process serial number {0, process id},
// holding a dictionary from bundle paths to one-argument-per-line texts.
struct ProcessSerialNumber {
    uint32_t high = 0;
    uint32_t low = 0;
};
std::string GetLaunchArgumentsPath(const ProcessSerialNumber& psn);

// The dictionary a launch-arguments file holds: bundle paths to texts of one
// argument per line, in the order the paths were first set (the file's order).
class LaunchArgumentsDictionary {
  public:
    using Entry = std::pair<std::string, std::string>;  // bundle path, lines

    explicit LaunchArgumentsDictionary(size_t capacity = 0) { entries_.reserve(capacity); }
    // Sets the text for `bundlePath`, replacing an earlier one in its place.
    void Set(std::string bundlePath, std::string lines);
    // Removes the entry; false when there was none.
    bool Erase(std::string_view bundlePath);
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
};

// The process-wide dictionary, made on first use; one thread at a time may use it.
LaunchArgumentsDictionary& GetLaunchArgumentsDictionary();

}  // namespace Corvanth::Process

// Writes the dictionary atomically to this process's launch-arguments file.
bool WriteLaunchArguments(const Corvanth::Process::LaunchArgumentsDictionary& dictionary);
// This process's entry in its launcher's (parent's) launch-arguments file, or "".
std::string ReadLaunchArguments();
