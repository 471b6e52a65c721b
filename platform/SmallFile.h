// Reading a small file whole: the kernel's /proc and /sys texts, /etc
// descriptions, property-list files. Such files are read in one go, never by
// size (a /proc file reports 0 bytes), and a read cut short by a signal is
// simply retried.
//
// The caller owns the result; any thread may call these.
#pragma once

#include <cstddef>
#include <string>

namespace zn::platform {

// The whole content of `path` into `out`. 0, or the errno value when the file
// cannot be opened or read; `out` is then unspecified.
int ReadSmallFile(const std::string& path, std::string* out);

// The first size - 1 bytes (at most) of `path` into `buffer`, then a NUL, and
// their number into `*length`. Uses no heap, for callers on the way to an abort.
// 0, or the errno value when the file cannot be opened or read (EINVAL for a
// `size` of 0).
int ReadSmallFileInto(const char* path, char* buffer, size_t size, size_t* length);

}  // namespace zn::platform
