/*
 * Ties the archive layer's shutdown to the module registry and owns the layer's thread-local slot.
 * The shutdown given to the registry tears down only the globals; ShutdownDunvexModule also resets
 * the slot for the calling thread. Reads and resets first check that the slot exists, so they may
 * come before InitArchiveThreadSlot.
 */
#include "archive/DunvexModule.h"

#include <cstdlib>

#include "archive/ArchiveGlobals.h"
#include "core/base/ModuleRegistry.h"
#include "core/thread/ThreadLocalStorage.h"

namespace Corvanth::Dunvex {
namespace {

constinit Corvanth::ThreadLocalStorage::Slot g_threadSlot;

}  // namespace

void DvxModuleShutdown() {
    ShutdownArchiveGlobals();
}

void ShutdownDunvexModule() {
    ShutdownArchiveGlobals();
    if (Corvanth::ThreadLocalStorage::IsSlotCreated(&g_threadSlot))
        Corvanth::ThreadLocalStorage::Reset(&g_threadSlot);
}

Corvanth::ThreadLocalStorage::Slot* ArchiveThreadSlot() {
    return &g_threadSlot;
}

void RegisterDunvexModule() {
    static const char* const kUses[] = {"Corvanth::Memory", "Corvanth::File", "Corvanth::ThreadLocalStorage",
                                        "System_Dunvex::IOStackManager"};
    // The last argument is the number of entries in kUses and must change with it.
    Corvanth::Using::RegisterModule("Corvanth::Dunvex", DvxModuleShutdown, kUses, 4);
    Corvanth::Using::AddModuleDependency("Corvanth::ThreadLocalStorage", "Corvanth::Memory");
}

void InitArchiveThreadSlot() {
    if (Corvanth::ThreadLocalStorage::EnsureSlot(&g_threadSlot, std::free))
        Corvanth::ThreadLocalStorage::SetValue(&g_threadSlot, nullptr);
}

void* GetArchiveThreadValue() {
    if (!Corvanth::ThreadLocalStorage::IsSlotCreated(&g_threadSlot))
        return nullptr;
    return Corvanth::ThreadLocalStorage::GetValue(&g_threadSlot);
}

}  // namespace Corvanth::Dunvex
