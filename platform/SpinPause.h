// A pause for one round of a spin-wait loop: tells the processor the thread is
// waiting (saving power and the sibling hyper-thread's time), on every
// processor the build may target; a compiler barrier elsewhere.
//
// Any thread may call it.
#pragma once

#include <atomic>

namespace zn::platform {

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace zn::platform
