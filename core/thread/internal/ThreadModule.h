// State shared by the thread module and thread-local storage. Constant-initialised
// and trivially destructible; the mutexes are made by Corvanth::Thread::Initialize.
#pragma once

#include <pthread.h>

#include <atomic>

#include "core/thread/ThreadLocalStorage.h"

namespace Corvanth::Thread::internal {

struct SlotList {
    pthread_mutex_t mutex{};  // the slot-list mutex
    ThreadLocalStorage::Slot* slots[ThreadLocalStorage::kMaxSlots] = {};
    int count = 0;
};

extern constinit std::atomic<bool> gInitialized;
extern constinit SlotList gSlotList;

}  // namespace Corvanth::Thread::internal
