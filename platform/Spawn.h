// Starting programs and watching them end: posix_spawn (the argument vector is
// handed over whole, never through a shell) and pidfds.
//
// The caller owns what Spawn hands back: the pidfd and the output pipe are its
// to close, and the child is its to reap (ReapExited), exactly once. Every
// function may be called from any thread; descriptors made here are close-on-exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zn::platform {

struct SpawnRequest {
    enum class Output { kInherit, kNull, kPipe };

    std::string path;               // the program; looked up on PATH when searchPath and it has no '/'
    std::vector<std::string> argv;  // the whole argument vector, argv[0] included
    std::string workingDirectory;   // "" = ours
    bool searchPath = false;
    bool newSession = false;           // POSIX_SPAWN_SETSID: leave our terminal and process group
    bool nullInput = false;            // standard input from /dev/null
    Output output = Output::kInherit;  // standard output
};

struct SpawnedChild {
    pid_t pid = -1;
    int pidfd = -1;     // readable once the child has ended
    int outputFd = -1;  // the read end of the output pipe (Output::kPipe only)
};

// Starts the program; 0 on success, else the errno of the failure (a program
// that cannot be executed is reported here, not by an exit status).
int Spawn(const SpawnRequest& request, SpawnedChild* child);

// Waits up to `timeoutMs` (-1 = without limit) for the child behind `pidfd` to
// end; true when it has ended.
bool WaitForExit(int pidfd, int timeoutMs);
// The same with a timeout in microseconds (>= 0), for short watches.
bool WaitForExitMicroseconds(int pidfd, long timeoutUs);

// Reaps an ended child without blocking. True when it was reaped; `status`
// then holds its exit code, or for a child killed by a signal, 128 + the signal.
bool ReapExited(int pidfd, int* status);

// The elevation helper: $ZENTROVE_ELEVATION_HELPER, else "pkexec".
std::string ElevationHelper();

// The command name of a process from /proc/<pid>/stat, also of one that has
// ended but is not reaped yet (it keeps the name its last program gave it).
std::string ProcessCommandName(pid_t pid);

// The argument vector of a live process (/proc/<pid>/cmdline); empty when the
// process is gone, has ended or cannot be read.
std::vector<std::string> ProcessCommandLine(pid_t pid);

}  // namespace zn::platform
