// Linux file-system facilities the file layer uses where the original system
// used macOS ones: reading the umask without changing it, reserving disk space,
// dropping a file's cached pages, copying between files inside the kernel,
// changing the mode of an entry opened without following links, telling a
// symbolic link from what it leads to, and the
// immutable flag (standing in for the user and system immutable flags).
//
// Functions work on descriptors the caller owns; any thread may call them.
#pragma once

#include <sys/types.h>

namespace zn::platform {

// The current umask, read from the kernel's process status (setting the umask,
// the portable way to read it, would race with other threads); 022 when the
// system does not report it.
mode_t GetUmask();

// Reserves `size` bytes from the start of the file (and extends it to that
// size). 0 or an errno value.
int ReserveFileSpace(int fd, off_t size);
// Drops the file's pages from the page cache (the uncached-open stand-in); 0
// or an errno value.
int DropFileCache(int fd);

// Copies up to `length` bytes from `inFd` at `inOffset` to `outFd` at
// `outOffset` inside the kernel, leaving both file positions alone; `*copied`
// is the number of bytes copied, which may be fewer than asked (0 at the end of
// the source). 0 or an errno value; EXDEV, EINVAL, ENOSYS, EOPNOTSUPP and
// similar mean the kernel or the file systems will not copy between these
// files, and the caller copies through memory instead.
int CopyFileRange(int inFd, off_t inOffset, int outFd, off_t outOffset, size_t length, size_t* copied);

// Opens `name` in the folder `dirFd` (AT_FDCWD for the working folder) without
// following a final symbolic link: a descriptor usable only to name the entry,
// or -1. Close it with close().
int OpenEntryNoFollow(int dirFd, const char* name);
// The same, following a final symbolic link: a descriptor naming the entry the
// link leads to, or -1.
int OpenEntry(int dirFd, const char* name);
// chmod of the entry `entryFd` names (from OpenEntryNoFollow); never reaches
// through a link, since the descriptor names the entry itself (a link entry
// gives ELOOP). 0 or an errno value.
int ChmodEntry(int entryFd, mode_t mode);

// Whether the entry is immutable; false when the file system has no such flag
// (tmpfs, overlay) or the entry cannot be opened to ask. Regular files and
// folders only.
bool IsImmutable(int entryFd);
// Clears the immutable flag; true when it is clear afterwards.
bool ClearImmutable(int entryFd);
// Whether the entry at `path` is itself a symbolic link (lstat); false when
// it cannot be read.
bool IsSymbolicLink(const char* path);

}  // namespace zn::platform
