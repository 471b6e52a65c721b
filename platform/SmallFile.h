// Reading a small file whole: the kernel's /proc and /sys texts, /etc
// descriptions, property-list files. Such files are read in one go, never by
// size (a /proc file reports 0 bytes), and a read cut short by a signal is
// simply retried.
//
// The caller owns the result; any thread may call these.
#pragma once

#include <sys/types.h>

#include <string>

namespace zn::platform {

// The whole content of `path` into `out`. False when the file cannot be opened
// or read (errno tells why); `out` is then unspecified.
bool ReadSmallFile(const std::string& path, std::string* out);

// The first size - 1 bytes (at most) of `path` into `buffer`, then a NUL. Uses
// no heap, for callers on the way to an abort. The number of bytes stored, or -1
// (errno set) when the file cannot be opened or read or `size` is 0.
ssize_t ReadSmallFileInto(const char* path, char* buffer, size_t size);

}  // namespace zn::platform
