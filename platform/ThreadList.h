// The process's own threads as the kernel sees them: their ids, listed from
// /proc/self/task, and their names.
//
// A thread is named by its kernel thread id; the main thread's id is the
// process id. Everything here works from a crashing process: no heap, fixed
// buffers owned by the caller. Any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zn::platform {

// The calling thread's kernel id.
uint32_t CurrentThreadId();

// Writes up to `max` thread ids of this process into `ids`, in the kernel's
// order, and returns how many were written. Threads that start or end while
// the list is read may or may not appear. 0 when the list cannot be read.
uint32_t ListThreadIds(uint32_t* ids, uint32_t max);

// The kernel's name of thread `tid` of this process (`/proc/self/task/<tid>/comm`,
// or the thread library's name for the calling thread) into `buffer`, cut to
// size - 1 bytes. An empty text when there is none or it cannot be read.
void ReadThreadName(uint32_t tid, char* buffer, size_t size);

// The calling thread's name as the process control call reports it; an empty
// text when it cannot be read.
void ReadCurrentThreadControlName(char* buffer, size_t size);

// The longest name the kernel keeps for a thread, in bytes.
inline constexpr size_t kMaxThreadNameLength = 15;

// Names the calling thread, first cutting `name` to kMaxThreadNameLength bytes
// (the kernel refuses longer names). 0, or the errno value.
int SetCurrentThreadKernelName(const char* name);

}  // namespace zn::platform
