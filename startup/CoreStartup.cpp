// The program's start-up: the core's single static initialiser, linked only
// into the programs and tests that ask for it.
//
// It runs before any other unit's initialiser (init_priority 101) so that the
// "Main" thread record and the module registrations exist before anything else
// touches the core. The order of the steps is the order of the exit-time
// releases in reverse, and so decides the order of the module shutdowns.
#include <cstdlib>
#include <exception>

#include "archive/DunvexModule.h"
#include "archive/PatchStream.h"
#include "core/base/ModuleRegistry.h"
#include "core/debug/Assert.h"
#include "core/file/StreamingHook.h"
#include "core/log/CoreLog.h"
#include "core/system/Process.h"
#include "core/thread/Thread.h"
#include "core/thread/ThreadLocalStorage.h"
#include "streaming/BitfieldFactory.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/SavedChunkFill.h"
#include "streaming/StreamingSettings.h"

namespace {

void DestroyChunkBufferPool() {
    Corvanth::Storage::ChunkBufferPool::Destroy();
}
void DestroySavedChunkFill() {
    Corvanth::Storage::DestroySavedChunkFill();
}

struct CoreStartup {
    CoreStartup() {
        using namespace Corvanth;
        // 1-3: the archive layer's statics and module.
        Dunvex::InitNullStream();
        Dunvex::InitArchiveThreadSlot();  // through thread-local storage: makes "Main"
        Dunvex::RegisterDunvexModule();

        // 4-7: the streaming and storage statics.
        Using::UseModuleUntilExit("Corvanth::File");
        Storage::ChunkBufferPool::Init();
        std::atexit(DestroyChunkBufferPool);
        Storage::InitSavedChunkFill();
        std::atexit(DestroySavedChunkFill);
        Using::UseModuleUntilExit("Corvanth::File");
        Streaming::ClearDownloadStatistics();
        Storage::InitLocalBitfieldFactory();
        Streaming::ClearStreamingCallbacks();

        // 8-12: the file layer, the core log, memory, launching.
        File::RegisterInodeModule();
        File::RegisterFileModule();
        Log::RegisterModule();
        Using::RegisterModule("Corvanth::Memory", nullptr, nullptr, 0);
        Process::InitLaunchServices();
        Debug::SetAssertionLogWriter(Process::AppendAssertionLog);

        // 13-15: threads, thread-local storage, and the use that holds the file
        // layer and memory until the very end.
        try {
            Thread::RegisterModule();
        } catch (...) {
            Using::ReleaseModule("Corvanth::Thread");
        }
        ThreadLocalStorage::RegisterModule();
        static const char* const kGlobalUses[] = {"Corvanth::File", "Corvanth::Memory"};
        Using::RegisterModule("Corvanth::Using::GlobalUse", nullptr, kGlobalUses, 2);
    }
};

__attribute__((init_priority(101))) CoreStartup g_coreStartup;

}  // namespace
