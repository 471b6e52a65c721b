// Thread-local storage slots with per-thread values and destructors.
//
// A `Slot` is a static record, zero at load (constinit, trivially destructible);
// its key is created on first use and the slot is listed by the module (at most
// 128 slots; one more fails to be created). A value belongs to the thread that
// set it: the slot's destructor disposes of it when that thread ends, or on
// Reset. The values are per thread by construction; slot creation is serialised
// by the module's slot-list mutex, so every function may be called from any
// thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <type_traits>

namespace Corvanth::ThreadLocalStorage {

using Destructor = void (*)(void* value);
using Factory = void* (*)(void* argument);

struct Slot {
    pthread_key_t key{};
    Destructor destructor = nullptr;
    std::atomic<bool> created{false};
};

static_assert(std::is_trivially_destructible_v<Slot>);

inline constexpr int kMaxSlots = 128;

// The calling thread's value; on first use (or while the factory gave null) the
// factory's result is stored and returned. Null without calling the factory
// when the slot cannot be created.
void* GetOrCreate(Slot* slot, Factory factory, void* argument, Destructor destructor);
// Creates the key with `destructor` as its thread-exit destructor and lists the slot.
bool CreateSlot(Slot* slot, Destructor destructor);
// CreateSlot under the slot-list mutex unless the slot is already created.
bool EnsureSlot(Slot* slot, Destructor destructor);
// Deletes the key and unlists the slot.
void DeleteSlot(Slot* slot);
void* GetValue(Slot* slot);
void SetValue(Slot* slot, void* value);
bool IsSlotCreated(const Slot* slot);
// Destroys and clears the calling thread's value. Returns true.
bool Reset(Slot* slot);
// Runs every listed slot's destructor on the calling thread's value (values stay).
void RunDestructors();

// The module's exit: RunDestructors on the exiting thread.
void Shutdown();
// Registers "Corvanth::ThreadLocalStorage" with its shutdown.
void RegisterModule();

}  // namespace Corvanth::ThreadLocalStorage
