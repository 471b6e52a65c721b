/*
 * Turns a Folder value into a path, from the platform root when one is set and otherwise from the
 * XDG variables, HOME and the user-dirs file. The environment and that file are read again on each
 * call, so an answer can change while the program runs. Ordinary folders are made only on request,
 * through MakeFolders, and the private ones go through MakePrivate, which also checks owner and
 * mode. Failures along the way end as an empty string, which callers must test for.
 */
#include "platform/Folders.h"

#include "platform/Environment.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/SmallFile.h"

namespace zn::platform {
namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// $XDG_<name>, else $HOME/<fallback>; "" when neither is set. Relative XDG
// values are ignored, as the base-directory convention says.
std::string XdgBase(const char* variable, const char* homeRelative) {
    std::string v = Env(variable);
    if (!v.empty() && v[0] == '/') {
        return v;
    }
    std::string home = Env("HOME");
    return home.empty() ? "" : home + "/" + homeRelative;
}

// mkdir -p with 0777 as reduced by the umask.
bool MakeFolders(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    // The search starts at 1 so that the leading slash does not yield an empty prefix. For
    // "/a/b/c" the loop makes "/a" and "/a/b", and the mkdir after it makes "/a/b/c".
    for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
        std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            return false;
        }
    }
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        return false;
    }
    // EEXIST is also what mkdir answers when a plain file has the name, so the result is checked.
    // stat follows links, so a link to a folder is accepted here, unlike in MakePrivate.
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// A folder only this user may enter: created 0700 when missing; an existing one
// must be a real folder (not a link) owned by the effective user, and loses any
// group or other bits.
bool MakePrivate(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    size_t cut = path.find_last_of('/');
    // Missing parents are made with the ordinary mode; only the last component becomes private. A
    // cut of 0 means the parent is "/", which needs no making.
    if (cut != std::string::npos && cut > 0 && !MakeFolders(path.substr(0, cut))) {
        return false;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != geteuid()) {
        return false;
    }
    // Reached only once lstat has shown a real folder of this user, so the chmod does not follow a
    // link seen there. For example, 0750 has 050 left under the mask and is set to 0700, while
    // 0500 passes unchanged.
    if ((sb.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
        return false;
    }
    return true;
}

// $XDG_RUNTIME_DIR/zentrove when that folder is the user's own with mode 0700,
// else $XDG_CACHE_HOME/zentrove (~/.cache/zentrove).
std::string PrivateBase() {
    std::string runtime = Env("XDG_RUNTIME_DIR");
    struct stat sb;
    // This folder is only examined, not created or repaired: if it is missing, is a link or has
    // mode 0750, the cache folder is used instead.
    if (!runtime.empty() && runtime[0] == '/' && lstat(runtime.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) &&
        sb.st_uid == geteuid() && (sb.st_mode & 0777) == 0700) {
        return runtime + "/zentrove";
    }
    std::string cache = XdgBase("XDG_CACHE_HOME", ".cache");
    return cache.empty() ? "" : cache + "/zentrove";
}

// The user-dirs.dirs entry `key` ("XDG_DESKTOP_DIR"): its quoted value with a
// leading "$HOME" expanded; an absolute path only. Else $HOME/<fallback>.
std::string UserDir(const std::string& configBase, const char* key, const char* fallback) {
    std::string home = Env("HOME");
    std::string text;
    if (!configBase.empty() && ReadSmallFile(configBase + "/user-dirs.dirs", &text) == 0) {
        const std::string prefix = std::string(key) + "=\"";
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            // rfind from position 0 is a starts-with test, so an indented or commented entry does
            // not match. The length check asks for one character beyond the prefix; otherwise the
            // opening quote of a line cut off right after it would pass as the closing one.
            if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"')
                continue;
            std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            // Only a whole "$HOME" counts. With HOME=/home/u, "$HOME/Desk" becomes "/home/u/Desk",
            // while "$HOMEX/Desk" stays as it is and then fails the absolute-path test.
            if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
                if (home.empty())
                    continue;
                value = home + value.substr(5);
            }
            // The first usable entry wins; after an unusable one the scan goes on to later lines.
            if (!value.empty() && value[0] == '/')
                return value;
        }
    }
    return home.empty() ? "" : home + "/" + fallback;
}

}  // namespace

std::string GetFolder(Folder folder, bool create) {
    std::string root = GetSetting(Setting::kPlatformRoot);
    // Stops at one character, so that a root of "/" is not emptied and mistaken for no root at
    // all.
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    std::string path;
    bool isPrivate = folder == Folder::Temporary || folder == Folder::Scratch;
    if (!root.empty()) {
        switch (folder) {
            case Folder::Users:
                path = root + "/Users";
                break;
            case Folder::Preferences:
                path = root + "/Library/Preferences";
                break;
            case Folder::UserLibrary:
                path = root + "/Library";
                break;
            case Folder::Temporary:
                path = root + "/tmp";
                break;
            case Folder::Scratch:
                path = root + "/scratch";
                break;
            case Folder::Desktop:
                path = root + "/Desktop";
                break;
            case Folder::Documents:
                path = root + "/Documents";
                break;
        }
    } else {
        std::string data = XdgBase("XDG_DATA_HOME", ".local/share");
        std::string config = XdgBase("XDG_CONFIG_HOME", ".config");
        switch (folder) {
            case Folder::Users: {
                std::string shared = GetSetting(Setting::kSharedUsersFolder);
                // A relative shared folder is ignored and the per-user one is used, as if the
                // setting were empty.
                path = !shared.empty() && shared[0] == '/' ? shared
                       : data.empty()                      ? ""
                                                           : data + "/zentrove/Users";
                break;
            }
            case Folder::Preferences:
                path = config.empty() ? "" : config + "/zentrove/Preferences";
                break;
            case Folder::UserLibrary:
                path = data.empty() ? "" : data + "/zentrove/Library";
                break;
            case Folder::Temporary:
            case Folder::Scratch: {
                std::string base = PrivateBase();
                // The base must be made private before the folder inside it. Left to the final
                // MakePrivate, a missing base would count as a mere parent and get the wider mode
                // of MakeFolders.
                if (base.empty() || !MakePrivate(base)) {
                    return "";
                }
                path = base + (folder == Folder::Temporary ? "/tmp" : "/scratch");
                break;
            }
            case Folder::Desktop:
                path = UserDir(config, "XDG_DESKTOP_DIR", "Desktop");
                break;
            case Folder::Documents:
                path = UserDir(config, "XDG_DOCUMENTS_DIR", "Documents");
                break;
        }
    }
    // Paths taken from a setting or the user-dirs file may end in slashes: "/srv/users/" becomes
    // "/srv/users", and "/" stays.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path.empty()) {
        return "";
    }
    if (isPrivate) {
        return MakePrivate(path) ? path : "";
    }
    if (create && !MakeFolders(path)) {
        return "";
    }
    return path;
}

}  // namespace zn::platform
