// The application's crash reporter: finds the separate error reporter
// "Corvanth Error.app", installs the crash capture with ReportCrashAndExit as
// its callback, and on a crash writes the report and starts the reporter with
// its path, then ends the process with status 1.
//
// The one CrashReporter is made on first use and never freed. Its first use
// comes from start-up on the main thread, before other threads run; after
// start-up only the crash-handling thread reads it, so it takes no lock.
// When the process runs as root, only a reporter that passes the launch check
// (inside the running bundle or the product family folder, no link, nothing
// writable by others, trusted owners) is remembered, and it is checked again
// just before it is started.
#pragma once

#include <string>
#include <vector>

#include "crash/CrashCapture.h"
#include "crash/CrashReport.h"

using ReportInfoCallback = void (*)(CrashReportInfo* info, CrashReportFile* file);

class CrashReporter {
  public:
    static CrashReporter* Instance();

    std::string GetReporterPath() const { return reporterPath_; }
    // Stores `path` when it names a directory (an application bundle is one).
    bool SetReporterPath(const std::string& path);
    void AddAttachment(const std::string& path);
    // Stores the callback and installs the capture; always true.
    bool Install(ReportInfoCallback callback);

    bool ReportCrash(const CrashInfo* crash);
    // The report's file and info (the caller frees it), or null when the report
    // could not be made or a section failed.
    CrashReportInfo* WriteReport(const CrashInfo* crash);
    bool LaunchReporter(const CrashReportInfo* info);

  private:
    CrashReporter() = default;

    ReportInfoCallback reportInfo_ = nullptr;
    std::vector<std::string> attachments_;
    std::string reporterPath_;
};

// Looks for "Corvanth Error.app" inside the running bundle's Contents/MacOS,
// beside the bundle, in the folder above and in `directory`, keeps the first
// found and installs the capture. The build number is not read.
void InstallErrorReporter(const std::string& directory, int build);

// The crash callback: report, then _Exit(1).
[[noreturn]] int ReportCrashAndExit(const CrashInfo* crash);
// The report-info callback: project 127, the bundle's name and version.
void FillErrorReportInfo(CrashReportInfo* info, CrashReportFile* file);
