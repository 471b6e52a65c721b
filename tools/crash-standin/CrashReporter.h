// The crash-reporting stand-in: finds the error-reporter application the way
// the crash reporter will, so that the bootstrap can name it, but installs no
// handler and writes no report (a crash simply ends the process). Replaced by
// the real crash reporter.
//
// The one CrashReporter lives from first use to exit. Any thread may call
// these; the reporter path is copied out under a lock.
#pragma once

#include <mutex>
#include <string>

// Looks for "Corvanth Error.app" in the main bundle's Contents/MacOS, beside
// the bundle, in the parent of the bundle's folder and in `folder` (its
// trailing separator removed), in this order; the first that exists becomes
// the reporter path ("" when none does). The build number is not used.
void InstallErrorReporter(const char* folder, int buildNumber);

class CrashReporter {
  public:
    static CrashReporter& Instance();

    // The reporter that the last InstallErrorReporter found; "" when none.
    std::string GetReporterPath() const;
    void SetReporterPath(const std::string& path);

  private:
    CrashReporter() = default;

    mutable std::mutex mutex_;
    std::string reporterPath_;
};
