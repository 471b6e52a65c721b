/*
 * Searches a fixed list of folders for the error-reporter bundle and keeps the result in one
 * shared, mutex-guarded object, from which other code reads it.
 */
#include "tools/crash-standin/CrashReporter.h"

#include <vector>

#include "core/file/File.h"
#include "core/system/Process.h"

namespace {

constexpr char kReporterName[] = "Corvanth Error.app";
constexpr int kPathBuffer = 1025;

// The folder part of a path without its trailing separator; "" when it has none.
std::string FolderOf(const std::string& path) {
    // A path directly under the root, such as "/X.app", has its separator at 0 and also gives "",
    // so the root is not searched on its account.
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? "" : path.substr(0, cut);
}

}  // namespace

void InstallErrorReporter(const char* folder, int) {
    char bundle[kPathBuffer] = "";
    Corvanth::Process::GetBundlePath(bundle, sizeof bundle);
    std::string given = folder != nullptr ? folder : "";
    // Stops at one character so that a folder given as "/" stays the root instead of becoming
    // empty and being skipped.
    while (given.size() > 1 && (given.back() == '/' || given.back() == '\\'))
        given.pop_back();
    const std::string bundlePath = bundle;
    const std::vector<std::string> places = {
        bundlePath + "/Contents/MacOS",
        FolderOf(bundlePath),
        FolderOf(FolderOf(bundlePath)),
        given,
    };
    std::string found;
    for (const std::string& place : places) {
        // An empty place would otherwise turn into a candidate at the file system root.
        if (place.empty())
            continue;
        std::string candidate = place + "/" + kReporterName;
        if (Corvanth::File::GetPathType(candidate.c_str()) != 0) {
            found = candidate;
            break;
        }
    }
    // Stored even when empty, so a search that finds nothing clears the result of an earlier one.
    CrashReporter::Instance().SetReporterPath(found);
}

CrashReporter& CrashReporter::Instance() {
    static CrashReporter instance;
    return instance;
}

std::string CrashReporter::GetReporterPath() const {
    std::lock_guard lock(mutex_);
    return reporterPath_;
}

void CrashReporter::SetReporterPath(const std::string& path) {
    std::lock_guard lock(mutex_);
    reporterPath_ = path;
}
