// Finding the error reporter, installing the capture, and the application's
// two callbacks.
#include "crash/CrashReporter.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/system/Process.h"
#include "core/system/RootLaunch.h"
#include "core/util/StringUtil.h"
#include "platform/Bundle.h"
#include "platform/PropertyList.h"

namespace {

// The reporter constants, fixed at build time.
constexpr char kModuleName[] = "Varnel Launcher";
constexpr int32_t kPriority = -1;
constexpr char kReporterName[] = "Corvanth Error.app";
constexpr int32_t kPlatform = 2;
constexpr int32_t kProjectId = 127;
constexpr int kPathBuffer = 1024;

// The four parts of a file version, each -1 until read.
struct FileVersion {
    int32_t parts[4] = {-1, -1, -1, -1};

    // Before a version is read this gives "-1.-1.-1.-1". Four ints of at most 11 characters, three
    // dots and the terminator need 48 bytes, so 64 never cuts the text.
    std::string ToString() const {
        char text[64];
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
        return text;
    }
};

// The bundle's "CorvanthFileVersion", else its "CFBundleVersion", read as four
// numbers; false, with the version unchanged, when neither gives them.
bool ReadFileVersion(const char* bundle, FileVersion* version) {
    if (bundle == nullptr || bundle[0] == '\0')
        return false;
    zn::platform::PlistValue info;
    if (!zn::platform::ReadBundleInfo(bundle, &info))
        return false;
    // Only an empty value moves on to the next key; the first key with text decides the result,
    // even when that text does not scan.
    for (const char* key : {"CorvanthFileVersion", "CFBundleVersion"}) {
        std::string text = info.FindString(key);
        if (text.empty())
            continue;
        int p[4];
        // The scan goes into a local array because "1.2" would fill two numbers and then fail; the
        // caller's parts change only after four matches. Text after the fourth number is ignored.
        if (std::sscanf(text.c_str(), "%d.%d.%d.%d", &p[0], &p[1], &p[2], &p[3]) == 4) {
            std::memcpy(version->parts, p, sizeof p);
            return true;
        }
        return false;
    }
    return false;
}

// A root process remembers only a reporter it may start.
bool Acceptable(const char* candidate) {
    // The effective user decides. For anyone but root, the directory test in SetReporterPath is
    // the only filter left.
    if (::geteuid() != 0)
        return true;
    Corvanth::Process::RootLaunchCheck check;
    return Corvanth::Process::CheckRootLaunchTarget(candidate, Corvanth::Process::ProductFamilyFolders(),
                                                    &check);
}

}  // namespace

CrashReporter* CrashReporter::Instance() {
    // Held through a pointer so that no destructor runs at exit: a crash during static destruction
    // still finds the reporter path and callback.
    static CrashReporter* instance = new CrashReporter;
    return instance;
}

bool CrashReporter::SetReporterPath(const std::string& path) {
    // A path that fails the test leaves the earlier reporterPath_ in place.
    if (!Corvanth::File::IsDirectory(path.c_str()))
        return false;
    reporterPath_ = path;
    return true;
}

void CrashReporter::AddAttachment(const std::string& path) {
    attachments_.push_back(path);
}

bool CrashReporter::Install(ReportInfoCallback callback) {
    // The callback is stored before the handler goes in, so a crash right after installation
    // already finds it.
    reportInfo_ = callback;
    InstallCrashHandler(ReportCrashAndExit);
    return true;
}

bool CrashReporter::ReportCrash(const CrashInfo* crash) {
    // This method owns the returned info and must keep it until LaunchReporter is done with it.
    // Without a report the reporter is not started.
    CrashReportInfo* info = WriteReport(crash);
    if (info == nullptr)
        return false;
    bool launched = LaunchReporter(info);
    delete info;
    return launched;
}

void InstallErrorReporter(const std::string& directory, int) {
    char bundle[kPathBuffer] = "";
    char beside[kPathBuffer] = "";
    Corvanth::Process::GetBundlePath(bundle, sizeof bundle);
    Corvanth::Process::GetBundleDirectory(beside, sizeof beside);

    char inside[kPathBuffer] = "";
    char contents[kPathBuffer] = "";
    char macos[kPathBuffer] = "";
    Corvanth::File::PathJoin(contents, sizeof contents, bundle, "Contents");
    Corvanth::File::PathJoin(macos, sizeof macos, contents, "MacOS");
    Corvanth::File::PathJoin(inside, sizeof inside, macos, kReporterName);

    char besidePath[kPathBuffer] = "";
    Corvanth::File::PathJoin(besidePath, sizeof besidePath, beside, kReporterName);

    char parent[kPathBuffer] = "";
    char abovePath[kPathBuffer] = "";
    {
        // The separator is removed first so that the split takes off the last folder name: a
        // `beside` of "/opt/suite/" leads to the reporter in "/opt".
        char trimmed[kPathBuffer] = "";
        Corvanth::Util::StrCopy(trimmed, beside, sizeof trimmed);
        Corvanth::File::RemoveTrailingSeparator(trimmed);
        Corvanth::File::SplitPath(trimmed, parent, sizeof parent, nullptr, 0);
        Corvanth::File::PathJoin(abovePath, sizeof abovePath, parent, kReporterName);
    }

    char given[kPathBuffer] = "";
    char givenPath[kPathBuffer] = "";
    Corvanth::Util::StrCopy(given, directory.c_str(), sizeof given);
    Corvanth::File::RemoveTrailingSeparator(given);
    Corvanth::File::PathJoin(givenPath, sizeof givenPath, given, kReporterName);

    CrashReporter* reporter = CrashReporter::Instance();
    // The order is the priority, and the first candidate to pass both tests ends the search.
    // Acceptable comes first so that a refused path is never stored. When none passes, the capture
    // is not installed at all.
    for (const char* candidate : {inside, besidePath, abovePath, givenPath}) {
        if (Acceptable(candidate) && reporter->SetReporterPath(candidate)) {
            reporter->Install(FillErrorReportInfo);
            return;
        }
    }
}

int ReportCrashAndExit(const CrashInfo* crash) {
    // The result is ignored because the process ends with status 1 either way. _exit skips exit
    // handlers and static destructors, which could hang or fault again in a crashed process.
    CrashReporter::Instance()->ReportCrash(crash);
    _exit(1);
}

void FillErrorReportInfo(CrashReportInfo* info, CrashReportFile*) {
    FileVersion version;
    char bundle[kPathBuffer] = "";
    Corvanth::Process::GetBundlePath(bundle, sizeof bundle);
    // A failed read is tolerated: the parts stay -1 and the build reads "Bootstrapper
    // -1.-1.-1.-1".
    ReadFileVersion(bundle, &version);
    char name[kPathBuffer] = "";
    // The bundle's last path component without its extension becomes the application name, so
    // "/Apps/Demo.app" is reported as "Demo".
    Corvanth::File::SplitPath(bundle, nullptr, 0, name, sizeof name);
    *Corvanth::Util::StrFindExtension(name) = '\0';
    // The language, reportPath and issueType fields are not touched here and keep the values they
    // came in with.
    info->projectId = kProjectId;
    info->application = name;
    info->build = "Bootstrapper " + version.ToString();
    info->module = kModuleName;
    info->priority = kPriority;
    info->platform = kPlatform;
}
