// For the crash tests: a bundle around a copy of crash_child in a fresh folder,
// the stand-in reporter placed where a case asks, and the child run in it.
//
// The child is a copy (not a link: the program finds its bundle from its real
// path) at <folder>/<name>.app/Contents/MacOS/crash_child (or the program the
// bundle was made around); its reports land in
// <folder>/Errors and the reporter's record in <folder>/record. The folder is
// writable by the unprivileged user the children drop to.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/testsupport/TestSupport.h"

namespace zn::test {

class CrashBundle {
  public:
    explicit CrashBundle(const std::string& name = "Test");
    // The same around a copy of `program` (kept under its own file name).
    CrashBundle(const std::string& name, const std::string& program);

    const std::string& folder() const { return dir_.path(); }
    std::string bundle() const { return dir_ / (name_ + ".app"); }
    std::string executable() const { return bundle() + "/Contents/MacOS/" + executableName_; }
    std::string record() const { return dir_ / "record"; }
    std::string errors() const { return dir_ / "Errors"; }
    std::string platformRoot() const { return dir_ / "root"; }
    // The product family folder under the platform root.
    std::string familyFolder() const { return platformRoot() + "/Users/Shared/Zentrove"; }

    // Copies the stand-in reporter into `folder` as "Corvanth Error.app".
    void PlaceReporter(const std::string& folder) const;

    // Runs `crash_child <args...>` to its end, unprivileged when `drop`.
    ChildStatus Run(const std::vector<std::string>& args, bool drop, std::string* out = nullptr) const;

    // The report files in Errors.
    std::vector<std::string> Reports() const;
    // The reporter's record lines, waited for up to 5 s when `expected` > 0.
    std::vector<std::string> RecordLines(size_t expected) const;

    // The environment every child gets (shortened hang span, UTC, the record).
    std::vector<std::pair<std::string, std::string>> Environment() const;

  private:
    std::string name_;
    std::string executableName_;
    TempDir dir_{true};
};

// A child started in the background: its pid and its standard output. Every
// wait is bounded by kChildWaitMs; a child still running when the object goes
// is killed and reaped, so that a failed case leaves nothing behind that holds
// the test's output open.
struct RunningChild {
    static constexpr int kChildWaitMs = 60000;

    pid_t pid = -1;
    int out = -1;

    RunningChild() = default;
    RunningChild(RunningChild&& other) noexcept;
    RunningChild& operator=(RunningChild&&) = delete;
    ~RunningChild();

    // Reads lines until one equals `line`; false at the end of the output or
    // when no such line comes in time (`seen` then says so).
    bool WaitForLine(const std::string& line, std::string* seen = nullptr);
    // The child's end; one still running in time is killed, and the status
    // then shows SIGKILL. `pid` keeps naming it afterwards.
    ChildStatus Wait();

  private:
    bool reaped_ = false;
};
RunningChild StartCrashChild(const CrashBundle& bundle, const std::vector<std::string>& args, bool drop);

}  // namespace zn::test
