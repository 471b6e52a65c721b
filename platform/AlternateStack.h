// A signal stack of each thread's own: a handler that catches a stack overflow
// must not run on the stack that has just been used up.
//
// The stack is an anonymous mapping with an inaccessible guard page below it,
// so that a handler overrunning it faults rather than writing into whatever
// lies beneath. A thread that already has one (set by a sanitizer or by an
// earlier call) keeps it. Each function acts on the calling thread only.
#pragma once

#include <cstddef>

namespace zn::platform {

// Big enough for the crash report's line buffers and one stopped-thread
// snapshot; the sanitizers' instrumented frames need more.
#if defined(ZN_SANITIZER_ADDRESS) || defined(ZN_SANITIZER_THREAD)
inline constexpr size_t kAlternateSignalStackSize = 1024 * 1024;
#else
inline constexpr size_t kAlternateSignalStackSize = 256 * 1024;
#endif

// Gives the calling thread a signal stack for the rest of its life (it is
// never freed), unless it has one. 0, or the errno value.
int EnsureAlternateSignalStack();

// A signal stack for the lifetime of the object, on the thread that made it:
// the destructor switches it off and frees it. Nothing happens when the thread
// already had one.
class ScopedAlternateSignalStack {
  public:
    ScopedAlternateSignalStack();
    ~ScopedAlternateSignalStack();
    ScopedAlternateSignalStack(const ScopedAlternateSignalStack&) = delete;
    ScopedAlternateSignalStack& operator=(const ScopedAlternateSignalStack&) = delete;

    // Switches the stack off and frees it now (the destructor then does nothing).
    void Release();

    // True when this object set the stack.
    bool owns() const { return mapping_ != nullptr; }

  private:
    void* mapping_ = nullptr;
};

}  // namespace zn::platform
