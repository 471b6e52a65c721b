// The process table from /proc: which processes run which executables, and a
// process's command name and start time.
//
// Stateless; every function may be called from any thread. Processes come and
// go while they are read: an entry that vanishes or cannot be read is skipped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zn::platform {

struct RunningProcess {
    pid_t pid = 0;
    std::string executable;  // /proc/<pid>/exe resolved
    // The `X.app` around the executable when it lies in `X.app/Contents/MacOS/`,
    // else the executable itself.
    std::string bundleLocation;
};

// Every process whose executable can be read, in /proc order.
std::vector<RunningProcess> ListRunningProcesses();

struct ProcessStat {
    std::string command;      // the command name (at most 15 characters on Linux)
    uint64_t startTicks = 0;  // start after boot, in clock ticks
};

// Reads /proc/<pid>/stat; false when the process is gone or the record is malformed.
bool ReadProcessStat(pid_t pid, ProcessStat* stat);

// A process's start as Unix seconds (boot time + start ticks / ticks per
// second, whole seconds); 0 on failure.
int64_t ProcessStartUnixSeconds(pid_t pid);

// True when the process exists, also when we may not signal it.
bool ProcessAlive(pid_t pid);

}  // namespace zn::platform
