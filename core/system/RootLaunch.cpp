/*
 * Decides whether a program may be started with root rights, and lists the product folders a
 * caller can pass as permitted roots. The check resolves the target to a real executable, picks
 * the first root that contains it, looks for symbolic links on the path as given, and then
 * examines each component from that root down. The first failed step ends the check and leaves its
 * path and reason in the caller's record. The answer describes the file system at the moment of
 * the check.
 */
#include "core/system/RootLaunch.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "core/file/Paths.h"
#include "core/system/Process.h"
#include "platform/Bundle.h"
#include "platform/Environment.h"

namespace Corvanth::Process {
namespace {

// GetSharedDataFolder refuses buffers below 1024 bytes, so this must not shrink.
constexpr int kPathBuffer = 1024;

// Clears the executable, so a record used before cannot still offer a path to launch after a
// refusal.
bool Refuse(RootLaunchCheck* out, std::string path, const char* failure) {
    out->executable.clear();
    out->path = std::move(path);
    out->failure = failure;
    return false;
}

std::optional<std::string> RealPath(const std::string& path) {
    // realpath needs room for PATH_MAX bytes when it is given a buffer.
    char real[PATH_MAX];
    if (path.empty() || realpath(path.c_str(), real) == nullptr)
        return std::nullopt;
    return std::string(real);
}

std::string WithoutTrailingSeparators(std::string path) {
    // A lone "/" is kept. The strip matters to the link tests, because lstat on "link/" follows
    // the link instead of reporting it.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// `path` is `root` itself or lies inside it (both real, without a trailing '/').
bool AtOrBelow(std::string_view path, std::string_view root) {
    // The root "/" already ends in the separator, so the general test below would look for a
    // second one and fail.
    if (root == "/")
        return !path.empty() && path.front() == '/';
    // The character after the root must be '/': "/a/b/c" lies in "/a/b", "/a/bc" does not.
    return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

bool OwnerAllowed(uid_t owner) {
    if (owner == 0 || owner == geteuid() || owner == getuid())
        return true;
    // Asked only when the owner is neither root nor one of our own ids. Without a known requester
    // the owner is refused.
    const std::optional<uint32_t> requester = zn::platform::GetElevationRequesterUid();
    return requester && owner == *requester;
}

// Where a symbolic link named `link` sits: its folder resolved, then its name.
std::optional<std::string> LinkLocation(const std::string& link) {
    const size_t slash = link.rfind('/');
    // Only the folder is resolved, since resolving the whole path would follow the link itself.
    // "/x" sits in "/", and a bare name in the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : link.substr(0, slash);
    const std::optional<std::string> real = RealPath(folder);
    if (!real)
        return std::nullopt;
    const std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
    return (*real == "/" ? "" : *real) + "/" + name;
}

// A symbolic link on `path` (as given) that lies at or below `realRoot`.
std::optional<std::string> LinkBelowRoot(const std::string& path, const std::string& realRoot) {
    // Tries each prefix that ends at a separator or at the end of the path: for "/a/b" these are
    // "/a" and "/a/b".
    for (size_t end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/')
            continue;
        const std::string prefix = path.substr(0, end);
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        const std::optional<std::string> at = LinkLocation(prefix);
        // A link above the root is passed over, so a root reached through a linked parent folder
        // still works. A link whose place cannot be resolved counts as a hit.
        if (!at || AtOrBelow(*at, realRoot))
            return prefix;
    }
    return std::nullopt;
}

}  // namespace

bool CheckRootLaunchTarget(const char* target, const std::vector<std::string>& roots, RootLaunchCheck* out) {
    const std::string given = WithoutTrailingSeparators(Corvanth::File::NormalizedPath(target));
    struct stat st;
    // stat follows links, so a link to a bundle folder is treated as a folder here; the link tests
    // come later.
    if (given.empty() || stat(given.c_str(), &st) != 0)
        return Refuse(out, given, "does not exist");
    const std::string executable = S_ISDIR(st.st_mode) ? zn::platform::BundleExecutablePath(given) : given;
    if (executable.empty())
        return Refuse(out, given, "names no executable");
    const std::optional<std::string> real = RealPath(executable);
    if (!real)
        return Refuse(out, executable, "cannot be resolved");

    std::vector<std::string> allowed;
    char bundle[kPathBuffer];
    if (GetBundlePath(bundle, sizeof bundle))
        allowed.emplace_back(bundle);
    allowed.insert(allowed.end(), roots.begin(), roots.end());
    const std::string* root = nullptr;
    std::string realRoot;
    for (const std::string& candidate : allowed) {
        const std::string named = WithoutTrailingSeparators(candidate);
        const std::optional<std::string> resolved = RealPath(named);
        // The executable must lie strictly inside the root; being the root itself is not enough.
        // Roots that do not resolve are skipped, and the program's own bundle is tried first.
        if (resolved && AtOrBelow(*real, *resolved) && *real != *resolved) {
            root = &candidate;
            realRoot = *resolved;
            break;
        }
    }
    if (!root)
        return Refuse(out, *real, "lies outside the program's bundle and the product family folder");

    const std::string named = WithoutTrailingSeparators(*root);
    // Tested on the root's name as supplied, because realRoot is already resolved and would no
    // longer show the link.
    if (lstat(named.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return Refuse(out, named, "is a symbolic link");
    // Both paths are walked because a bundle's executable path can hold links that the given
    // folder path does not.
    for (const std::string& path : {given, executable}) {
        if (std::optional<std::string> link = LinkBelowRoot(path, realRoot))
            return Refuse(out, *link, "is a symbolic link");
    }

    // From the root down to the executable, along the real path.
    for (size_t end = realRoot.size();;) {
        // For root "/Apps/X.app" and executable "/Apps/X.app/Contents/run", end takes the values
        // 11, 20 and 24, so the root, "Contents" and the file are each examined.
        const std::string component = real->substr(0, end);
        if (lstat(component.c_str(), &st) != 0)
            return Refuse(out, component, "cannot be examined");
        if (S_ISLNK(st.st_mode))
            return Refuse(out, component, "is a symbolic link");
        // Folders count as much as the file, since write access to a folder allows its entries to
        // be replaced. Mode 0755 passes, 0775 does not.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return Refuse(out, component, "is writable by group or others");
        if (!OwnerAllowed(st.st_uid))
            return Refuse(out, component, "is owned by another user");
        if (end >= real->size())
            break;
        end = real->find('/', end + 1);
        if (end == std::string::npos)
            end = real->size();
    }
    // Hands back the resolved path that was walked, not the one asked about, so a launch does not
    // go through the caller's spelling again.
    out->executable = *real;
    out->path.clear();
    out->failure.clear();
    return true;
}

std::vector<std::string> ProductFamilyFolders() {
    std::vector<std::string> roots;
    auto add = [&roots](const char* parent, const char* name) {
        std::string base = WithoutTrailingSeparators(parent);
        // Emptied so that a parent of "/" gives "/Zentrove" and not "//Zentrove".
        if (base == "/")
            base.clear();
        roots.push_back(base + "/" + name);
    };
    char buffer[kPathBuffer] = "";
    // The empty test is needed because GetBundleDirectory answers true with an empty text when the
    // bundle path has no separator.
    if (GetBundleDirectory(buffer, sizeof buffer) && buffer[0] != '\0')
        add(buffer, "Apps/Zentrove");
    if (GetSharedDataFolder(buffer, sizeof buffer) && buffer[0] != '\0')
        add(buffer, "Zentrove");
    return roots;
}

}  // namespace Corvanth::Process
