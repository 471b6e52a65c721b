#include "core/file/StreamingHook.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "core/base/ModuleRegistry.h"
#include "core/thread/Lock.h"

namespace Corvanth::File {
namespace {

constinit std::atomic<const FileStackOp*> gStreamingTable{nullptr};
constinit std::atomic<void (*)()> gEmptyPathMaps{nullptr};

// The "Corvanth::Inode" module record: its name and a recursive mutex.
struct InodeModule {
    const char* name;
    pthread_mutex_t mutex;
    bool ready;
};
constinit InodeModule gInode{"Corvanth::Inode", {}, false};

constexpr const char* kInode = "Corvanth::Inode";
constexpr const char* kFile = "Corvanth::File";

}  // namespace

void SetStreamingHook(const FileStackOp* streamingTable, void (*emptyPathMaps)()) {
    gStreamingTable.store(streamingTable, std::memory_order_release);
    gEmptyPathMaps.store(emptyPathMaps, std::memory_order_release);
}

const FileStackOp* GetStreamingTable() {
    return gStreamingTable.load(std::memory_order_acquire);
}

void GetStackBelowStreaming(FileStackLayer** stack, FileStackLayer** out) {
    if (stack == GetFileStack()) {
        GetFileStackBelowStreaming(out);  // the holder's top is read under its lock
        return;
    }
    const FileStackOp* table = GetStreamingTable();
    FileStackLayer* streaming = table != nullptr ? FindFileStackLayer(stack, table) : nullptr;
    if (streaming == nullptr) {
        *out = RetainFileStackLayer(*stack);
        return;
    }
    *out = RetainFileStackLayer(streaming->next);
    ReleaseFileStackLayer(streaming);
}

void GetFileStackBelowStreaming(FileStackLayer** out) {
    const FileStackOp* table = GetStreamingTable();
    FileStackLayer* streaming = table != nullptr ? FindGlobalFileStackLayer(table) : nullptr;
    if (streaming == nullptr) {
        AcquireFileStack(out);
        return;
    }
    *out = RetainFileStackLayer(streaming->next);
    ReleaseFileStackLayer(streaming);
}

void RegisterInodeModule() {
    if (!gInode.ready) {
        Lock::InitMutex(&gInode.mutex);
        gInode.ready = true;
    }
    static const char* const kUses[] = {"Corvanth::Memory"};
    Using::RegisterModule(kInode, ShutdownInodeModule, kUses, 1);
}

void RegisterFileModule() {
    static const char* const kUses[] = {kInode, "Corvanth::Memory", "Corvanth::ThreadLocalStorage"};
    Using::RegisterModule(kFile, ShutdownFileModule, kUses, 3);
}

void ShutdownInodeModule() {
    pthread_mutex_lock(&gInode.mutex);
    if (void (*empty)() = gEmptyPathMaps.load(std::memory_order_acquire)) {
        empty();
    }
    pthread_mutex_unlock(&gInode.mutex);
}

}  // namespace Corvanth::File
