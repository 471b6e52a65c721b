#include "platform/MemoryRead.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zn::platform {
namespace {

// Set once the kernel refuses process_vm_readv (a seccomp filter, or a kernel
// without it); from then on every read goes through a pipe.
std::atomic<bool> g_vmReadRefused{false};

enum class Outcome { kRead, kUnreadable, kRefused };

Outcome ReadWithVm(uint64_t address, void* out, size_t length) {
    while (length > 0) {
        iovec local{out, length};
        iovec remote{reinterpret_cast<void*>(address), length};
        ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EFAULT)
                return Outcome::kUnreadable;
            return Outcome::kRefused;
        }
        if (got == 0)
            return Outcome::kUnreadable;
        // A short read stops at the first page it could not read; asking again
        // from there gives EFAULT.
        address += static_cast<uint64_t>(got);
        out = static_cast<char*>(out) + got;
        length -= static_cast<size_t>(got);
    }
    return Outcome::kRead;
}

bool ReadThroughPipe(uint64_t address, void* out, size_t length) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    bool ok = true;
    auto* target = static_cast<char*>(out);
    // A pipe holds at least one page; move the range through it in pieces.
    constexpr size_t kPiece = 4096;
    while (ok && length > 0) {
        size_t piece = length < kPiece ? length : kPiece;
        ssize_t put = ::write(fds[1], reinterpret_cast<const void*>(address), piece);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            ok = false;
            break;
        }
        size_t taken = 0;
        while (taken < static_cast<size_t>(put)) {
            ssize_t got = ::read(fds[0], target + taken, static_cast<size_t>(put) - taken);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                ok = false;
                break;
            }
            taken += static_cast<size_t>(got);
        }
        address += static_cast<uint64_t>(put);
        target += put;
        length -= static_cast<size_t>(put);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return ok;
}

}  // namespace

bool ReadMemory(uint64_t address, void* out, size_t length) {
    if (length == 0)
        return true;
    if (address + length < address)
        return false;
    if (!g_vmReadRefused.load(std::memory_order_relaxed)) {
        switch (ReadWithVm(address, out, length)) {
            case Outcome::kRead:
                return true;
            case Outcome::kUnreadable:
                return false;
            case Outcome::kRefused:
                g_vmReadRefused.store(true, std::memory_order_relaxed);
                break;
        }
    }
    return ReadThroughPipe(address, out, length);
}

bool IsMemoryReadable(uint64_t address, size_t length) {
    if (length == 0)
        return true;
    if (address + length < address)
        return false;
    // One byte of each page decides for the whole page.
    constexpr uint64_t kPage = 4096;
    uint64_t last = address + length - 1;
    char byte;
    for (uint64_t at = address;;) {
        if (!ReadMemory(at, &byte, 1))
            return false;
        uint64_t next = (at & ~(kPage - 1)) + kPage;
        if (next > last || next < at)
            break;
        at = next;
    }
    return ReadMemory(last, &byte, 1);
}

bool ReadWord(uint64_t address, uint64_t* out) {
    return ReadMemory(address, out, sizeof *out);
}

}  // namespace zn::platform
