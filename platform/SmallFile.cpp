#include "platform/SmallFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zn::platform {
namespace {

// Reads until `size` bytes are in or the file ends; -1 on a read error.
ssize_t ReadFully(int fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Closes without disturbing the errno of a failure that came before.
void CloseKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

bool ReadSmallFile(const std::string& path, std::string* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    constexpr size_t kStep = 4096;
    out->clear();
    for (;;) {
        const size_t have = out->size();
        out->resize(have + kStep);
        const ssize_t n = ReadFully(fd, out->data() + have, kStep);
        if (n < 0) {
            CloseKeepingErrno(fd);
            return false;
        }
        out->resize(have + static_cast<size_t>(n));
        if (static_cast<size_t>(n) < kStep)
            break;
    }
    ::close(fd);
    return true;
}

ssize_t ReadSmallFileInto(const char* path, char* buffer, size_t size) {
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = ReadFully(fd, buffer, size - 1);
    CloseKeepingErrno(fd);
    if (n < 0)
        return -1;
    buffer[n] = '\0';
    return n;
}

}  // namespace zn::platform
