/*
 * Carries out file operations with direct system calls: an OpParams record brings the path,
 * handle, flags and buffers in and takes counts, positions and info back out. Paths pass through
 * PosixPath or NormalizedPath before most calls, so a backslash counts as a separator. PosixOpen
 * builds the FileHandle that the read, write, seek, size and info functions work on and that
 * PosixClose frees. The handle caches its stat data: writing and resizing clear infoValid, and
 * Refresh runs fstat again when the info is next asked for. The only state shared between handles
 * is the exclusive-lock switch, read at each open.
 */
#include "core/file/PosixLayer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/Time.h"
#include "core/file/FileError.h"
#include "core/file/FileHandle.h"
#include "core/file/Paths.h"
#include "core/file/Preallocate.h"
#include "core/file/internal/Errors.h"
#include "core/file/internal/PosixPrimitives.h"
#include "platform/DirectoryReader.h"
#include "platform/FileSystem.h"

// The leaf: nothing in this unit runs an operation on a stack.
namespace Corvanth::File {
namespace {

using internal::Post;
using internal::SetCode;
using internal::SetSystemError;

// Relaxed order is enough for this switch because it guards no other data; an open sees either the
// old or the new value.
constinit std::atomic<bool> gExclusiveLock{false};

// 1970 -> 2000, in nanoseconds.
constexpr int64_t kEpochOffsetNs = Time::kUnixEpochToCoreEpochSeconds * Time::kNanosecondsPerSecond;

// isPlainFile is the top bit of the mode word (the regular-file bit).
constexpr mode_t kModeTopBit = 0x8000;
// PosixGetInfo tests the mode with this literal, so the build stops on a system whose regular-file
// bit is not 0x8000.
static_assert(S_IFREG == kModeTopBit);

// Paths are used whole (never cut to a fixed buffer), with '\\' turned into '/'.
std::string PosixPath(const char* path) {
    // The copy is a temporary: a c_str() taken from it directly in a call lasts only until that
    // full expression ends. Code that needs the text longer keeps the string in a local first.
    return NormalizedPath(path);
}

// Needed where the caller's text is examined as given, before any backslash has been turned into
// '/'.
bool IsSep(char c) {
    return c == '/' || c == '\\';
}

// Whatever is not a directory counts as a file, devices and pipes included.
uint32_t KindOf(const struct stat& sb) {
    return S_ISDIR(sb.st_mode) ? PathKind::Directory : PathKind::File;
}

// Turns one stat result into the handle's cached info and marks it valid. With keepSizes set in
// the extension, both size fields stay as the record had them and only time and kind are renewed.
void FillFromStat(FileHandle* handle, const struct stat& sb) {
    bool keepSizes = handle->extension != nullptr && handle->extension->keepSizes != 0;
    if (!keepSizes) {
        handle->info.size = static_cast<uint64_t>(sb.st_size);
        // Repeats the logical length rather than the blocks in use, so a sparse file reports the
        // same number in both fields.
        handle->info.allocatedSize = static_cast<uint64_t>(sb.st_size);
    }
    int64_t t = PosixSecondsToCoreTime(static_cast<int32_t>(sb.st_mtime));
    handle->info.time = t;
    handle->info.modificationTime = t;
    handle->info.kind = KindOf(sb);
    handle->infoValid = true;
}

// Brings the cached info up to date before it is handed out. Valid info is reused as it is, except
// with OpenFlag::NoCache, which costs an fstat on each call. After a failed fstat infoValid stays
// false, and PosixGetInfo returns that as its result.
void Refresh(FileHandle* handle) {
    if (handle->infoValid && (handle->openFlags & OpenFlag::NoCache) == 0) {
        return;
    }
    handle->infoValid = false;
    struct stat sb;
    if (fstat(handle->descriptor, &sb) != 0) {
        handle->info.kind = PathKind::Absent;
        return;
    }
    FillFromStat(handle, sb);
}

// Reads or writes `*count` bytes; a negative offset means the current position.
bool ReadBytes(FileHandle* handle, void* buffer, int64_t offset, uint32_t* count) {
    if (count == nullptr || *count == 0) {
        return true;
    }
    auto* out = static_cast<char*>(buffer);
    uint64_t want = *count;
    uint64_t done = 0;
    // One read may deliver less than was asked, so the loop goes on until the count is met, the
    // file ends or an error comes. Asking for 100 bytes with 60 left takes two rounds: the first
    // gives 60, the second 0, and the caller gets true with a count of 60.
    while (done < want) {
        ssize_t n = offset < 0 ? read(handle->descriptor, out + done, want - done)
                               : pread(handle->descriptor, out + done, want - done, offset);
        if (n < 0) {
            // A signal arriving before any byte was moved is no failure; the same request is
            // simply made again.
            if (errno == EINTR) {
                continue;
            }
            // Saved at once, since the reporting calls below could change errno.
            int err = errno;
            SetSystemError(err);
            Post(FileErrorFromErrno(err), "Posix Read (%d) - %s", err, handle->path);
            *count = static_cast<uint32_t>(done);
            return false;
        }
        if (n == 0) {
            int err = errno;
            SetSystemError(err);
            Post(kFileEndOfFile, "Posix Read (%d) - End of File - %s", err, handle->path);
            *count = static_cast<uint32_t>(done);
            // Reaching the end is a success with a short count. A caller tells it from a full read
            // by comparing counts or by the posted kFileEndOfFile.
            return true;
        }
        done += static_cast<uint64_t>(n);
        // pread leaves the descriptor's position alone, so the offset has to be moved on by hand
        // for the next round.
        if (offset >= 0) {
            offset += n;
        }
    }
    *count = static_cast<uint32_t>(done);
    return true;
}

bool WriteBytes(FileHandle* handle, const void* buffer, int64_t offset, uint32_t* count) {
    if (count == nullptr || *count == 0) {
        return true;
    }
    // Cleared before the first write, because even a write that fails halfway may have changed the
    // size and time.
    handle->infoValid = false;
    auto* in = static_cast<const char*>(buffer);
    uint64_t want = *count;
    uint64_t done = 0;
    while (done < want) {
        ssize_t n = offset < 0 ? write(handle->descriptor, in + done, want - done)
                               : pwrite(handle->descriptor, in + done, want - done, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes written for a non-zero request also ends the loop, under its own code, as
        // trying again could spin forever. The count then tells how much was written before that.
        if (n <= 0) {
            int err = errno;
            SetSystemError(err);
            Post(n < 0 ? FileErrorFromErrno(err) : kFileNothingWritten, "Posix Write (%d) - %s", err,
                 handle->path);
            *count = static_cast<uint32_t>(done);
            return false;
        }
        done += static_cast<uint64_t>(n);
        if (offset >= 0) {
            offset += n;
        }
    }
    *count = static_cast<uint32_t>(done);
    return true;
}

// Folds "." and ".." components and doubled separators, so that the text
// names the place the path names: a ".." removes the name before it, and at
// the root stays at the root, as the system resolves it. The root is kept as
// written ("/", or a leading "//"); a relative text keeps the ".." it cannot
// fold. A trailing separator, or a final "." or "..", leaves a '/' at the end.
void Fold(std::string& text) {
    // The "//" test must come first, since a text starting with two slashes also passes the test
    // for one.
    size_t root = text.compare(0, 2, "//") == 0 ? 2 : text.compare(0, 1, "/") == 0 ? 1 : 0;
    std::string out = text.substr(0, root);
    std::vector<size_t> names;  // where each kept name starts in `out`
    size_t pos = root;
    for (;;) {
        size_t slash = text.find('/', pos);
        size_t end = slash == std::string::npos ? text.size() : slash;
        std::string_view name(text.data() + pos, end - pos);
        // For "/a/b/../c", `out` grows to "/a/b/" with names starting at 1 and 3. The ".." cuts it
        // back to length 3, giving "/a/", then "c/" is added and its final slash dropped: "/a/c".
        if (name == "..") {
            if (!names.empty()) {
                out.resize(names.back());
                names.pop_back();
            } else if (root == 0) {
                // Not entered in `names`, so a following ".." cannot cancel it: "../../x" stays as
                // it is.
                out += "../";
            }
        } else if (!name.empty() && name != ".") {
            names.push_back(out.size());
            out += name;
            out += '/';
        }
        if (slash == std::string::npos) {
            bool endsInFolder = name.empty() || name == "." || name == "..";
            // Each kept name was added with a '/', which is taken off again when the text ended in
            // a plain name. The comparison with `root` keeps the root's own slash out of reach.
            if (!endsInFolder && out.size() > root) {
                out.pop_back();
            }
            break;
        }
        pos = slash + 1;
    }
    // `name` is a view into the old text, so the text may be replaced only after the loop is done.
    text = std::move(out);
}

// Makes one directory when it is missing; true when a directory is there.
// Makes one directory when it is missing; true when a directory is there. A
// failed mkdir records kFileDiskFull when the disk is full, else kFileFailed;
// something else in the way records kFileFailed only when `recordBlocked` is set.
bool EnsureDirectory(const std::string& path, bool recordBlocked) {
    // stat follows links, so a link to a directory counts as the directory being there.
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) {
        if (!S_ISDIR(sb.st_mode) && recordBlocked) {
            SetCode(kFileFailed);
        }
        return S_ISDIR(sb.st_mode);
    }
    // 0777 as reduced by the process umask; the umask itself is never changed.
    if (mkdir(path.c_str(), 0777) != 0) {
        SetCode(errno == ENOSPC ? kFileDiskFull : kFileFailed);
        return false;
    }
    if (geteuid() == 0) {
        // Give the folder to the login user; with no login record (services, CI)
        // there is nobody to give it to.
        const char* login = getlogin();
        // getpwnam turns the login name into a user id. The change of owner below passes -1 as
        // group, which leaves the group as it is, and its result is ignored: the folder exists
        // either way.
        struct passwd* pw = login != nullptr ? getpwnam(login) : nullptr;
        if (pw != nullptr) {
            (void)lchown(path.c_str(), pw->pw_uid, static_cast<gid_t>(-1));
        }
    }
    return true;
}

// Any origin other than Start and Current is taken as the end of the file.
int Whence(uint32_t origin) {
    return origin == Origin::Start ? SEEK_SET : origin == Origin::Current ? SEEK_CUR : SEEK_END;
}

}  // namespace

namespace internal {

// Answers false without recording an error code, unlike PosixUnsupported.
bool PosixQueryLayer(FileStackLayer**, OpParams*) {
    return false;
}

bool PosixSetWorkingDirectory(FileStackLayer**, OpParams* p) {
    if (p->path == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    return chdir(PosixPath(p->path).c_str()) == 0;
}

bool PosixClose(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    close(p->handle->descriptor);
    // The path lies in the same block behind the record, so one free releases both. The pointer in
    // the operation record is dead afterwards, as is any info pointer obtained through
    // PosixGetInfo.
    std::free(p->handle);
    return true;
}

// Records kFileNotDone, so a caller can tell an operation this layer does not offer from one that
// was tried and failed.
bool PosixUnsupported(FileStackLayer**, OpParams*) {
    SetCode(kFileNotDone);
    return false;
}

bool PosixGetWorkingDirectory(FileStackLayer**, OpParams* p) {
    // The cast also refuses sizes of 2^31 and above, which turn negative.
    if (p->outBuffer == nullptr || static_cast<int32_t>(p->outSize) <= 0) {
        SetCode(kFileFailed);
        return false;
    }
    p->outBuffer[0] = '\0';
    // getcwd fails when the folder and its terminator do not fit; it does not cut the path.
    return getcwd(p->outBuffer, p->outSize) != nullptr;
}

// Lists one directory and hands each file or folder to the callback, without descending.
// `linkKind` is supplied by the caller and decides what a followed link leads to, which keeps this
// function free of stack operations. False comes from a failed open, a failed lookup of an untyped
// entry, or a callback that answered false.
bool PosixWalkDirectory(const OpParams* p, LinkKindOf linkKind, void* linkContext) {
    std::string dirPath = PosixPath(p->path);
    DIR* dir = p->path != nullptr ? opendir(dirPath.c_str()) : nullptr;
    if (dir == nullptr) {
        int err = p->path != nullptr ? errno : EINVAL;
        SetSystemError(err);
        Post(FileErrorFromErrno(err), "Posix ProcessDirFast (%d) - %s", err, dirPath.c_str());
        return false;
    }
    bool noFollow = p->flags != 0;
    bool result = true;
    while (struct dirent* entry = zn::platform::ReadDirectoryEntry(dir)) {
        const char* name = entry->d_name;
        // Passing these on would send a callback that descends into folders round in circles.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        std::string joined = dirPath + "/" + name;
        bool isDirectory;
        // Some file systems do not give the type in the listing, so it has to be looked up for
        // each such entry.
        if (entry->d_type == DT_UNKNOWN) {
            // Looked up in the folder itself; without following, a link is the
            // link, typed as a link of the listing would be.
            struct stat sb;
            if (fstatat(dirfd(dir), name, &sb, noFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
                int err = errno;
                SetSystemError(err);
                Post(FileErrorFromErrno(err), "Posix ProcessDirFast (%d) - %s", err, joined.c_str());
                result = false;
                break;
            }
            if (S_ISDIR(sb.st_mode)) {
                isDirectory = true;
            } else if (S_ISREG(sb.st_mode) || S_ISLNK(sb.st_mode)) {
                isDirectory = false;
            } else {
                // Sockets, pipes and devices are left out here just as in the typed branches
                // below.
                continue;
            }
        } else if (entry->d_type == DT_DIR) {
            isDirectory = true;
        } else if (entry->d_type == DT_REG) {
            isDirectory = false;
        } else if (entry->d_type == DT_LNK) {
            if (noFollow) {
                isDirectory = false;
            } else {
                char resolved[PATH_MAX];
                if (realpath(joined.c_str(), resolved) == nullptr) {
                    // A link whose target cannot be resolved is skipped and the walk goes on.
                    continue;
                }
                uint32_t kind = linkKind(resolved, linkContext);
                if (kind == PathKind::Absent) {
                    continue;
                }
                isDirectory = kind == PathKind::Directory;
            }
        } else {
            continue;
        }
        // The record only borrows its texts: the name belongs to the directory stream and may be
        // overwritten by the next read, so a callback that keeps it must copy it.
        DirEntry record{dirPath.c_str(), name, p->context, isDirectory};
        if (p->callback != nullptr && !p->callback(&record)) {
            result = false;
            break;
        }
    }
    closedir(dir);
    return result;
}

// The result is true even for a missing path; absence is told through the kind alone.
bool PosixGetPathType(FileStackLayer**, OpParams* p) {
    uint32_t kind = PosixPathType(p->path);
    if (p->info != nullptr) {
        p->info->kind = kind;
    }
    return true;
}

bool PosixFlush(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    return fsync(p->handle->descriptor) == 0;
}

// Serves two kinds of request, and the path wins when both are given. A path fills the caller's
// FileInfo; a handle instead points p->info at the handle's own record, which lasts only as long
// as the handle and changes with later refreshes.
bool PosixGetInfo(FileStackLayer**, OpParams* p) {
    if (p->path != nullptr) {
        if (p->info == nullptr) {
            SetCode(kFileFailed);
            return false;
        }
        struct stat sb;
        if (stat(PosixPath(p->path).c_str(), &sb) != 0) {
            p->info->kind = PathKind::Absent;
            SetCode(kFileFailed);
            return false;
        }
        FileInfo* info = p->info;
        bool dir = S_ISDIR(sb.st_mode);
        info->name = nullptr;
        info->size = static_cast<uint64_t>(sb.st_size);
        info->allocatedSize = static_cast<uint64_t>(sb.st_size);
        info->attributes = dir ? Attribute::Directory : Attribute::Normal;
        int64_t t = PosixSecondsToCoreTime(static_cast<int32_t>(sb.st_mtime));
        info->time = t;
        info->modificationTime = t;
        info->isPlainFile = (sb.st_mode & kModeTopBit) != 0;
        info->kind = KindOf(sb);
        return true;
    }
    if (p->handle != nullptr) {
        FileHandle* handle = p->handle;
        Refresh(handle);
        p->info = &handle->info;
        if (handle->info.name == nullptr) {
            handle->info.name = handle->path;
        }
        return handle->infoValid;
    }
    SetCode(kFileFailed);
    return false;
}

bool PosixGetFreeSpace(FileStackLayer**, OpParams* p) {
    if (p->path == nullptr || p->path[0] == '\0') {
        SetCode(kFileFailed);
        return false;
    }
    std::string path = p->path;
    struct statvfs sv;
    // Walk up to the nearest existing ancestor.
    while (statvfs(path.c_str(), &sv) != 0) {
        // Each round shortens the text, so the loop ends. For a missing "/a/b/c" it tries "/a/b",
        // "/a" and then "/", where a cut at index 0 keeps one character. A relative name with no
        // separator left fails.
        size_t cut = path.find_last_of("/\\");
        if (cut == std::string::npos || path.size() <= 1) {
            SetCode(kFileFailed);
            return false;
        }
        path.resize(cut == 0 ? 1 : cut);
    }
    // f_bavail counts the blocks open to ordinary users, without those reserved for the
    // super-user, and f_frsize is the unit it is counted in. Widening both first keeps the product
    // from overflowing 32 bits.
    p->value = static_cast<uint64_t>(sv.f_frsize) * static_cast<uint64_t>(sv.f_bavail);
    return true;
}

bool PosixGetPosition(FileStackLayer**, OpParams* p) {
    // Moving by zero from the current position changes nothing and reports where it is. A null
    // handle takes the same failure path as a descriptor that cannot seek.
    off_t pos = p->handle != nullptr ? lseek(p->handle->descriptor, 0, SEEK_CUR) : -1;
    if (pos < 0) {
        SetCode(kFileFailed);
        return false;
    }
    p->value = static_cast<uint64_t>(pos);
    return true;
}

// Counts the characters of the root: 0 for a relative path, 1 for a leading separator, more for a
// mounted volume. "/Volumes/Disk/x" gives 14, the separator at index 13 included. "/Volumes/Disk"
// also gives 14, one more than its length, so callers must not use the value as an index
// unchecked.
bool PosixGetRootLength(FileStackLayer**, OpParams* p) {
    const char* path = p->path;
    p->value = 0;
    if (path == nullptr || !IsSep(path[0])) {
        return true;
    }
    p->value = 1;
    // A match of all seven letters proves the text reaches index 7, so reading index 8 meets at
    // worst the terminator.
    if (strncasecmp(path + 1, "Volumes", 7) == 0 && IsSep(path[8])) {
        const char* end = path + 9;
        while (*end != '\0' && !IsSep(*end)) {
            ++end;
        }
        // One past the separator that ends the volume name (or past the end).
        p->value = static_cast<uint64_t>(end - path) + 1;
    }
    return true;
}

bool PosixIsAbsolutePath(FileStackLayer**, OpParams* p) {
    return p->path != nullptr && IsSep(p->path[0]);
}

// Builds the full text from prefix and path, folds it, and on request replaces links. The path and
// the output buffer must not be null, and the buffer needs room for at least one byte. An empty
// result is copied out but answered with false, as when "a/.." is folded without a prefix.
bool PosixCanonicalPath(const std::string& prefix, const OpParams* p) {
    std::string text = prefix;
    text += p->path;
    text = NormalizedPath(text.c_str());
    Fold(text);
    if (p->resolveLinks) {
        std::string result;
        size_t pos = 0;
        // Adds one component at a time and replaces what has been gathered by its real path
        // whenever that exists. Missing parts stay as written, so a path to a file yet to be
        // created still gets its existing folders resolved. Folding came first, so a ".." removes
        // the name written before it, not the parent of a link's target.
        while (pos < text.size()) {
            size_t slash = text.find('/', pos);
            size_t end = slash == std::string::npos ? text.size() : slash + 1;
            bool endsWithSlash = slash != std::string::npos;
            result.append(text, pos, end - pos);
            pos = end;
            char resolved[PATH_MAX];
            if (realpath(result.c_str(), resolved) != nullptr) {
                result = resolved;
                // realpath drops a trailing slash, which must come back before the next component
                // is appended.
                if (endsWithSlash && result.back() != '/') {
                    result += '/';
                }
            }
        }
        text = result;
    }
    // Equal length is too long as well, because of the terminator: a text of 10 characters needs
    // an outSize of 11.
    if (text.size() >= p->outSize) {
        // A path cut to fit would name another place.
        p->outBuffer[0] = '\0';
        SetSystemError(ENAMETOOLONG);
        SetCode(FileErrorFromErrno(ENAMETOOLONG));
        return false;
    }
    std::memcpy(p->outBuffer, text.c_str(), text.size() + 1);
    return !text.empty();
}

bool PosixCreateDirectory(FileStackLayer**, OpParams* p) {
    if (p->path == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    std::string path = PosixPath(p->path);
    if (!p->recursive) {
        return EnsureDirectory(path, false);
    }
    if (path.empty()) {
        return true;
    }
    // Works down from the top: "a/b/c" makes "a/", then "a/b/", and the call after the loop makes
    // "a/b/c". With an absolute path the first piece is "/", which is already there. Folders made
    // before a failure are left in place.
    for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
        if (!EnsureDirectory(path.substr(0, i + 1), true)) {
            return false;
        }
    }
    return EnsureDirectory(path, true);
}

bool PosixRename(const OpParams* p, bool* crossDevice) {
    *crossDevice = false;
    if (p->path == nullptr || p->newPath == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    std::string from = PosixPath(p->path);
    std::string to = PosixPath(p->newPath);
    struct stat sb;
    // rename would silently replace an existing file, so a target that is already there is refused
    // beforehand.
    if (stat(to.c_str(), &sb) == 0) {
        SetCode(kFileFailed);
        return false;
    }
    if (rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    // The system cannot rename across file systems. No error code is recorded here; the flag tells
    // the caller to move the data by other means.
    if (errno == EXDEV) {
        *crossDevice = true;
        return false;
    }
    SetCode(kFileFailed);
    return false;
}

bool PosixOpen(FileStackLayer**, OpParams* p) {
    std::string path = PosixPath(p->path);
    uint32_t flags = p->flags;
    bool read = (flags & (OpenFlag::Read | OpenFlag::Shared)) != 0;
    bool write = (flags & (OpenFlag::Write | OpenFlag::NoCache)) != 0;
    if (p->path == nullptr || (!read && !write)) {
        Post(kFileFailed, "Posix Open - Bad file mode - %s", 0, path.c_str());
        return false;
    }
    int oflags = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    // Creating is the default, so even a read-only open makes a missing file unless ExistingOnly
    // is given.
    if ((flags & OpenFlag::ExistingOnly) == 0) {
        oflags |= O_CREAT;
    }
    if (flags & OpenFlag::CreateAlways) {
        // Sets O_CREAT again, so CreateAlways creates the file even when ExistingOnly is also
        // present.
        oflags |= O_CREAT | O_TRUNC;
    }
    if (flags & OpenFlag::CreateNew) {
        // Together with O_CREAT this makes the open fail when the name already exists, with check
        // and creation as one step.
        oflags |= O_EXCL;
    }
    if (flags & OpenFlag::Truncate) {
        oflags |= O_TRUNC;
    }
    mode_t mode = 0666;
    if (flags & OpenFlag::OwnerOnly) {
        // Never widened by a chmod later: another user could open it in between.
        mode = 0600;
        // The open fails when the final component is a link, so the file opened is the one named
        // and not a link's target.
        oflags |= O_NOFOLLOW;
    }
    // Close-on-exec from the start, so no child started meanwhile inherits it.
    int fd = open(path.c_str(), oflags | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = errno;
        SetSystemError(err);
        Post(kFileOpenFailed, "Posix Open (%d) - %s", err, path.c_str());
        return false;
    }
    // Either the process-wide switch or this open's own flag asks for the lock. LOCK_NB below
    // makes a file locked elsewhere fail at once instead of waiting, and closing the descriptor
    // gives the lock up.
    bool lock = (flags & OpenFlag::LockExclusive) != 0 || gExclusiveLock.load(std::memory_order_relaxed);
    if ((flags & OpenFlag::Write) && (flags & OpenFlag::Shared) == 0 && lock &&
        flock(fd, LOCK_EX | LOCK_NB) != 0) {
        SetSystemError(errno);
        Post(kFileOpenFailed, "Posix Open", 0, nullptr);
        close(fd);
        return false;
    }
    if (flags & OpenFlag::Append) {
        // Sets the starting position only. Unlike O_APPEND, writes after a seek go where the seek
        // put them.
        lseek(fd, 0, SEEK_END);
    }
    // A directory can be opened for reading, so the kind is checked on the descriptor itself. The
    // same stat data later fills the handle's info, saving a second call.
    struct stat sb;
    if (fstat(fd, &sb) != 0 || S_ISDIR(sb.st_mode)) {
        int err = S_ISDIR(sb.st_mode) ? EISDIR : errno;
        SetSystemError(err);
        Post(kFileNotFound, "Posix Read (%d) - File not found - %s", err, path.c_str());
        close(fd);
        return false;
    }
    if (flags & OpenFlag::Uncached) {
        zn::platform::DropFileCache(fd);
    }
    if (flags & OpenFlag::DeleteOnOpen) {
        // Only the name goes away; the data stays usable through the descriptor until it is
        // closed.
        unlink(path.c_str());
    }
    FileHandle* handle = p->handle;
    // A handle passed in is reused and keeps its own openFlags and path; only the descriptor and
    // the cached info are renewed.
    if (handle == nullptr) {
        // The extra byte holds the path's terminator. Zeroed memory matters: a null extension is
        // what makes FillFromStat take the sizes from stat.
        handle = static_cast<FileHandle*>(std::calloc(1, sizeof(FileHandle) + path.size() + 1));
        if (handle == nullptr) {
            close(fd);
            SetCode(kFileFailed);
            return false;
        }
        handle->openFlags = flags;
        handle->path = reinterpret_cast<char*>(handle + 1);
        std::memcpy(handle->path, path.c_str(), path.size() + 1);
    }
    handle->descriptor = fd;
    handle->infoValid = false;
    handle->info.name = handle->path;
    FillFromStat(handle, sb);
    p->handle = handle;
    return true;
}

bool PosixRead(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    return ReadBytes(p->handle, p->buffer, -1, &p->count);
}

bool PosixReadAt(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    // The offset must fit a signed 64-bit number. One with the top bit set turns negative, which
    // ReadBytes takes as the current position.
    return ReadBytes(p->handle, p->buffer, static_cast<int64_t>(p->value), &p->count);
}

bool PosixRemoveDirectory(FileStackLayer**, OpParams* p) {
    if (p->path == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    return rmdir(PosixPath(p->path).c_str()) == 0;
}

// Acts on Uncached alone; other flags are accepted without effect and answered with true.
bool PosixApplyHandleFlags(FileHandle* handle, uint32_t flags) {
    if (flags & OpenFlag::Uncached) {
        return zn::platform::DropFileCache(handle->descriptor) == 0;
    }
    return true;
}

bool PosixSetFileSize(FileStackLayer**, OpParams* p) {
    FileHandle* handle = p->handle;
    if (handle == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    // Seeking first lets the system work out the absolute size from origin and distance: 10 bytes
    // back from the end of a 100-byte file gives 90. As a side effect the file position is left at
    // the new end, and p->value returns the absolute size.
    off_t pos = lseek(handle->descriptor, static_cast<off_t>(p->value), Whence(p->origin));
    if (pos < 0) {
        SetCode(kFileFailed);
        return false;
    }
    p->value = static_cast<uint64_t>(pos);
    if (ftruncate(handle->descriptor, pos) != 0) {
        SetCode(errno == ENOSPC ? kFileDiskFull : kFileFailed);
        return false;
    }
    handle->infoValid = false;
    return true;
}

// Applies the parts named in infoMask and clears each bit once it is done, so the bits left after
// a failure show what was not applied. The time needs an open handle, the attributes need a path.
// The time goes first, and if it fails the attributes are not touched.
bool PosixSetInfo(FileStackLayer**, OpParams* p) {
    if (p->info == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    if (p->infoMask & InfoMask::ModificationTime) {
        if (p->handle == nullptr) {
            SetCode(kFileFailed);
            return false;
        }
        int32_t seconds = CoreTimeToPosixSeconds(p->info->modificationTime);
        // The first entry is the access time, so it is set to the same second as the modification
        // time. Fractions of a second are dropped.
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        if (futimens(p->handle->descriptor, times) != 0) {
            SetCode(kFileFailed);
            return false;
        }
        p->handle->info.modificationTime = p->info->modificationTime;
        p->infoMask &= ~InfoMask::ModificationTime;
    }
    if ((p->infoMask & InfoMask::Attributes) == 0) {
        return p->infoMask == 0;
    }
    if (p->path == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    std::string path = PosixPath(p->path);
    // Write permission comes back as a new file would get it (0222 reduced by the
    // umask), never wider.
    auto changed = [p](mode_t mode) {
        mode &= 07777;
        // Read-only turns 0644 into 0444. Taking it off with a umask of 022 adds only 0200, which
        // leads back to 0644.
        return (p->info->attributes & Attribute::ReadOnly) ? (mode & ~0222u)
                                                           : (mode | (0222u & ~zn::platform::GetUmask()));
    };
    struct stat sb;
    if (p->flags != 0) {
        // The entry itself, held by a descriptor opened without following a
        // final link, so a link there (or swapped in meanwhile) is never
        // followed and its target keeps its mode.
        int entry = zn::platform::OpenEntryNoFollow(AT_FDCWD, path.c_str());
        if (entry < 0) {
            return false;
        }
        if (fstat(entry, &sb) != 0) {
            close(entry);
            return false;
        }
        // The mode comes from the same descriptor that is changed, so it cannot belong to another
        // file that took over the name.
        int err = zn::platform::ChmodEntry(entry, changed(sb.st_mode));
        close(entry);
        if (err != 0) {
            SetCode(kFileFailed);
            return false;
        }
    } else {
        if (stat(path.c_str(), &sb) != 0) {
            return false;
        }
        if (chmod(path.c_str(), changed(sb.st_mode)) != 0) {
            SetCode(kFileFailed);
            return false;
        }
    }
    p->infoMask &= ~InfoMask::Attributes;
    // Bits this layer does not know are still set here and make the result false, though the known
    // parts were applied.
    return p->infoMask == 0;
}

// A backward distance travels in the unsigned value and becomes negative again through the cast to
// off_t.
bool PosixSeek(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr ||
        lseek(p->handle->descriptor, static_cast<off_t>(p->value), Whence(p->origin)) < 0) {
        SetCode(p->handle != nullptr && errno == ENOSPC ? kFileDiskFull : kFileFailed);
        return false;
    }
    return true;
}

bool PosixFalse(FileStackLayer**, OpParams*) {
    return false;
}

bool PosixDelete(FileStackLayer**, OpParams* p) {
    if (p->path == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    return unlink(PosixPath(p->path).c_str()) != -1;
}

bool PosixWrite(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    return WriteBytes(p->handle, p->buffer, -1, &p->count);
}

bool PosixWriteAt(FileStackLayer**, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    // As with reading at an offset, a value with the top bit set would mean the current position.
    return WriteBytes(p->handle, p->buffer, static_cast<int64_t>(p->value), &p->count);
}

// Has nothing to release: open handles are freed one by one through PosixClose.
bool PosixShutdown(FileStackLayer**, OpParams*) {
    return true;
}

}  // namespace internal

void InitPreallocateRequest(PreallocateRequest* request) {
    if (request == nullptr) {
        return;
    }
    *request = PreallocateRequest{};
    // PreallocateFast changes this to Reserved on success only, so an unchanged status means the
    // space was not reserved that way.
    request->status = PreallocateStatus::Created;
    request->blockSize = 1000000;
}

// Reserves the space, then sets the length. The check for the super-user comes before the argument
// checks and records no error code, so a caller without that right just gets false.
bool PreallocateFast(FileHandle* handle, PreallocateRequest* request) {
    if (geteuid() != 0) {
        return false;  // only the super-user may reserve space this way
    }
    if (handle == nullptr || request == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    off_t size = static_cast<off_t>(request->size);
    int err = size > 0 ? zn::platform::ReserveFileSpace(handle->descriptor, size) : 0;
    if (err != 0) {
        SetSystemError(err);
        Post(FileErrorFromErrno(err), "PreallocateFast/Posix - preallocate - %s", 0, handle->path);
        return false;
    }
    // Makes the length exactly `size`, which cuts a longer file. A size of 0 skips the reservation
    // and empties the file.
    if (ftruncate(handle->descriptor, size) != 0) {
        err = errno;
        SetSystemError(err);
        Post(FileErrorFromErrno(err), "PreallocateFast/Posix - truncate - %s", 0, handle->path);
        return false;
    }
    handle->infoValid = false;
    request->status = PreallocateStatus::Reserved;
    return true;
}

bool SetExclusiveLockOnOpen(bool on) {
    // Swapping in one step returns the value really replaced, so a caller can restore it later.
    // Files already open are not affected.
    return gExclusiveLock.exchange(on, std::memory_order_relaxed);
}

int64_t PosixSecondsToCoreTime(int32_t seconds) {
    // Never saturates: every 32-bit second count is in range.
    return Time::FromUnixTime(seconds);
}

int32_t CoreTimeToPosixSeconds(int64_t coreTime) {
    // The bound is INT32_MIN seconds moved to the 2000 epoch: -2147483648 - 946684800 =
    // -3094168448 seconds. Both clamps come before the addition, which therefore cannot overflow.
    if (coreTime <= -3094168448000000000LL) {
        return INT32_MIN;
    }
    if (coreTime > 1200798846999967231LL) {
        return INT32_MAX;
    }
    // Truncated toward zero (Time::ToUnixTime rounds down instead).
    return static_cast<int32_t>((coreTime + kEpochOffsetNs) / Time::kNanosecondsPerSecond);
}

uint32_t PosixPathType(const char* path) {
    if (path == nullptr) {
        return PathKind::Absent;
    }
    struct stat sb;
    // Any failure of stat counts as absent, including a folder on the way that may not be
    // searched. A link is judged by its target.
    if (stat(PosixPath(path).c_str(), &sb) != 0) {
        return PathKind::Absent;
    }
    return KindOf(sb);
}

}  // namespace Corvanth::File
