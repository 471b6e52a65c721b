/*
 * Wraps process and resource system calls, with failures of the last two functions returned as
 * errno values.
 */
#include "platform/ProcessResources.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zn::platform {

pid_t CurrentProcessId() {
    return getpid();
}

bool ProcessExists(pid_t pid) {
    // Any error but ESRCH, such as EPERM, still means the process exists.
    return !(kill(pid, 0) != 0 && errno == ESRCH);
}

int UnlinkSharedMemory(const char* name) {
    if (name == nullptr)
        return EINVAL;
    // Adds the leading slash that portable shared memory names need.
    std::string object = name[0] == '/' ? name : std::string("/") + name;
    return shm_unlink(object.c_str()) == 0 ? 0 : errno;
}

int RaiseOpenFileLimit(uint64_t cap) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return errno;
    limit.rlim_cur = limit.rlim_max < cap ? limit.rlim_max : static_cast<rlim_t>(cap);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

}  // namespace zn::platform
