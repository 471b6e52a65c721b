// nginx as a real production HTTP server on 127.0.0.1, for tests and benchmarks
// that need one (byte ranges, throughput).
//
// NginxPeer writes a configuration into a temporary folder ("daemon off", pid,
// logs and temporary paths inside it, "listen 127.0.0.1:<free port>") and runs
// nginx in the foreground as a child process until Stop() or destruction. The
// served root is the temporary folder itself (or a given folder); nginx's own
// files sit in its ".nginx" subfolder. The child is also ended when the process
// that started it dies.
//
// The object owns the folder and the child. Make, use and stop it on one thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace zn::test {

class NginxPeer {
  public:
    // Starts nginx and waits until it accepts connections. `root` "" serves the
    // peer's own temporary folder. Throws std::runtime_error when nginx does not start.
    explicit NginxPeer(std::string root = "");
    ~NginxPeer();
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    int port() const { return port_; }
    // The served folder: files written here are served at "/<name>".
    const std::string& root() const { return root_; }
    // "http://127.0.0.1:<port>" + path
    std::string Url(const std::string& path) const;
    pid_t pid() const { return pid_; }

    // Ends nginx and waits for it. Idempotent.
    void Stop();

  private:
    bool Start(const std::string& prefix, int port);

    std::string folder_;  // the temporary folder, removed at destruction
    std::string root_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zn::test
