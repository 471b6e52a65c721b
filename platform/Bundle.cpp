/*
 * Recognises bundles by the text of a path and touches the file system only to resolve the running
 * executable, read the property list and check that a file exists. MainBundlePath goes from
 * executable to bundle; BundleExecutablePath goes the other way.
 */
#include "platform/Bundle.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace zn::platform {

namespace {

constexpr std::string_view kExecutableKey = "CFBundleExecutable";

// "/x" and "x" both give an empty parent; MainBundlePath turns that into "/".
std::string_view Parent(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view Name(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string SelfExecutablePath() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the length comes from its result.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string BundleOfExecutable(const std::string& executable) {
    // These views point into `executable`, hence the copy on return. "/opt/X.app/Contents/MacOS/x"
    // is peeled to "/opt/X.app" in three steps.
    std::string_view macos = Parent(executable);
    std::string_view contents = Parent(macos);
    std::string_view bundle = Parent(contents);
    if (Name(macos) != "MacOS" || Name(contents) != "Contents")
        return {};
    std::string_view name = Name(bundle);
    // A folder called just ".app" has no name before the suffix and does not count.
    if (name.size() <= 4 || !name.ends_with(".app"))
        return {};
    return std::string(bundle);
}

std::string MainBundlePath() {
    std::string exe = SelfExecutablePath();
    if (exe.empty())
        return {};
    std::string bundle = BundleOfExecutable(exe);
    if (!bundle.empty())
        return bundle;
    std::string_view folder = Parent(exe);
    return folder.empty() ? std::string("/") : std::string(folder);
}

bool ReadBundleInfo(const std::string& bundle, PlistValue* info) {
    return ReadPlistFile(bundle + "/Contents/Info.plist", info);
}

std::string BundleExecutablePath(const std::string& bundle) {
    std::string base = bundle;
    // With "X.app/" Name would return an empty string, so trailing slashes go first; a lone "/"
    // stays.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    PlistValue info;
    std::string name;
    if (ReadBundleInfo(base, &info))
        name = info.FindString(kExecutableKey);
    if (name.empty()) {
        std::string_view own = Name(base);
        if (own.ends_with(".app"))
            own.remove_suffix(4);
        name = std::string(own);
    }
    if (name.empty())
        return {};
    std::string path = base + "/Contents/MacOS/" + name;
    return IsRegularFile(path) ? path : std::string();
}

std::string BundleResourcesPath(const std::string& bundle) {
    return bundle + "/Contents/Resources";
}

}  // namespace zn::platform
