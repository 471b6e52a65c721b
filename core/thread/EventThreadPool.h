// A bounded set of reusable event threads, each driven by two events: Run
// hands it a function and signals its work event; when the function returns
// the thread clears it and signals its done event.
//
// The pool hands out at most `limit` event threads at once (set by Init to the
// number of physical processors; 0 when that is unknown, and then it hands
// out none). The owner of the pool may overwrite `limit` at any time. Threads
// handed out belong to the caller until it returns them; the pool owns its
// idle ones and stops them in Destroy. The record is constant-initialisable
// and trivially destructible, so it can sit in a global; Init and Destroy are
// called by its owner, Acquire and Return from any thread. Run, IsIdle and the
// waits are for the thread's holder.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "core/thread/Event.h"
#include "core/thread/Thread.h"

namespace Corvanth::Thread {

using EventFunction = void (*)(void* argument);

struct EventThread {
    ThreadRecord* thread = nullptr;
    Lock::Event work;
    Lock::Event done;
    std::atomic<EventFunction> function{nullptr};  // null = idle
    void* argument = nullptr;

    // False when a function is already set; else sets it and wakes the thread.
    bool Run(EventFunction newFunction, void* newArgument);
    bool IsIdle() const { return function.load() == nullptr; }
    void WaitDone();
    // Waits up to `ms` for the done event (0 = look once); true when it came.
    bool WaitDoneTimed(uint32_t ms);
};

struct EventThreadPool {
    pthread_mutex_t mutex{};
    // Idle event threads, used as a stack: the one returned last is handed out first.
    EventThread** idle = nullptr;
    uint32_t idleCount = 0;
    uint32_t idleCapacity = 0;
    uint32_t inUse = 0;
    std::atomic<uint32_t> limit{0};

    // Mutex, empty idle stack, in-use 0, limit = physical processors.
    void Init();
    // Stops and frees every idle event thread and destroys the mutex. Threads
    // still handed out are not touched.
    void Destroy();
    // Hands out up to `count` event threads into `out`, idle ones first, new
    // ones for the rest, never more than `limit` in use. Returns how many.
    uint32_t Acquire(uint32_t count, EventThread** out);
    // Takes `count` event threads back.
    void Return(uint32_t count, EventThread* const* threads);
};

static_assert(std::is_trivially_destructible_v<EventThreadPool>);

}  // namespace Corvanth::Thread
