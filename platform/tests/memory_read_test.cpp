#include "platform/MemoryRead.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "tools/testsupport/TestSupport.h"

namespace zn::platform {
namespace {

// Two readable pages followed by a PROT_NONE guard page.
class GuardedMapping {
  public:
    GuardedMapping() {
        page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        void* at = ::mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = static_cast<char*>(at);
        std::memset(base_, 0x5a, 2 * page_);
        ::mprotect(base_ + 2 * page_, page_, PROT_NONE);
    }
    ~GuardedMapping() { ::munmap(base_, 3 * page_); }
    uint64_t at(size_t offset) const { return reinterpret_cast<uint64_t>(base_) + offset; }
    size_t page() const { return page_; }

  private:
    char* base_ = nullptr;
    size_t page_ = 0;
};

// 0 when every range answers as expected, else the number of the first that does not.
int CheckRanges(const GuardedMapping& m) {
    const size_t p = m.page();
    struct Case {
        size_t offset, length;
        bool readable;
    } cases[] = {
        {0, 2 * p, true},                               // up to the guard
        {p - 8, 16, true},                              // across the page boundary inside the mapping
        {2 * p - 1, 1, true},                           // the last byte before the guard
        {2 * p - 8, 9, false},                          // one byte into the guard
        {2 * p - 8, 16, false}, {0, 2 * p + 1, false},  // the whole mapping and one guard byte
        {2 * p, 1, false},                              // inside the guard
        {2 * p + 100, 0, true},                         // nothing to read
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        if (IsMemoryReadable(m.at(c.offset), c.length) != c.readable)
            return n;
        char buffer[16];
        if (c.length <= sizeof buffer && ReadMemory(m.at(c.offset), buffer, c.length) != c.readable)
            return 100 + n;
    }
    uint64_t word = 0;
    if (!ReadWord(m.at(8), &word) || word != 0x5a5a5a5a5a5a5a5aull)
        return 200;
    if (ReadWord(m.at(2 * p - 4), &word))
        return 201;
    if (IsMemoryReadable(UINT64_MAX - 4, 16))
        return 202;  // wraps around
    return 0;
}

TEST(MemoryRead, GuardPageEndsTheReadableRange) {
    GuardedMapping mapping;
    EXPECT_EQ(CheckRanges(mapping), 0);
}

TEST(MemoryRead, RefusedKernelCopyFallsBackToThePipe) {
    auto status = zn::test::RunInChild([] {
        // Refuse the kernel copy, as a sandbox might.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return 90;
        iovec local{nullptr, 0}, remote{nullptr, 0};
        if (::syscall(__NR_process_vm_readv, ::getpid(), &local, 1, &remote, 1, 0) != -1 || errno != EPERM)
            return 91;
        GuardedMapping mapping;
        return CheckRanges(mapping);
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

}  // namespace
}  // namespace zn::platform
