/*
 * Starts a child with posix_spawn and opens a pidfd for it, which the waiting and reaping
 * functions then work on. Spawn gathers the request's options in one attribute object and one list
 * of file actions, applied in the child before the program runs. A caller waits until the pidfd
 * becomes readable, then reaps through the same descriptor, since waiting alone leaves the ended
 * child in the process table. The remaining functions look up a setting or read a process's name
 * and arguments.
 */
#include "platform/Spawn.h"

#include "platform/Environment.h"
#include "platform/ProcessTable.h"
#include "platform/SmallFile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace zn::platform {

namespace {

// waitid's pidfd selector (Linux 5.4); the C library's idtype_t does not name it.
constexpr idtype_t kWaitPidfd = static_cast<idtype_t>(3);

// The C library's own pidfd_open lacks C linkage in its header; call the kernel.
int OpenPidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Frees the spawn attribute and file actions on every path out of Spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

int Spawn(const SpawnRequest& request, SpawnedChild* child) {
    *child = SpawnedChild();
    if (request.path.empty() || request.argv.empty())
        return EINVAL;
    SpawnSetup s;
    int rc = 0;
    // Threads of ours may block signals; the child starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask in the attribute takes effect only with this flag.
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (request.newSession)
        flags |= POSIX_SPAWN_SETSID;
    if ((rc = posix_spawnattr_setsigmask(&s.attr, &none)) != 0 ||
        (rc = posix_spawnattr_setflags(&s.attr, flags)) != 0)
        return rc;
    // The directory changes before the program is executed, so a relative program path containing
    // a '/' is resolved from the new directory.
    if (!request.workingDirectory.empty() &&
        (rc = posix_spawn_file_actions_addchdir_np(&s.actions, request.workingDirectory.c_str())) != 0)
        return rc;
    if (request.nullInput &&
        (rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0)
        return rc;
    int pipeFds[2] = {-1, -1};
    if (request.output == SpawnRequest::Output::kNull) {
        if ((rc = posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) != 0)
            return rc;
    } else if (request.output == SpawnRequest::Output::kPipe) {
        // Setting close-on-exec at creation keeps a child started meanwhile by another thread from
        // inheriting an end and holding the pipe open.
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return errno;
        // dup2 onto standard output clears close-on-exec for the child's copy only.
        if ((rc = posix_spawn_file_actions_adddup2(&s.actions, pipeFds[1], STDOUT_FILENO)) != 0) {
            close(pipeFds[0]);
            close(pipeFds[1]);
            return rc;
        }
    }

    std::vector<char*> argv;
    argv.reserve(request.argv.size() + 1);
    for (const auto& a : request.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    // The vector borrows the request's strings, which outlive the call; the null pointer marks its
    // end.
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = request.searchPath
             ? posix_spawnp(&pid, request.path.c_str(), &s.actions, &s.attr, argv.data(), environ)
             : posix_spawn(&pid, request.path.c_str(), &s.actions, &s.attr, argv.data(), environ);
    // Our write end is closed on success and failure alike. If it stayed open, a reader of
    // outputFd would never see end of file.
    if (pipeFds[1] >= 0)
        close(pipeFds[1]);
    if (rc != 0) {
        if (pipeFds[0] >= 0)
            close(pipeFds[0]);
        return rc;
    }
    int pidfd = OpenPidfd(pid);
    if (pidfd < 0) {
        // Without a pidfd nobody could watch or reap the child: take it back.
        int err = errno;
        // errno was saved first because kill and waitpid may overwrite it. The wait collects the
        // killed child so that no zombie remains.
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (pipeFds[0] >= 0)
            close(pipeFds[0]);
        return err;
    }
    child->pid = pid;
    child->pidfd = pidfd;
    child->outputFd = pipeFds[0];
    return 0;
}

bool WaitForExit(int pidfd, int timeoutMs) {
    struct pollfd p = {pidfd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, timeoutMs);
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return true;  // a pidfd that cannot be polled will never report anything
    }
}

bool WaitForExitMicroseconds(int pidfd, long timeoutUs) {
    struct pollfd p = {pidfd, POLLIN, 0};
    // Splits the timeout into seconds and nanoseconds: 2500000 becomes 2 s and 500000000 ns.
    struct timespec ts = {timeoutUs / 1000000, (timeoutUs % 1000000) * 1000};
    for (;;) {
        int n = ppoll(&p, 1, &ts, nullptr);
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return true;
    }
}

std::string ProcessCommandName(pid_t pid) {
    ProcessStat st;
    return ReadProcessStat(pid, &st) ? st.command : std::string();
}

bool ReapExited(int pidfd, int* status) {
    // Zeroed because waitid with WNOHANG also succeeds when nothing has ended; si_pid is then
    // still 0.
    siginfo_t info = {};
    for (;;) {
        if (waitid(kWaitPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0)
            break;
        // Other failures, such as ECHILD for a child already reaped, return false and leave
        // `status` untouched.
        if (errno != EINTR)
            return false;
    }
    if (info.si_pid == 0)
        return false;  // still running
    // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
    if (status)
        *status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return true;
}

std::string ElevationHelper() {
    return GetSetting(Setting::kElevationHelper);
}

std::vector<std::string> ProcessCommandLine(pid_t pid) {
    std::string data;
    if (ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline", &data) != 0)
        return {};
    std::vector<std::string> args;
    size_t start = 0;
    while (start < data.size()) {
        // Arguments are separated by NULs: with "ls", NUL, "-l", NUL, the pieces start at 0 and 3,
        // and the loop ends at 6. Empty arguments are kept, and a last piece without a NUL runs to
        // the end of the data.
        size_t end = data.find('\0', start);
        if (end == std::string::npos)
            end = data.size();
        args.emplace_back(data, start, end - start);
        start = end + 1;
    }
    return args;
}

}  // namespace zn::platform
