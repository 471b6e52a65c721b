// The core fatal-error path. See FatalError.h.
#include "crash/coredebug/FatalError.h"

#include <pwd.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/debug/DebugPrint.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/system/Process.h"
#include "core/system/RootLaunch.h"
#include "crash/coredebug/ThreadState.h"
#include "platform/Bundle.h"
#include "platform/ThreadList.h"
#include "platform/ThreadStop.h"

namespace Corvanth::Debug {
namespace {

// Carries one fatal error from the raise to the end of the process, using static storage.
// RaiseFatalError captures the caller's registers, claims the single record, fills it and passes
// it to HandleFatalError. That builds the paths, time stamp, title and texts in an order where
// later ones quote earlier ones, runs the registered callbacks and exits. Callbacks and the
// reporter configuration have to be in place before an error, because the handler only reads them.
// LaunchErrorReporter works as such a callback and depends on the report path having been recorded
// by then.
FatalErrorInfo g_info;
FatalErrorText g_text;
// Null while the record is free and &g_info while it is claimed; swapping from null is what makes
// a thread the owner.
std::atomic<FatalErrorInfo*> g_owner{nullptr};
// Goes from 0 to 1 once and is not put back, since the handler that set it ends the process.
std::atomic<int> g_inHandler{0};

// Zeroed at start, so reporterPath is empty until set-up fills it and LaunchErrorReporter does
// nothing before that.
ErrorReporterConfig g_config;
ReportInfoCallback g_reportInfo = nullptr;
char g_reportPath[1024];

FatalErrorCallback g_callbacks[kMaxFatalErrorCallbacks];
std::atomic<int> g_callbackCount{0};

// The state of the thread that raised the error, captured at the call.
CrashThreadState g_raisingState;

// Null text counts as empty. A longer text is cut to size - 1 characters and the result is
// terminated.
void CopyText(char* out, size_t size, const char* text) {
    if (size == 0)
        return;
    std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

// Appends within what is left of `out`.
__attribute__((format(printf, 3, 4))) void AppendFormat(char* out, size_t size, const char* format, ...) {
    size_t length = strnlen(out, size);
    // No room is left beyond the terminator. This also covers a size of 0 and a buffer without a
    // terminator, where strnlen returns the full size.
    if (length + 1 >= size)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(out + length, size - length, format, args);
    va_end(args);
}

// Stands in as the predicate for plain actions, because HandleFatalError skips an entry whose
// predicate is null.
bool AlwaysTrue(FatalErrorInfo*) {
    return true;
}

}  // namespace

ErrorReporterConfig* GetErrorReporterConfig() {
    return &g_config;
}
ReportInfoCallback GetReportInfoCallback() {
    return g_reportInfo;
}
void SetReportInfoCallback(ReportInfoCallback callback) {
    g_reportInfo = callback;
}
char* GetReportPath() {
    return g_reportPath;
}

const char* FatalErrorName(uint32_t code) {
    switch (code) {
        case kFatalException:
            return "Fatal Exception";
        case kAssertionFailure:
            return "Assertion Failure";
        default:
            return "Unknown Error";
    }
}

bool ResolveReporterForLaunch(const char* path, char* out, size_t size) {
    // Emptied first, so that every refusal below leaves "" behind.
    CopyText(out, size, "");
    if (path == nullptr || *path == '\0')
        return false;
    // Without root rights the path is passed on unchecked; the launch check below applies to
    // effective uid 0 alone.
    if (::geteuid() != 0) {
        CopyText(out, size, path);
        return true;
    }
    Corvanth::Process::RootLaunchCheck check;
    if (!Corvanth::Process::CheckRootLaunchTarget(path, Corvanth::Process::ProductFamilyFolders(), &check))
        return false;
    // Hands out the executable the check settled on rather than the path that came in, so the
    // caller starts what was examined.
    CopyText(out, size, check.executable.c_str());
    return true;
}

void FindErrorReporter(ErrorReporterConfig* config, const char* projectName, int32_t projectId,
                       int32_t build) {
    // Wipes the whole record, so anything set in it earlier, such as the inspector fields, has to
    // be set again after this call.
    std::memset(config, 0, sizeof *config);
    CopyText(config->projectName, sizeof config->projectName, projectName);
    config->projectId = projectId;
    config->buildNumber = build;
    char folder[1024] = "";
    // Without a bundle folder the project fields stay filled but both paths stay empty, so no
    // reporter will be started.
    if (!Corvanth::Process::GetBundleDirectory(folder, sizeof folder))
        return;
    char family[1024];
    Corvanth::File::PathJoin(family, sizeof family, folder, "Hollowmere.app");
    std::string reporter = zn::platform::BundleResourcesPath(family) + "/Error Reporter.app";
    std::string executable = zn::platform::BundleExecutablePath(reporter);
    char allowed[1024];
    // The resolved path in allowed serves as a yes or no here. The unresolved path is stored,
    // because LaunchErrorReporter resolves it again just before the start.
    if (!executable.empty() &&
        Corvanth::File::GetPathType(executable.c_str()) != Corvanth::File::PathKind::Absent &&
        ResolveReporterForLaunch(executable.c_str(), allowed, sizeof allowed))
        CopyText(config->reporterPath, sizeof config->reporterPath, executable.c_str());
    CopyText(config->bundleFolder, sizeof config->bundleFolder, folder);
}

void SetErrorReporterPath(const char* path) {
    CopyText(g_config.reporterPath, sizeof g_config.reporterPath, path);
}

bool AddFatalErrorCallback(FatalErrorAction action, FatalErrorPredicate predicate) {
    // Reserving the index first gives each registering thread its own slot. With 15 slots the
    // sixteenth call gets index 15, takes its increment back and is refused.
    int index = g_callbackCount.fetch_add(1);
    if (index >= kMaxFatalErrorCallbacks) {
        g_callbackCount.fetch_sub(1);
        return false;
    }
    g_callbacks[index] = {action, predicate};
    return true;
}

bool AddFatalErrorAction(FatalErrorAction action) {
    return AddFatalErrorCallback(action, AlwaysTrue);
}

int GetFatalErrorCallbackCount() {
    return g_callbackCount.load();
}

FatalErrorInfo* AcquireFatalErrorInfo(uint32_t code) {
    FatalErrorInfo* expected = nullptr;
    // The claim comes before the clearing below; otherwise a second error would wipe the record
    // that the first one is still using.
    if (!g_owner.compare_exchange_strong(expected, &g_info))
        return nullptr;
    std::memset(&g_text, 0, sizeof g_text);
    std::memset(&g_info, 0, sizeof g_info);
    g_info.textBuffer = &g_text;
    g_info.code = code;
    // The line of -1 keeps the line number out of the summary, which prints it only above 0.
    if (code == kFatalException) {
        g_info.reservedByte = 0;
        g_info.exitStatus = 1;
        g_info.line = -1;
    }
    return &g_info;
}

// Frees the record only if info is the current owner; with another pointer the exchange fails and
// the claim stands.
void ReleaseFatalErrorInfo(FatalErrorInfo* info) {
    FatalErrorInfo* expected = info;
    g_owner.compare_exchange_strong(expected, nullptr);
}

bool RaiseFatalError(uint32_t code, const char* text, int32_t line, const char* detail, uint32_t,
                     int32_t exitStatus) {
    // Taken before anything else, so that the state shows this call's caller.
    ucontext_t context;
    ::getcontext(&context);
    // Claimed before g_raisingState is written, as that state is shared and belongs to whoever
    // holds the record.
    FatalErrorInfo* info = AcquireFatalErrorInfo(code);
    if (info == nullptr)
        return false;
    zn::platform::InitializeThreadStops();  // for the report's thread listing
    zn::platform::ThreadRegisters registers{};
    zn::platform::RegistersFromSignalContext(&context, &registers);
    FillThreadState(registers, zn::platform::CurrentThreadId(), &g_raisingState);
    info->text = text;
    info->reserved1 = 0;
    info->line = line;
    info->code = code;
    info->exitStatus = exitStatus;
    info->detail = detail;
    info->thread = &g_raisingState;
    return HandleFatalError(info);
}

void FormatErrorSummary(char* out, size_t size, const FatalErrorInfo& info) {
    if (size == 0)
        return;
    out[0] = '\0';
    if (info.text != nullptr)
        AppendFormat(out, size, "%.127s", info.text);
    if (info.line > 0)
        AppendFormat(out, size, "(%u)", static_cast<unsigned>(info.line));
    AppendFormat(out, size, " : error %u: ", info.code);
    AppendFormat(out, size, "%s", info.textBuffer != nullptr ? info.textBuffer->title : "");
}

void FormatCriticalErrorText(char* out, size_t size, const FatalErrorInfo& info) {
    if (size == 0)
        return;
    out[0] = '\0';
    const FatalErrorText* text = info.textBuffer;
    AppendFormat(out, size, "This application has encountered a critical error:\n\n%s\n",
                 text != nullptr ? text->title : "");
    AppendFormat(out, size, "Program:\t%s\n", text != nullptr ? text->program : "");
    const char* source = info.text != nullptr ? info.text : "";
    const char* detail = info.detail != nullptr ? info.detail : "";
    // The same two fields change meaning with the code: for an assertion, text is the source file
    // and detail the expression; otherwise text is the exception and detail its description.
    if (info.code == kAssertionFailure) {
        AppendFormat(out, size, "File:\t%s\nLine:\t%d\n", source, info.line);
        AppendFormat(out, size, "Expression:\t%s\n", detail);
    } else {
        AppendFormat(out, size, "Exception:\t%s\n", source);
        AppendFormat(out, size, "\n%s\n\n", detail);
    }
    AppendFormat(out, size, "Crashed Thread:\t0x%08x\n",
                 info.thread != nullptr ? info.thread->threadPort : 0u);
}

void FormatLocalTime(char* out, size_t size) {
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // Dots separate the time parts because WriteInspectorReport uses the stamp in a file name;
    // 09:07:03 becomes 09.07.03.
    std::snprintf(out, size, "%04d-%02d-%02d %02d.%02d.%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Needs info->textBuffer to be set, since every step below writes into it.
bool HandleFatalError(FatalErrorInfo* info) {
    int expected = 0;
    if (!g_inHandler.compare_exchange_strong(expected, 1))
        return false;
    FatalErrorText* text = info->textBuffer;
    // Comes first because the errors folder is built from the bundle folder found here.
    FillBundlePaths(info);
    FormatLocalTime(text->timeStamp, sizeof text->timeStamp);
    Corvanth::File::PathJoin(text->errorsFolder, sizeof text->errorsFolder, text->bundleFolder, "Errors");
    // A failed creation is fine when the folder already exists; otherwise the report goes into the
    // bundle folder itself.
    if (!Corvanth::File::CreateDirectory(text->errorsFolder, false) &&
        !Corvanth::File::IsDirectory(text->errorsFolder))
        CopyText(text->errorsFolder, sizeof text->errorsFolder, text->bundleFolder);
    // A title already filled in is kept. Otherwise the low 16 bits give the short number, so
    // 0x13370001 becomes "ERROR #1 (0x13370001) Fatal Exception". This has to precede the summary
    // and the critical text, which both quote the title.
    if (text->title[0] == '\0')
        std::snprintf(text->title, sizeof text->title, "ERROR #%u (0x%08x) %s", info->code & 0xFFFFu,
                      info->code, FatalErrorName(info->code));
    FormatErrorSummary(text->summary, sizeof text->summary, *info);
    // The buffer opens with the summary line.
    Corvanth::Debug::Print(text->summary);
    FormatCriticalErrorText(text->criticalText, sizeof text->criticalText, *info);
    int count = g_callbackCount.load();
    // AddFatalErrorCallback raises the count before it refuses, so for a moment it can read above
    // the number of slots.
    if (count > kMaxFatalErrorCallbacks)
        count = kMaxFatalErrorCallbacks;
    // Actions run in the order of registration, so the report writer must be registered before the
    // launch, which returns early without a report path. The exit that follows is _exit, which
    // runs no atexit handlers or static destructors.
    for (int i = 0; i < count; ++i) {
        const FatalErrorCallback& entry = g_callbacks[i];
        if (entry.predicate != nullptr && entry.predicate(info) && entry.action != nullptr)
            entry.action(info);
    }
    ::_exit(info->exitStatus);
}

bool IsRepeatedError(FatalErrorInfo* info) {
    static const char* previousText = nullptr;
    static int32_t previousLine = 0;
    // Compares the text's address, not its characters: equal strings at two addresses count as
    // different errors.
    if (info->text == previousText && info->line == previousLine)
        return true;
    previousText = info->text;
    previousLine = info->line;
    return false;
}

// Appends to text, which must therefore hold a terminated string, possibly empty, on entry.
bool WriteDefaultReportInfo(char* text, size_t size) {
    AppendFormat(text, size, "Project: %d\n", g_config.projectId);
    AppendFormat(text, size, "Build: %d\n", g_config.buildNumber);
    AppendFormat(text, size, "Project Name: %s\n", g_config.projectName);
    AppendFormat(text, size, "%s\n", "");
    return true;
}

void LaunchErrorReporter(FatalErrorInfo* info) {
    if (info == nullptr || info->textBuffer == nullptr || g_config.reporterPath[0] == '\0' ||
        g_reportPath[0] == '\0')
        return;
    // Checked again here: the tree may have changed since set-up.
    char executable[1024];
    if (!ResolveReporterForLaunch(g_config.reporterPath, executable, sizeof executable))
        return;
    Corvanth::Process::LaunchOptions options;
    // The report's path is the only argument added for the reporter, which finds the file through
    // it.
    options.arguments.emplace_back(g_reportPath);
    Corvanth::Process::Launch(executable, options, nullptr);
}

// Tries the names in order, so earlier ones are preferred, and leaves "" when none has an existing
// executable. The destination must hold 1024 characters.
void FindBundleExecutable(char* destination, const char* const* names, int count, const char* folder) {
    destination[0] = '\0';
    for (int i = 0; i < count; ++i) {
        char path[1024];
        Corvanth::File::PathJoin(path, sizeof path, folder, names[i]);
        std::string executable = zn::platform::BundleExecutablePath(path);
        if (!executable.empty() &&
            Corvanth::File::GetPathType(executable.c_str()) != Corvanth::File::PathKind::Absent) {
            CopyText(destination, 1024, executable.c_str());
            return;
        }
    }
}

// Each output may be null and is then skipped. The name is the part after the last slash, so
// "/Apps/X.app" gives "X.app".
void GetBundlePaths(char* bundlePath, size_t bundleSize, char* bundleName, size_t nameSize, char* folder,
                    size_t folderSize) {
    char path[1024] = "";
    Corvanth::Process::GetBundlePath(path, sizeof path);
    if (bundlePath != nullptr)
        CopyText(bundlePath, bundleSize, path);
    if (bundleName != nullptr) {
        const char* slash = std::strrchr(path, '/');
        CopyText(bundleName, nameSize, slash != nullptr ? slash + 1 : path);
    }
    if (folder != nullptr) {
        char directory[1024] = "";
        Corvanth::Process::GetBundleDirectory(directory, sizeof directory);
        CopyText(folder, folderSize, directory);
    }
}

void FillBundlePaths(FatalErrorInfo* info) {
    FatalErrorText* text = info->textBuffer;
    GetBundlePaths(text->program, sizeof text->program, text->bundleName, sizeof text->bundleName,
                   text->bundleFolder, sizeof text->bundleFolder);
}

bool GetUserName(char* out, size_t size) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    // An entry too large for the buffer makes getpwuid_r fail and ends as false. The found strings
    // live in the local buffer, hence the copy before returning.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
        return false;
    CopyText(out, size, found->pw_name);
    return true;
}

bool GetComputerName(char* out, size_t size) {
    char name[256] = "";
    // One byte less than the buffer is offered, so the zeroed last byte still terminates a name
    // that was cut.
    if (::gethostname(name, sizeof name - 1) != 0)
        return false;
    CopyText(out, size, name);
    return true;
}

}  // namespace Corvanth::Debug
