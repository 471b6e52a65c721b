/*
 * Runs a private nginx on a loopback port for as long as the object lives. The constructor makes a
 * temporary folder, then tries up to five ports: for each one Start writes a configuration, forks
 * nginx and waits until the port accepts connections. The port and process id are kept only after
 * a successful start; Url builds on the port, and Stop ends and reaps the process. The destructor
 * stops nginx before it removes the folder that holds its configuration and logs.
 */
#include "tools/nginx-peer/NginxPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {
namespace {

// A port of 127.0.0.1 that was free a moment ago.
int FreePort() {
    // The address leaves the port at zero, so bind lets the kernel choose one and getsockname
    // reads it back. Closing the socket gives the port up again, which is why the constructor
    // retries. The result is -1 if a step fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Tells whether something listens on the port by connecting and hanging up at once, without
// sending a request.
bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string FindNginx() {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The sbin folders are often absent from an ordinary user's PATH, so they are searched last.
    path += ":/usr/sbin:/sbin";
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find(':', pos);
        if (end == std::string::npos)
            end = path.size();
        const std::string candidate = path.substr(pos, end - pos) + "/nginx";
        // Empty entries, as between the colons of "/bin::/sbin", are skipped; otherwise they would
        // turn into "/nginx" at the root.
        if (end > pos && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        pos = end + 1;
    }
    return "";
}

}  // namespace

// An empty root serves the temporary folder itself. A root given by the caller is only served, and
// stays when the folder is removed.
NginxPeer::NginxPeer(std::string root) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zn-nginx-XXXXXX";
    // mkdtemp replaces the X's in the string's own buffer, so tmpl holds the real path afterwards.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("nginx peer: mkdtemp failed");
    folder_ = tmpl;
    // nginx's workers drop to an unprivileged user when started as root: they must
    // be able to enter the folder and read what the test puts there.
    chmod(folder_.c_str(), 0755);
    root_ = root.empty() ? folder_ : root;
    const std::string prefix = folder_ + "/.nginx";
    mkdir(prefix.c_str(), 0755);
    mkdir((prefix + "/tmp").c_str(), 0777);
    // The free port can be taken by someone else before nginx binds it: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = FreePort();
        if (port > 0 && Start(prefix, port)) {
            port_ = port;
            return;
        }
    }
    // The destructor does not run for an object whose constructor throws, so the folder has to go
    // here.
    RemoveTree(folder_);
    throw std::runtime_error("nginx peer: nginx did not start (see its error.log)");
}

// Returns false for a failure that another port may cure, and throws when there is no nginx to
// run. pid_ is set only on success, so a failed attempt leaves Stop nothing to end.
bool NginxPeer::Start(const std::string& prefix, int port) {
    const std::string conf = prefix + "/nginx.conf";
    {
        std::ofstream out(conf, std::ios::trunc);
        // With the daemon mode off, the forked child stays nginx's master, so its pid is the one
        // to wait for and signal. The pid file, logs and temporary folders all lie under prefix,
        // away from the system's own.
        out << "daemon off;\n"
            << "worker_processes 1;\n"
            << "pid " << prefix << "/nginx.pid;\n"
            << "error_log " << prefix << "/error.log;\n"
            << "events { worker_connections 256; }\n"
            << "http {\n"
            << "    access_log " << prefix << "/access.log;\n"
            << "    client_body_temp_path " << prefix << "/tmp/body;\n"
            << "    proxy_temp_path " << prefix << "/tmp/proxy;\n"
            << "    fastcgi_temp_path " << prefix << "/tmp/fastcgi;\n"
            << "    uwsgi_temp_path " << prefix << "/tmp/uwsgi;\n"
            << "    scgi_temp_path " << prefix << "/tmp/scgi;\n"
            << "    default_type application/octet-stream;\n"
            << "    sendfile on;\n"
            << "    tcp_nopush on;\n"
            << "    server {\n"
            << "        listen 127.0.0.1:" << port << ";\n"
            << "        root " << root_ << ";\n"
            << "    }\n"
            << "}\n";
        if (!out)
            return false;
    }
    const std::string nginx = FindNginx();
    if (nginx.empty())
        throw std::runtime_error("nginx peer: no nginx on PATH or in /usr/sbin");
    // These strings are built before the fork, so the child need not allocate memory between fork
    // and exec.
    const std::string prefixArg = prefix + "/";
    const std::string errorLog = prefix + "/error.log";
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // nginx must not outlive the test or benchmark that started it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The -e option names the error log for the time before the configuration is read.
        execl(nginx.c_str(), nginx.c_str(), "-p", prefixArg.c_str(), "-c", conf.c_str(), "-e",
              errorLog.c_str(), nullptr);
        // Reached only if exec fails. _exit leaves the parent's exit handlers and buffered output
        // alone, and the wait loop then sees a child that has ended.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Asked before the connection test, so a child already seen to have exited is not taken
        // for a running server just because another process answers on the port.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return false;  // nginx gave up, most likely on a port taken meanwhile
        if (Accepts(port)) {
            pid_ = pid;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child neither exited nor accepted within ten seconds; it is killed and reaped so that no
    // zombie stays behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

NginxPeer::~NginxPeer() {
    Stop();
    RemoveTree(folder_);
}

// The path is appended as it stands and needs its leading slash.
std::string NginxPeer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void NginxPeer::Stop() {
    // Makes a second call harmless, as from the destructor after an explicit Stop. It also keeps
    // kill from getting zero or a negative pid, which would signal a whole group of processes.
    if (pid_ <= 0)
        return;
    // SIGTERM is nginx's fast shutdown: the master ends its workers, then itself.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace zn::test
