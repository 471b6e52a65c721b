// The core's own fatal-error path, apart from the application's crash
// reporter: one fatal error per process (an error raised here, or a fault the
// core exception server caught) fills one static text buffer, runs the
// registered fatal-error callbacks (by default the report writer and the
// reporter launch) and ends the process with the error's exit status.
//
// Everything is static: the record, its text buffer, the reporter
// configuration and the callback list; nothing on the path allocates except
// the symbol lookups of the report writer. The record, the in-handler flag and
// the callback count are taken atomically, so any thread may raise an error;
// a second one while the first is handled is refused. The configuration is
// written by set-up (before any error) and read by the handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/coredebug/BuildNumber.h"
#include "crash/walk/StackCapture.h"

namespace Corvanth::Debug {

inline constexpr uint32_t kFatalException = 0x13370001;
inline constexpr uint32_t kAssertionFailure = 0x13370002;

struct FatalErrorText {
    char summary[128];
    char title[128];
    char criticalText[2048];
    char program[1024];
    char bundleFolder[1024];
    char bundleName[64];
    char timeStamp[64];
    char errorsFolder[1024];
};

struct FatalErrorInfo {
    uint32_t reserved0;
    const char* text;  // the source file, or the exception text
    uint32_t reserved1;
    int32_t line;  // -1 for a fatal exception
    uint32_t code;
    uint8_t reservedByte;
    int32_t exitStatus;
    const char* detail;              // the failed expression, or the exception's description
    const CrashThreadState* thread;  // the failing thread
    FatalErrorText* textBuffer;
};

struct ErrorReporterConfig {
    char reporterPath[1024];
    char bundleFolder[1024];
    char projectName[64];
    char configurationName[64];
    int32_t projectId;
    int32_t buildNumber;
    int32_t inspectorProjectId;
    char inspectorBuildNumber[64];
    char inspectorPriority[16];
    char inspectorPlatform[32];
    char inspectorModule[32];
    char application[32];
};

using ReportInfoCallback = bool (*)(char* text, size_t size);
using FatalErrorAction = void (*)(FatalErrorInfo* info);
using FatalErrorPredicate = bool (*)(FatalErrorInfo* info);

struct FatalErrorCallback {
    FatalErrorAction action;
    FatalErrorPredicate predicate;
};
inline constexpr int kMaxFatalErrorCallbacks = 15;

// The process's one configuration, its report-info callback and the path of
// the latest report (recorded by the report writer, read by the launch).
ErrorReporterConfig* GetErrorReporterConfig();
ReportInfoCallback GetReportInfoCallback();
void SetReportInfoCallback(ReportInfoCallback callback);
char* GetReportPath();  // 1024 characters

const char* FatalErrorName(uint32_t code);

void FindErrorReporter(ErrorReporterConfig* config, const char* projectName, int32_t projectId,
                       int32_t build);
void SetErrorReporterPath(const char* path);
bool AddFatalErrorCallback(FatalErrorAction action, FatalErrorPredicate predicate);
bool AddFatalErrorAction(FatalErrorAction action);
int GetFatalErrorCallbackCount();

// Raises a fatal error with the calling thread's registers as its state.
// Returns only with false, when another fatal error is being handled.
bool RaiseFatalError(uint32_t code, const char* text, int32_t line, const char* detail, uint32_t ignored,
                     int32_t exitStatus);
FatalErrorInfo* AcquireFatalErrorInfo(uint32_t code);
void ReleaseFatalErrorInfo(FatalErrorInfo* info);
// Returns (false) only when another error is being handled.
bool HandleFatalError(FatalErrorInfo* info);

bool IsRepeatedError(FatalErrorInfo* info);
bool WriteDefaultReportInfo(char* text, size_t size);
void LaunchErrorReporter(FatalErrorInfo* info);

// The text builders of the handler, each within the given size.
void FormatErrorSummary(char* out, size_t size, const FatalErrorInfo& info);
void FormatCriticalErrorText(char* out, size_t size, const FatalErrorInfo& info);
void FormatLocalTime(char* out, size_t size);

void FindBundleExecutable(char* destination, const char* const* names, int count, const char* folder);
void GetBundlePaths(char* bundlePath, size_t bundleSize, char* bundleName, size_t nameSize, char* folder,
                    size_t folderSize);
void FillBundlePaths(FatalErrorInfo* info);

// The effective user's name ("<unknown>" is the caller's to supply) and the
// host name; false when there is none.
bool GetUserName(char* out, size_t size);
bool GetComputerName(char* out, size_t size);

// The reporter path as it may be started by this process: itself, or, with
// effective uid 0, the checked executable inside the bundle or the product
// family folder; "" when refused.
bool ResolveReporterForLaunch(const char* path, char* out, size_t size);

}  // namespace Corvanth::Debug
