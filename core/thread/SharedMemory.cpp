#include "core/thread/SharedMemory.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Corvanth::Memory {

namespace {

size_t PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t RoundToPage(size_t bytes) {
    size_t page = PageSize();
    return (bytes + page - 1) / page * page;
}

// Grows the object to `size` bytes when it is smaller. Never shrinks it:
// other processes may have mapped more, and their pages past a new end would
// fault. The advisory lock keeps two openers from racing between the size
// check and the resize.
bool GrowTo(int fd, off_t size) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && (st.st_size >= size || ftruncate(fd, size) == 0);
    int saved = errno;
    flock(fd, LOCK_UN);
    errno = saved;
    return ok;
}

// True when `pid` names no process any more. A process we may not signal
// (EPERM) is alive: only ESRCH says it is gone.
bool ProcessGone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

size_t SharedMemorySegment::HeaderSize() {
    return RoundToPage(kSharedMemoryHeaderBytes);
}

SharedMemorySegment* SharedMemorySegment::Create(const char* name, size_t dataSize) {
    if (name == nullptr) {
        return nullptr;
    }
    auto* segment = new SharedMemorySegment;
    std::string objectName = name[0] == '/' ? name : std::string("/") + name;
    const size_t headerSize = HeaderSize();
    // 0600: any other user could otherwise make the object first, or write
    // into it (its lock word included), before a process of ours attaches.
    segment->fd_ = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat st;
    bool ok = segment->fd_ >= 0 && fstat(segment->fd_, &st) == 0;
    if (ok && st.st_uid != geteuid()) {
        errno = EPERM;
        ok = false;
    }
    ok = ok && GrowTo(segment->fd_, static_cast<off_t>(headerSize + dataSize));
    if (ok) {
        size_t length = RoundToPage(dataSize);
        void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, segment->fd_,
                          static_cast<off_t>(headerSize));
        if (data == MAP_FAILED) {
            ok = false;
        } else {
            segment->data_ = data;
            segment->dataMapped_ = length;
        }
    }
    if (ok) {
        void* header = mmap(nullptr, headerSize, PROT_READ | PROT_WRITE, MAP_SHARED, segment->fd_, 0);
        if (header == MAP_FAILED) {
            ok = false;
        } else {
            segment->header_ = header;
        }
    }
    if (!ok) {
        int saved = errno;
        Destroy(segment);
        errno = saved;
        return nullptr;
    }
    segment->name_ = name;
    segment->dataSize_ = dataSize;
    return segment;
}

void SharedMemorySegment::Destroy(SharedMemorySegment* segment) {
    delete segment;
}

SharedMemorySegment::~SharedMemorySegment() {
    if (data_ != nullptr) {
        munmap(data_, dataMapped_);
    }
    if (header_ != nullptr) {
        munmap(header_, HeaderSize());
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

SharedMemoryLock::SharedMemoryLock(pid_t processId, SharedMemorySegment** holder)
    : processId_(processId), holder_(holder) {
    uint32_t* word = Word();
    const uint32_t me = static_cast<uint32_t>(processId);
    for (;;) {
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(word, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return;
        }
        uint32_t owner = __atomic_load_n(word, __ATOMIC_RELAXED);
        if (owner != 0 && ProcessGone(static_cast<pid_t>(owner)) &&
            __atomic_compare_exchange_n(word, &owner, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return;
        }
        sched_yield();
    }
}

SharedMemoryLock::~SharedMemoryLock() {
    uint32_t expected = static_cast<uint32_t>(processId_);
    __atomic_compare_exchange_n(Word(), &expected, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

uint32_t* SharedMemoryLock::Word() const {
    return static_cast<uint32_t*>((*holder_)->Header());
}

}  // namespace Corvanth::Memory
