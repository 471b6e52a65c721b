// The lock word against a holder of another user: a process we may not signal
// is alive, so its lock is never taken from it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/thread/SharedMemory.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using Corvanth::Memory::GetSharedMemoryName;
using Corvanth::Memory::SharedMemoryLock;
using Corvanth::Memory::SharedMemorySegment;

TEST(SharedMemoryLock, LiveHolderOfAnotherUserIsNotTakenOver) {
    zn::test::TempDir dir;
    char name[33];
    GetSharedMemoryName(dir.path().c_str(), getpid(), name);
    const pid_t otherUser = getpid();  // this test process, not the dropped child's user
    auto child = zn::test::RunAsNobody([&] {
        SharedMemorySegment* s = SharedMemorySegment::Create(name, 100);
        if (s == nullptr) {
            return 1;
        }
        auto* word = static_cast<uint32_t*>(s->Header());
        __atomic_store_n(word, static_cast<uint32_t>(otherUser), __ATOMIC_RELEASE);
        std::atomic<bool> taken{false};
        std::thread waiter([&] {
            SharedMemoryLock lock(getpid(), &s);
            taken = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int result = 0;
        if (taken || __atomic_load_n(word, __ATOMIC_ACQUIRE) != static_cast<uint32_t>(otherUser)) {
            result = 2;  // the probe's EPERM was taken for a dead holder
        }
        __atomic_store_n(word, 0u, __ATOMIC_RELEASE);  // the holder lets go
        waiter.join();
        if (!taken || __atomic_load_n(word, __ATOMIC_ACQUIRE) != 0) {
            result = result ? result : 3;
        }
        SharedMemorySegment::Destroy(s);
        shm_unlink((std::string("/") + name).c_str());
        return result;
    });
    EXPECT_TRUE(child.ExitedWith(0)) << child.Describe();
}

}  // namespace
