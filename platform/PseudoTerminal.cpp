/*
 * Forks a child onto a new terminal, replaces it with the given program, and sets up the terminal
 * and the master descriptor in the parent.
 */
#include "platform/PseudoTerminal.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace zn::platform {

int StartOnPseudoTerminal(const char* path, char* const argv[], int* master, pid_t* child) {
    int fd = -1;
    pid_t pid = ::forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid < 0)
        return errno;
    if (pid == 0) {
        // Only async-signal-safe calls between the fork and the exec.
        ::close_range(3, ~0U, 0);
        ::execv(path, argv);
        ::_exit(0);
    }
    termios settings{};
    if (::tcgetattr(fd, &settings) == 0) {
        // Without ONLCR a newline from the child arrives as it is, not as CR LF; without ECHO,
        // input written to the master does not come back.
        settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSANOW, &settings);
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    *master = fd;
    *child = pid;
    return 0;
}

}  // namespace zn::platform
