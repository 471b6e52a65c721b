// What the loopback test peers share: their listening socket, the thread
// that accepts connections and serves each on a thread of its own, and the
// main of a peer program. No test framework is linked, so peer programs stay
// small.
//
// Any thread may call ListenOnLoopback; RunPeerUntilStopped is for main().
// A ConnectionAcceptor is started and stopped by its owner's thread.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

// Accepts the connections of a loopback listener and serves each one on a
// thread of its own. The acceptor owns the listener, every accepted
// descriptor and every thread: `serve` reads and writes its descriptor but
// never closes it, and must return once the descriptor is shut down.
class ConnectionAcceptor {
  public:
    ConnectionAcceptor() = default;
    ConnectionAcceptor(const ConnectionAcceptor&) = delete;
    ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;
    ~ConnectionAcceptor();

    // Listens on 127.0.0.1:`port` (0: an ephemeral port) and starts
    // accepting. False, with nothing started, when listening fails.
    bool Start(int port, std::function<void(int fd)> serve);
    int Port() const { return port_; }
    // How many connections have been accepted so far.
    int Accepted() const;

    // Shuts every open connection and the listener down, joins every thread
    // and closes the descriptors. Idempotent. An owner whose connections wait
    // on a condition of its own releases them first.
    void Stop();

  private:
    void Serve(int fd);

    std::function<void(int)> serve_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mu_;
    bool stopping_ = false;
    int accepted_ = 0;
    std::set<int> open_;
    std::vector<std::thread> workers_;
};

}  // namespace zn::test
