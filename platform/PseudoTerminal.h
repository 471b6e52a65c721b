// A child program on the other side of a new pseudo-terminal, for tools that
// flush their output line by line only when it goes to a terminal.
//
// The caller owns the master descriptor it gets back (close it to end the
// exchange; the child then sees its terminal hang up) and the child, which
// nothing here waits for. Any thread may start one.
#pragma once

#include <sys/types.h>

namespace zn::platform {

// Starts `path` with the argument list `argv` (argv[0] first, null-ended) on a
// new pseudo-terminal, never through a shell. The child keeps only its
// terminal as descriptors 0, 1 and 2, so that no descriptor (nor any lock on
// one) of this process stays open in it, and ends with status 0 when the
// program cannot be started. The master side stops translating line ends
// and echoing input, is non-blocking and is closed on exec. Returns 0 with
// `*master` and `*child` set, or the errno value.
int StartOnPseudoTerminal(const char* path, char* const argv[], int* master, pid_t* child);

}  // namespace zn::platform
