/*
 * Locates the preferences and shared data folders, checks their permission bits and repairs them.
 * Checks and repairs share one umask-reduced target: ModeGrants asks for no bit that a repair
 * would withhold, so a repaired entry passes the next check. Path-based functions normalize the
 * path and open a descriptor, and the repairs then work on that descriptor, so check and change
 * concern the same entry. A recursive repair fixes the top entry first, then walks below it,
 * collecting failures rather than stopping at one.
 */
#include "core/file/Folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/file/File.h"
#include "core/file/Paths.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"

namespace Corvanth::File {
namespace {

// The mode a repair sets: the asked mode reduced by the umask, never other-write.
mode_t Target(mode_t mode) {
    // With umask 022, 0777 becomes 0755 and 0666 becomes 0644; with umask 0 they become 0775 and
    // 0664.
    return mode & ~zn::platform::GetUmask() & ~static_cast<mode_t>(0002);
}

// The bits `flags` ask for, as the repair target keeps them.
mode_t Wanted(int flags) {
    // Without this reduction a repaired entry could still fail its check. Under umask 022, read
    // plus write asks for 0664, and masking with 0755 leaves 0644, just what a repair to 0666
    // sets.
    mode_t keep = Target(0777);
    mode_t wanted = 0;
    if (flags & kAccessRead) {
        wanted |= 0444;
    }
    if (flags & kAccessWrite) {
        wanted |= 0220;
    }
    if (flags & kAccessExecute) {
        wanted |= 0111;
    }
    return wanted & keep;
}

bool ModeGrants(mode_t mode, int flags) {
    mode_t wanted = Wanted(flags);
    return (mode & wanted) == wanted;
}

// On an entry opened with OpenEntryNoFollow.
bool HasModeAccessFd(int fd, int flags) {
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !ModeGrants(sb.st_mode, flags)) {
        return false;
    }
    return (flags & kAccessWrite) == 0 || !zn::platform::IsImmutable(fd);
}

// The caller keeps ownership of `fd`. `mode` has to contain the bits `flags` ask for, or the last
// check fails even after a successful change: 0666 cannot satisfy kAccessExecute unless the umask
// removes the execute bits.
bool EnsureAccessFd(int fd, mode_t mode, int flags) {
    // A world-writable entry is repaired even when the access is there.
    struct stat sb;
    if (HasModeAccessFd(fd, flags) && fstat(fd, &sb) == 0 && (sb.st_mode & 0002) == 0) {
        return true;
    }
    // This comes before the mode change because the system refuses chmod on an immutable entry.
    if (!zn::platform::ClearImmutable(fd)) {
        return false;
    }
    if (zn::platform::ChmodEntry(fd, Target(mode)) != 0) {
        return false;
    }
    return HasModeAccessFd(fd, flags);
}

// Repairs the entries of the folder `dirFd`; walks sub-folders while the budget
// lasts. Never follows a link: entries are opened without following, and only
// regular files and folders are changed or entered.
bool RepairWalk(int dirFd, mode_t mode, int flags, int budget) {
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate. `dirFd`
    // stays open for the lookups by name below and for the caller, who closes it.
    int streamFd = dup(dirFd);
    DIR* dir = streamFd >= 0 ? fdopendir(streamFd) : nullptr;
    if (dir == nullptr) {
        if (streamFd >= 0) {
            close(streamFd);
        }
        return false;
    }
    bool result = true;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // Following ".." would take the repair out of the folder, and "." would walk the same
        // folder again until the budget ran out.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
            std::strcmp(name, ".DS_Store") == 0) {
            continue;
        }
        int fd = zn::platform::OpenEntryNoFollow(dirFd, name);
        if (fd < 0) {
            result = false;
            continue;
        }
        struct stat sb;
        bool isDir = false;
        // Other kinds of entry, such as pipes, are passed over without making the result false.
        if (fstat(fd, &sb) == 0 && (S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode))) {
            isDir = S_ISDIR(sb.st_mode);
            if (!EnsureAccessFd(fd, mode, flags)) {
                result = false;
            }
        }
        close(fd);
        // The folder has been repaired by now, which may be what makes it readable for this open.
        // A failed repair still lets the walk try to enter. O_NOFOLLOW refuses the name if it has
        // become a link since the first open.
        if (isDir && budget > 0) {
            int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                result = false;
                continue;
            }
            if (!RepairWalk(sub, mode, flags, budget - 1)) {
                result = false;
            }
            close(sub);
        }
    }
    closedir(dir);
    return result;
}

}  // namespace

std::string GetPreferencesFolder() {
    return zn::platform::GetFolder(zn::platform::Folder::Preferences, true);
}

std::string GetSharedDataFolder() {
    std::string users = zn::platform::GetFolder(zn::platform::Folder::Users, true);
    if (users.empty()) {
        return "";
    }
    char buf[1025];
    std::snprintf(buf, sizeof buf, "%s/Shared/Corvanth", users.c_str());
    return buf;
}

std::string GetFolder(bool preferences) {
    return preferences ? GetPreferencesFolder() : GetSharedDataFolder();
}

bool EnsureFolder(bool preferences) {
    std::string folder = GetFolder(preferences);
    if (folder.empty()) {
        return false;
    }
    if (IsDirectory(folder.c_str())) {
        return RepairPermissionsRecursive(folder.c_str(), true);
    }
    return CreateDirectory(folder.c_str(), true, true);
}

// Tests the owner's read bit, not whether the current process can read the folder.
bool IsFolderReadable(bool preferences) {
    std::string folder = GetFolder(preferences);
    struct stat sb;
    return !folder.empty() && stat(folder.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) &&
           (sb.st_mode & 0400) != 0;
}

bool HasOwnerAccess(const char* path, int flags) {
    std::string p = NormalizedPath(path);
    struct stat sb;
    // NormalizedPath turns null into an empty string, so it may run before this null test.
    if (path == nullptr || stat(p.c_str(), &sb) != 0) {
        return false;
    }
    if (((flags & kAccessRead) && !(sb.st_mode & 0400)) ||
        ((flags & kAccessExecute) && !(sb.st_mode & 0100))) {
        return false;
    }
    if (flags & kAccessWrite) {
        if (!(sb.st_mode & 0200)) {
            return false;
        }
        int fd = zn::platform::OpenEntryNoFollow(AT_FDCWD, p.c_str());
        // An entry that cannot be opened counts as not immutable, leaving the answer to the mode
        // bits.
        bool immutable = fd >= 0 && zn::platform::IsImmutable(fd);
        if (fd >= 0) {
            close(fd);
        }
        return !immutable;
    }
    return true;
}

bool HasModeAccess(const char* path, int flags) {
    if (path == nullptr) {
        return false;
    }
    std::string p = NormalizedPath(path);
    struct stat sb;
    if (stat(p.c_str(), &sb) != 0 || !ModeGrants(sb.st_mode, flags)) {
        return false;
    }
    if ((flags & kAccessWrite) == 0) {
        return true;
    }
    int fd = zn::platform::OpenEntry(AT_FDCWD, p.c_str());
    bool immutable = fd >= 0 && zn::platform::IsImmutable(fd);
    if (fd >= 0) {
        close(fd);
    }
    return !immutable;
}

bool ClearImmutableFlags(const char* path) {
    if (path == nullptr) {
        return false;
    }
    int fd = zn::platform::OpenEntryNoFollow(AT_FDCWD, NormalizedPath(path).c_str());
    if (fd < 0) {
        return false;
    }
    bool clear = zn::platform::ClearImmutable(fd);
    close(fd);
    return clear;
}

bool EnsureAccess(const char* path, int mode, int flags) {
    if (path == nullptr) {
        return false;
    }
    int fd = zn::platform::OpenEntryNoFollow(AT_FDCWD, NormalizedPath(path).c_str());
    if (fd < 0) {
        return false;
    }
    struct stat sb;
    // Unlike the walk, which skips other kinds of entry, this reports failure for them and leaves
    // them unchanged.
    bool ok = fstat(fd, &sb) == 0 && (S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode)) &&
              EnsureAccessFd(fd, static_cast<mode_t>(mode), flags);
    close(fd);
    return ok;
}

// One mode serves the whole tree: with `directoryMode` and umask 022, a regular file at 0644 also
// lacks wanted bits and becomes 0755.
bool RepairPermissionsRecursive(const char* path, bool directoryMode) {
    mode_t mode = directoryMode ? 0777 : 0666;
    int flags = directoryMode ? (kAccessRead | kAccessWrite | kAccessExecute) : (kAccessRead | kAccessWrite);
    bool result = EnsureAccess(path, static_cast<int>(mode), flags);
    if (path == nullptr) {
        return false;
    }
    int dirFd = open(NormalizedPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        return result;  // a file: nothing below it
    }
    // Budget 10 handles the direct entries and each level down spends one, so entries at level 11
    // are repaired with budget 0 and not entered.
    if (!RepairWalk(dirFd, mode, flags, 10)) {
        result = false;
    }
    close(dirFd);
    return result;
}

}  // namespace Corvanth::File

namespace Corvanth::Process {

// Uses the effective id, so a set-user-ID root program counts as root whoever started it.
bool IsRoot() {
    return geteuid() == 0;
}

}  // namespace Corvanth::Process
