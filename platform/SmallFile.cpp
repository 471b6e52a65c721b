/*
 * Reads a file to its end with plain read calls, into a growing string or a fixed buffer. Both
 * readers share one loop that retries interrupted reads and takes a zero-byte read as the end.
 * Failures come back as errno values picked up before the descriptor is closed, so close cannot
 * overwrite them.
 */
#include "platform/SmallFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zn::platform {
namespace {

// Reads until `size` bytes are in or the file ends, counting them in `*done`;
// 0 or the errno value of a failed read.
int ReadFully(int fd, char* buffer, size_t size, size_t* done) {
    *done = 0;
    while (*done < size) {
        const ssize_t n = ::read(fd, buffer + *done, size - *done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        *done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int ReadSmallFile(const std::string& path, std::string* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    constexpr size_t kStep = 4096;
    out->clear();
    int error = 0;
    for (;;) {
        const size_t have = out->size();
        out->resize(have + kStep);
        size_t n = 0;
        error = ReadFully(fd, out->data() + have, kStep, &n);
        out->resize(have + n);
        // A short step means the end was reached: 5000 bytes arrive as 4096, then 904.
        if (error != 0 || n < kStep)
            break;
    }
    ::close(fd);
    return error;
}

int ReadSmallFileInto(const char* path, char* buffer, size_t size, size_t* length) {
    *length = 0;
    if (size == 0)
        return EINVAL;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    size_t n = 0;
    // One byte is held back for the NUL.
    const int error = ReadFully(fd, buffer, size - 1, &n);
    ::close(fd);
    if (error != 0)
        return error;
    buffer[n] = '\0';
    *length = n;
    return 0;
}

}  // namespace zn::platform
