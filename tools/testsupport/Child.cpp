/*
 * Runs a function or a program in a forked child and turns its wait status into a ChildStatus.
 * Both ways can first drop to an unprivileged user, and both end in the same wait, which starts
 * again when a signal interrupts it. The child reports its own trouble by exit code: 124 for an
 * exception, 125 for a failed drop, 127 for a failed exec.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {

std::string ChildStatus::Describe() const {
    if (exited)
        return "exited with " + std::to_string(code);
    if (signaled)
        return std::string("killed by signal ") + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "did not end normally";
}

ChildStatus DecodeWaitStatus(int status) {
    ChildStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signaled = true;
        s.signal = WTERMSIG(status);
    }
    return s;
}

bool DropToNobody() {
    if (setgroups(0, nullptr) != 0 && errno != EPERM)
        return false;
    // The group changes before the user, because a process that has given up root may no longer
    // change its group.
    if (setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0)
        return false;
    if (setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0)
        return false;
    return geteuid() == kNobodyUid && getegid() == kNobodyGid;
}

static ChildStatus WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return {};
    }
    return DecodeWaitStatus(status);
}

ChildStatus RunInChild(const std::function<int()>& fn, bool dropToNobody) {
    // Output still buffered here would be copied into the child and printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        if (dropToNobody && !DropToNobody())
            _exit(125);
        int code = 124;
        try {
            code = fn();
        } catch (...) {
            code = 124;
        }
        fflush(nullptr);
        _exit(code);
    }
    return WaitFor(pid);
}

ChildStatus RunCommand(const std::vector<std::string>& argv, bool dropToNobody, std::string* out) {
    int fds[2] = {-1, -1};
    // Close-on-exec shuts both pipe ends in the new program, while the copy that dup2 makes as its
    // standard output stays open.
    if (out && pipe2(fds, O_CLOEXEC) != 0)
        return {};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0) {
        if (out)
            dup2(fds[1], STDOUT_FILENO);
        if (dropToNobody && !DropToNobody())
            _exit(125);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (out) {
        // The parent's write end has to close, or the read below would never see the end of the
        // output. Reading comes before waiting, since a child facing a full pipe can't exit.
        close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            out->append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
    }
    return WaitFor(pid);
}

}  // namespace zn::test
