/*
 * Decides whether a program found on disk may be started by a root process. The target is first
 * reduced to one executable path, then the permitted roots are gathered, and the path is walked
 * from a matching root down to the file, with type, owner and write bits checked at every step.
 * The first root that passes ends the search. Nothing is kept between calls, so each answer
 * reflects the file system and environment at that moment.
 */
#include "crash/internal/LaunchCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "core/system/Process.h"
#include "platform/Bundle.h"

namespace crash::internal {
namespace {

constexpr int kPathBuffer = 1024;

// Gives "" for an empty path and for one that realpath cannot resolve, such as a folder that does
// not exist.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr)
        return {};
    return resolved;
}

// "/a//" becomes "/a", while "/" stays as it is. TrustedBelow looks for the separator right after
// the root, so a root must not end in one.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The roots a root process may launch from, each as written and resolved.
std::vector<std::string> TrustedRoots() {
    std::vector<std::string> roots;
    auto add = [&roots](const std::string& root) {
        if (root.empty())
            return;
        roots.push_back(WithoutTrailingSlash(root));
        std::string real = RealPath(root);
        // roots.back() is the form just added, so a root without links is listed once. The
        // resolved form matters when the root is itself a link, which ComponentTrusted refuses as
        // written.
        if (!real.empty() && real != roots.back())
            roots.push_back(real);
    };
    char buffer[kPathBuffer] = "";
    if (Corvanth::Process::GetBundlePath(buffer, sizeof buffer))
        add(buffer);
    if (Corvanth::Process::GetBundleDirectory(buffer, sizeof buffer))
        add(WithoutTrailingSlash(buffer) + "/Apps/Zentrove");
    if (Corvanth::Process::GetSharedDataFolder(buffer, sizeof buffer) && buffer[0] != '\0')
        add(WithoutTrailingSlash(buffer) + "/Zentrove");
    return roots;
}

bool OwnerTrusted(uid_t owner) {
    if (owner == 0 || owner == ::geteuid() || owner == ::getuid())
        return true;
    // The elevation helper names the user who asked for it.
    const char* requester = ::getenv("PKEXEC_UID");
    if (requester == nullptr || *requester == '\0')
        return false;
    char* end = nullptr;
    unsigned long uid = std::strtoul(requester, &end, 10);
    // The whole value must be a number: "1000" can match owner 1000, "1000x" cannot.
    return *end == '\0' && static_cast<uid_t>(uid) == owner;
}

bool ComponentTrusted(const std::string& path, bool last) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !OwnerTrusted(st.st_uid))
        return false;
    return last ? S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 : S_ISDIR(st.st_mode);
}

// Walks `path` from `root` down, component by component.
bool TrustedBelow(const std::string& root, const std::string& path) {
    // The character after the prefix must be a slash: with root "/a/b", the path "/a/bc/x" is
    // refused because position 4 holds 'c'. The root itself is refused too, as nothing lies below
    // it.
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
        return false;
    if (!ComponentTrusted(root, false))
        return false;
    std::string current = root;
    size_t start = root.size() + 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        current += "/" + part;
        if (!ComponentTrusted(current, end == path.size()))
            return false;
        // For root "/r" and path "/r/A/x" the loop checks "/r/A" as a folder and "/r/A/x" as the
        // file; start then passes the path's size and the loop ends.
        start = end + 1;
    }
    return true;
}

}  // namespace

bool LaunchNeedsCheck() {
    return ::geteuid() == 0;
}

bool IsTrustedLaunchTarget(const std::string& target, std::string* executable) {
    std::string path = WithoutTrailingSlash(target);
    struct stat st {};
    if (path.empty() || path[0] != '/' || ::lstat(path.c_str(), &st) != 0)
        return false;
    // lstat does not follow a link, so a link to a bundle is not a directory here; it stays the
    // program path and fails later as a link.
    std::string program = S_ISDIR(st.st_mode) ? zn::platform::BundleExecutablePath(path) : path;
    if (program.empty())
        return false;
    for (const std::string& root : TrustedRoots()) {
        if (TrustedBelow(root, program)) {
            *executable = program;
            return true;
        }
    }
    return false;
}

}  // namespace crash::internal
