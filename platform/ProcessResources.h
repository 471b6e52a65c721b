// What the shared chunk bitfields need of the process and of the system's
// named shared memory: the own process id, whether another process still
// exists, removing a shared-memory name, and raising the open-file limit
// (every attached shared bitfield keeps one descriptor open).
//
// Plain system calls without state; any thread may call them.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace zn::platform {

pid_t CurrentProcessId();
// Whether a process of that id exists. Only "no such process" means gone: a
// process of another user that we may not signal is alive.
bool ProcessExists(pid_t pid);
// Removes the shared-memory object "/" + name (a leading '/' is kept as it
// is): 0, or the errno value.
int UnlinkSharedMemory(const char* name);
// Sets the soft open-file limit to the hard limit, or to `cap` when the hard
// limit is larger: 0, or the errno value of the failed query or change.
int RaiseOpenFileLimit(uint64_t cap);

}  // namespace zn::platform
