// Test support: temporary folders that clean up after themselves, small file
// and data helpers, scoped environment variables, a raw loopback exchange, and
// child processes (optionally dropped to the unprivileged uid/gid 65534) whose
// exit status or signal a test can read.
//
// Everything here is for tests only. A TempDir is owned by the test that made
// it; children are forked from the calling thread and waited for by it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zn::test {

// The unprivileged identity tests drop to (the conventional "nobody").
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// A fresh folder under $TMPDIR (or /tmp), removed with all its contents when the
// object goes away. With `writableByNobody`, the folder is owned by 65534 so a
// dropped child may write into it.
class TempDir {
  public:
    explicit TempDir(bool writableByNobody = false);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Removes a tree without following symbolic links. Errors are ignored.
void RemoveTree(const std::string& path);

// Writes `data` to `path` (created or truncated); returns false on failure.
bool WriteFile(const std::string& path, const std::string& data);
// Reads a whole file; returns "" when it cannot be read.
std::string ReadFile(const std::string& path);

// What ModeOf answers when nothing is at the path (no real mode has these bits).
inline constexpr mode_t kNoMode = 0xFFFF;
// Whether an entry is at `path` (a dangling symbolic link counts).
bool Exists(const std::string& path);
// The permission bits (07777) of the entry itself (a symbolic link is not
// followed), or kNoMode.
mode_t ModeOf(const std::string& path);
// The kind bits (S_IFMT: S_IFREG, S_IFDIR, S_IFLNK, ...) of the entry itself,
// or 0 when nothing is there.
mode_t KindOf(const std::string& path);

// `size` pseudo-random bytes, the same for the same seed; a shorter run is the
// start of a longer one.
std::string RandomBytes(size_t size, unsigned seed);

// Seeds rand() so that its next `n` draws of rand() % 100 fall strictly and stay
// above 0: a server list of `n` fresh, equal servers then sorts into the order
// they were added. Small `n` only (the search tries seeds until one fits).
void SeedRandForFallingDraws(size_t n);

// Sends `request` verbatim to 127.0.0.1:`port` and reads until the peer closes
// the connection; "" when nothing accepts the connection.
std::string ExchangeOnLoopback(int port, const std::string& request);

// How a child ended.
struct ChildStatus {
    bool exited = false;  // ended by exit(); `code` holds the status
    int code = -1;
    bool signaled = false;  // killed by a signal; `signal` holds it
    int signal = 0;

    bool ExitedWith(int c) const { return exited && code == c; }
    std::string Describe() const;
};

// Decodes a waitpid() status word.
ChildStatus DecodeWaitStatus(int status);

// Runs `fn` in a forked child and waits for it; the child exits with fn's value.
// With `dropToNobody`, the child first drops supplementary groups, gid and uid to
// 65534 (it must start as root to do so; it exits 125 when the drop fails).
// Uncaught exceptions in the child exit 124.
ChildStatus RunInChild(const std::function<int()>& fn, bool dropToNobody = false);

// Runs `fn` in a child dropped to 65534 (see RunInChild).
inline ChildStatus RunAsNobody(const std::function<int()>& fn) {
    return RunInChild(fn, true);
}

// Runs a program (argv[0] is looked up on PATH) and waits for it, optionally as
// 65534. Its standard output is captured into `out` when given.
ChildStatus RunCommand(const std::vector<std::string>& argv, bool dropToNobody = false,
                       std::string* out = nullptr);

// Drops the calling process to 65534; returns false when that fails.
bool DropToNobody();

// Sets (or, with nullopt, removes) an environment variable for the scope and
// restores what was there before. Threads that read the variable meanwhile
// must not run while it changes.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace zn::test
