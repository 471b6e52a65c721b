/*
 * Thin wrappers over Linux file calls, answering errno values or plain yes and no. A descriptor
 * opened with O_PATH only names an entry and serves neither fchmod nor ioctl, so the mode and flag
 * functions go back to the inode through its /proc/self/fd path. ChmodEntry changes the mode on
 * that path, while IsImmutable and ClearImmutable reopen it through OpenForFlags and close the
 * second descriptor themselves.
 */
#include "platform/FileSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/SmallFile.h"

namespace zn::platform {
namespace {

// "/proc/self/fd/N" names the very inode the descriptor holds.
void FdPath(int fd, char* out, size_t size) {
    std::snprintf(out, size, "/proc/self/fd/%d", fd);
}

// A real descriptor on the entry (for ioctl), or -1 when it cannot be opened.
int OpenForFlags(int entryFd) {
    struct stat sb;
    // Other kinds are turned away before the open, since opening a device or a pipe can itself
    // have effects.
    if (fstat(entryFd, &sb) != 0 || !(S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode))) {
        return -1;
    }
    char path[64];
    FdPath(entryFd, path, sizeof path);
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

mode_t GetUmask() {
    std::string status;
    if (ReadSmallFile("/proc/self/status", &status) != 0)
        return 022;
    // The newline ties the match to the start of a line. strtoul then skips the blank after the
    // colon and reads octal, so "0022" gives 022.
    const size_t at = status.find("\nUmask:");
    if (at == std::string::npos)
        return 022;
    return static_cast<mode_t>(std::strtoul(status.c_str() + at + std::strlen("\nUmask:"), nullptr, 8)) &
           0777;
}

int ReserveFileSpace(int fd, off_t size) {
    return fallocate(fd, 0, 0, size) == 0 ? 0 : errno;
}

int DropFileCache(int fd) {
    // posix_fadvise returns the error number itself and leaves errno alone; length 0 means up to
    // the end of the file.
    return posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

int CopyFileRange(int inFd, off_t inOffset, int outFd, off_t outOffset, size_t length, size_t* copied) {
    *copied = 0;
    loff_t in = inOffset;
    loff_t out = outOffset;
    for (;;) {
        // The kernel moves the two local offsets, not the file positions. An interrupted call has
        // copied nothing, so the retry starts from the same place.
        ssize_t n = copy_file_range(inFd, &in, outFd, &out, length, 0);
        if (n >= 0) {
            *copied = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

int OpenEntryNoFollow(int dirFd, const char* name) {
    return openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

int OpenEntry(int dirFd, const char* name) {
    return openat(dirFd, name, O_PATH | O_CLOEXEC);
}

int ChmodEntry(int entryFd, mode_t mode) {
    struct stat sb;
    if (fstat(entryFd, &sb) != 0) {
        return errno;
    }
    if (S_ISLNK(sb.st_mode)) {
        return ELOOP;
    }
    char path[64];
    FdPath(entryFd, path, sizeof path);
    return chmod(path, mode) == 0 ? 0 : errno;
}

bool IsImmutable(int entryFd) {
    int fd = OpenForFlags(entryFd);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
    close(fd);
    return immutable;
}

bool ClearImmutable(int entryFd) {
    int fd = OpenForFlags(entryFd);
    if (fd < 0) {
        return true;  // nothing to ask: no flag we could see is set
    }
    int flags = 0;
    bool clear = true;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        if (flags & FS_IMMUTABLE_FL) {
            // The set call writes the whole flag word, so only this bit is dropped from what was
            // read and the entry's other flags survive.
            flags &= ~FS_IMMUTABLE_FL;
            clear = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
    } else if (errno != ENOTTY && errno != EOPNOTSUPP && errno != ENOSYS) {
        clear = false;
    }
    close(fd);
    return clear;
}

bool IsSymbolicLink(const char* path) {
    struct stat info;
    return path != nullptr && lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace zn::platform
