/*
 * Lists and names the process's threads with direct system calls and the files under
 * /proc/self/task, using only stack and caller-supplied buffers. Listing walks raw directory
 * records and keeps the entries whose names are numbers. Names go through one bounded copy that
 * cuts and terminates them, both when read and when set.
 */
#include "platform/ThreadList.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zn::platform {
namespace {

// Directory entries as getdents64 returns them (the C library has no public
// name for the record).
struct KernelDirent {
    uint64_t inode;
    int64_t offset;
    // Size of the whole record, padding included, and so the step to the next one.
    unsigned short length;
    unsigned char type;
    // The name runs on past this one declared byte, up to its NUL.
    char name[1];
};

// Accepts digits only, which also drops the "." and ".." entries.
bool ParseId(const char* text, uint32_t* out) {
    uint64_t value = 0;
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        // Checking after each digit keeps the 64-bit value from wrapping; 4294967296 is refused at
        // its last digit.
        if (value > UINT32_MAX)
            return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

void CopyCut(char* buffer, size_t size, const char* text, size_t length) {
    if (size == 0)
        return;
    // Leaves room for the NUL: with size 16, a 20-byte text is cut to 15.
    if (length > size - 1)
        length = size - 1;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

// Writes the decimal digits of `value` at `out`; returns the position after them.
char* AppendDecimal(char* out, uint32_t value) {
    char digits[10];
    int count = 0;
    // Digits come out lowest first, so 305 is stored as 5, 0, 3 and copied backwards. Running the
    // body at least once makes 0 yield "0".
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

}  // namespace

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

uint32_t ListThreadIds(uint32_t* ids, uint32_t max) {
    int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint32_t count = 0;
    // Aligned for the 64-bit fields of the records read in place.
    alignas(8) char buffer[4096];
    while (count < max) {
        long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        // Both the end of the directory and a failed read stop here, keeping the ids already
        // gathered.
        if (got <= 0)
            break;
        for (long at = 0; at < got && count < max;) {
            const auto* entry = reinterpret_cast<const KernelDirent*>(buffer + at);
            uint32_t id = 0;
            if (ParseId(entry->name, &id))
                ids[count++] = id;
            at += entry->length;
        }
    }
    ::close(fd);
    return count;
}

void ReadThreadName(uint32_t tid, char* buffer, size_t size) {
    if (size == 0)
        return;
    buffer[0] = '\0';
    if (tid == CurrentThreadId()) {
        char name[kMaxThreadNameLength + 1] = {};
        if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0)
            CopyCut(buffer, size, name, std::strlen(name));
        return;
    }
    char path[64] = "/proc/self/task/";
    char* end = AppendDecimal(path + std::strlen(path), tid);
    // The copied size includes the NUL that ends the path. The longest path takes 16 + 10 + 6 = 32
    // bytes.
    std::memcpy(end, "/comm", sizeof "/comm");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char name[64];
    ssize_t got;
    do {
        got = ::read(fd, name, sizeof name);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0)
        return;
    size_t length = static_cast<size_t>(got);
    // The comm file ends its text with a newline, which is not part of the name.
    while (length > 0 && (name[length - 1] == '\n' || name[length - 1] == '\0'))
        --length;
    CopyCut(buffer, size, name, length);
}

void ReadCurrentThreadControlName(char* buffer, size_t size) {
    if (size == 0)
        return;
    buffer[0] = '\0';
    // The kernel writes at most 16 bytes, terminator included.
    char name[kMaxThreadNameLength + 1] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0)
        return;
    name[kMaxThreadNameLength] = '\0';
    CopyCut(buffer, size, name, std::strlen(name));
}

int SetCurrentThreadKernelName(const char* name) {
    char cut[kMaxThreadNameLength + 1] = {};
    // A null name leaves the zeroed buffer as it is, so the thread gets an empty name.
    if (name != nullptr)
        CopyCut(cut, sizeof cut, name, std::strlen(name));
    return ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace zn::platform
