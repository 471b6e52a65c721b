/*
 * Gives each slot a pthread key, so every thread sees its own value, and lists created slots in a
 * shared array guarded by a mutex. GetOrCreate is the usual way in: it creates the key if needed,
 * then calls the factory when the calling thread has no value. Readers check the slot's created
 * flag without the mutex; creating, listing and unlisting take it.
 */
#include "core/thread/ThreadLocalStorage.h"

#include "core/base/ModuleRegistry.h"
#include "core/thread/Lock.h"
#include "core/thread/Thread.h"
#include "core/thread/internal/ThreadModule.h"

namespace Corvanth::ThreadLocalStorage {
namespace {

using Thread::internal::gSlotList;

}  // namespace

// The destructor counts only for the call that creates the slot; later calls' argument is ignored.
// The factory runs without the slot-list mutex.
void* GetOrCreate(Slot* slot, Factory factory, void* argument, Destructor destructor) {
    if (slot->created.load(std::memory_order_acquire)) {
        if (void* value = pthread_getspecific(slot->key))
            return value;
    } else if (!EnsureSlot(slot, destructor)) {
        return nullptr;
    }
    // A null result is stored too, so the factory is asked again next time.
    void* value = factory(argument);
    pthread_setspecific(slot->key, value);
    return value;
}

bool CreateSlot(Slot* slot, Destructor destructor) {
    Thread::Initialize();
    // EnsureSlot calls this with the mutex already held, so the mutex must let its owner lock it
    // again.
    Lock::ScopedLock lock(&gSlotList.mutex);
    // The list is full: refuse rather than overrun it.
    if (gSlotList.count >= kMaxSlots)
        return false;
    if (pthread_key_create(&slot->key, destructor) != 0)
        return false;
    slot->destructor = destructor;
    // Stored after the key and destructor, with release order, so a thread that reads true with
    // acquire also sees both.
    slot->created.store(true, std::memory_order_release);
    gSlotList.slots[gSlotList.count++] = slot;
    return true;
}

bool EnsureSlot(Slot* slot, Destructor destructor) {
    Thread::Initialize();
    Lock::ScopedLock lock(&gSlotList.mutex);
    // Two threads may both have seen the slot uncreated; the second finds it created here and must
    // not make another key.
    if (slot->created.load(std::memory_order_acquire))
        return true;
    return CreateSlot(slot, destructor);
}

void DeleteSlot(Slot* slot) {
    // Runs no destructors: values that threads still hold are left to the caller.
    pthread_key_delete(slot->key);
    slot->created.store(false);
    Lock::ScopedLock lock(&gSlotList.mutex);
    for (int i = 0; i < gSlotList.count; ++i) {
        if (gSlotList.slots[i] == slot) {
            // The last entry fills the gap, so order is not kept: removing index 0 of 3 moves
            // index 2 there and leaves a count of 2.
            gSlotList.slots[i] = gSlotList.slots[--gSlotList.count];
            gSlotList.slots[gSlotList.count] = nullptr;
            break;
        }
    }
}

// An uncreated slot's key is not ours: it may be another slot's key.
void* GetValue(Slot* slot) {
    return slot->created.load(std::memory_order_acquire) ? pthread_getspecific(slot->key) : nullptr;
}

void SetValue(Slot* slot, void* value) {
    if (slot->created.load(std::memory_order_acquire))
        pthread_setspecific(slot->key, value);
}

bool IsSlotCreated(const Slot* slot) {
    return slot->created.load(std::memory_order_acquire);
}

bool Reset(Slot* slot) {
    if (void* value = GetValue(slot)) {
        if (slot->destructor)
            slot->destructor(value);
        SetValue(slot, nullptr);
    }
    return true;
}

void RunDestructors() {
    // CreateSlot initialises the module before listing anything, so until then there is nothing to
    // destroy.
    if (!Thread::internal::gInitialized.load())
        return;
    Lock::ScopedLock lock(&gSlotList.mutex);
    for (int i = 0; i < gSlotList.count; ++i) {
        Slot* slot = gSlotList.slots[i];
        if (!slot->destructor)
            continue;
        if (void* value = pthread_getspecific(slot->key))
            slot->destructor(value);
    }
}

void Shutdown() {
    RunDestructors();
}

void RegisterModule() {
    Using::RegisterModule("Corvanth::ThreadLocalStorage", Shutdown, nullptr, 0);
}

}  // namespace Corvanth::ThreadLocalStorage
