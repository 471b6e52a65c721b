// The archive layer's place in the core's module order and its per-thread slot.
//
// `RegisterDunvexModule` is called once by the core start-up on the main thread;
// the module's use is released at exit. `InitArchiveThreadSlot` creates the
// archive layer's thread-local slot and sets the calling thread's value to 0.
// The slot's value is the thread's teardown-depth cell (a malloc'd 32-bit
// counter, freed when the thread ends).
#pragma once

#include "core/thread/ThreadLocalStorage.h"

namespace Corvanth::Dunvex {

// Registers "Corvanth::Dunvex" (one own use, its shutdown, its uses of
// "Corvanth::Memory", "Corvanth::File", "Corvanth::ThreadLocalStorage" and
// "System_Dunvex::IOStackManager") and declares that
// "Corvanth::ThreadLocalStorage" uses "Corvanth::Memory".
void RegisterDunvexModule();

// The archive layer's shutdown, run by the module registry: tears the globals
// down so that a later use builds them again.
void DvxModuleShutdown();
// The library's second shutdown entry: the globals, then the calling thread's
// value of the slot.
void ShutdownDunvexModule();

// The archive layer's thread-local slot.
Corvanth::ThreadLocalStorage::Slot* ArchiveThreadSlot();

// Creates the per-thread slot (once) and stores 0 for the calling thread.
void InitArchiveThreadSlot();
// The calling thread's value of the slot (0 when unset or before the slot exists).
void* GetArchiveThreadValue();

}  // namespace Corvanth::Dunvex
