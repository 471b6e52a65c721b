// What the loopback test peers share: their listening socket and the main of
// a peer program. No test framework is linked, so peer programs stay small.
//
// Any thread may call ListenOnLoopback; RunPeerUntilStopped is for main().
#pragma once

#include <functional>

namespace zn::test {

// A listening TCP socket on 127.0.0.1:`port` (0: an ephemeral port), with
// close-on-exec, SO_REUSEADDR and a backlog of 64. -1 when that fails, with
// nothing left open; otherwise *boundPort is the port it listens on.
int ListenOnLoopback(int port, int* boundPort);

// The main of a peer program. Blocks SIGINT and SIGTERM first, so that no
// thread the peer starts takes them; `start` starts the peer, prints what it
// announces and returns how to stop it. Standard output is flushed, the first
// stop signal runs the stop, and the answer is 0. An exception gives
// "<name>: <what>" on standard error and 1.
int RunPeerUntilStopped(const char* name, const std::function<std::function<void()>()>& start);

}  // namespace zn::test
