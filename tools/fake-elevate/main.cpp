// fake-elevate: the elevation helper used by tests in place of pkexec.
//
// Usage: fake-elevate <program> <arguments...>
// Appends one line to the file named by $FAKE_ELEVATE_LOG: its arguments
// separated by tabs. Then, as $FAKE_ELEVATE_MODE says:
//   cancel  exit 126 (the user dismissed the request)
//   deny    exit 127 (not authorised)
//   grant   become <program> with <arguments...>: first a user namespace that
//           maps us to root (when the kernel allows one), so the program sees
//           effective uid 0 as after a real elevation; then exec in place
//   plain   exec <program> in place as we are, so the copy stays unprivileged
//   other   exit 1
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool WriteTo(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Enters a new user namespace in which our uid and gid are 0.
void BecomeRootInUserNamespace() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0)
        return;  // no user namespaces here: run the program as we are
    WriteTo("/proc/self/setgroups", "deny");
    WriteTo("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteTo("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* log = getenv("FAKE_ELEVATE_LOG")) {
        std::string line;
        for (int i = 1; i < argc; ++i) {
            if (i > 1)
                line += '\t';
            line += argv[i];
        }
        line += '\n';
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (write(fd, line.data(), line.size()) < 0)
                perror("fake-elevate: log");
            close(fd);
        }
    }
    const char* mode = getenv("FAKE_ELEVATE_MODE");
    mode = mode ? mode : "";
    if (strcmp(mode, "cancel") == 0)
        return 126;
    if (strcmp(mode, "deny") == 0)
        return 127;
    const bool grant = strcmp(mode, "grant") == 0;
    if ((!grant && strcmp(mode, "plain") != 0) || argc < 2)
        return 1;
    // Never waits for the program: the launcher knows the target by this
    // process turning into it.
    if (grant)
        BecomeRootInUserNamespace();
    execv(argv[1], argv + 1);
    perror("fake-elevate: exec");
    return 1;
}
