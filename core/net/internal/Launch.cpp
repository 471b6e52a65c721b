/*
 * Spawns a child process from an argument vector and blocks until it ends, folding failures to
 * start and nonzero exits into false.
 */
#include "core/net/internal/Launch.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace Corvanth::URL::internal {

bool RunAndWait(const std::vector<std::string>& argv) {
    if (argv.empty())
        return false;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null.
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    // A child killed by a signal has no exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace Corvanth::URL::internal
