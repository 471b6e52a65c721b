/*
 * Gives a thread its signal stack through sigaltstack. Both ways in ask the kernel first whether
 * the thread has one and share MapAndSet for the rest; the scoped class keeps the mapping's base,
 * which also records that it owns the stack.
 */
#include "platform/AlternateStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace zn::platform {
namespace {

size_t PageSize() {
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// With a null first argument sigaltstack changes nothing and only reports the current state.
bool HasSignalStack() {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

// Maps guard page + stack and switches the thread to it. 0 or errno.
int MapAndSet(void** mapping) {
    size_t guard = PageSize();
    void* base = ::mmap(nullptr, guard + kAlternateSignalStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return errno;
    if (::mprotect(base, guard, PROT_NONE) != 0) {
        // Saved first, because munmap may overwrite errno.
        int error = errno;
        ::munmap(base, guard + kAlternateSignalStackSize);
        return error;
    }
    stack_t stack{};
    // ss_sp is the lowest address, just above the guard page; a stack growing downwards runs into
    // the guard.
    stack.ss_sp = static_cast<char*>(base) + guard;
    stack.ss_size = kAlternateSignalStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        int error = errno;
        ::munmap(base, guard + kAlternateSignalStackSize);
        return error;
    }
    *mapping = base;
    return 0;
}

}  // namespace

int EnsureAlternateSignalStack() {
    if (HasSignalStack())
        return 0;
    void* mapping = nullptr;
    return MapAndSet(&mapping);
}

ScopedAlternateSignalStack::ScopedAlternateSignalStack() {
    if (!HasSignalStack() && MapAndSet(&mapping_) != 0)
        mapping_ = nullptr;
}

ScopedAlternateSignalStack::~ScopedAlternateSignalStack() {
    Release();
}

void ScopedAlternateSignalStack::Release() {
    if (mapping_ == nullptr)
        return;
    // Switched off before unmapping, or a signal in between would be delivered onto memory that is
    // gone.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mapping_, PageSize() + kAlternateSignalStackSize);
    mapping_ = nullptr;
}

}  // namespace zn::platform
