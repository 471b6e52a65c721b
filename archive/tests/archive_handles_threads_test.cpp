// The handle table under concurrent use: lookups and releases racing a close
// must tear the record down exactly once and never touch it afterwards, and a
// close hook that calls back into the library on its own thread must neither
// deadlock nor start a second teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/HashTable.h"
#include "archive/tests/ArchiveFixtures.h"

namespace {

using namespace Corvanth::Dunvex;

std::atomic<int> g_teardowns{0};

bool CountingHook(DvxArchive*) {
    g_teardowns.fetch_add(1);
    return true;
}

TEST(ArchiveHandleRace, LookupsRacingACloseTearDownOnce) {
    constexpr int kRounds = 40;
    constexpr int kThreads = 8;
    constexpr int kLookups = 400;
    for (int round = 0; round < kRounds; ++round) {
        g_teardowns = 0;
        DvxArchive* a = NewArchive(1);
        a->closeHook = CountingHook;
        ASSERT_TRUE(AllocateArchiveHandle(GetArchiveGlobals(), a));
        a->openCount.fetch_add(1);
        const ArchiveHandle h = a->handle;
        std::atomic<bool> go{false};
        std::atomic<int> found{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                for (int i = 0; i < kLookups; ++i) {
                    DvxArchive* p = GetArchivePtr(h, true);
                    if (p == nullptr)
                        continue;
                    // Touch the record while holding the reference: a use after
                    // free shows up here under the sanitizers.
                    found.fetch_add(p->priority == 1 ? 1 : 0);
                    ReleaseArchivePtr(p);
                }
            });
        }
        std::thread closer([&] {
            while (!go.load()) {
            }
            SFileCloseArchive(h);
        });
        go = true;
        for (std::thread& t : threads)
            t.join();
        closer.join();
        EXPECT_EQ(g_teardowns.load(), 1) << "round " << round;
        EXPECT_EQ(GetArchivePtr(h, false), nullptr);
        EXPECT_EQ(GetArchiveGlobals()->slots[h & 0xFF].references.load(), 0);
    }
}

struct Reentry {
    ArchiveHandle handle = 0;
    bool lookedUp = false;
    bool lockedAndLoaded = false;
    std::int32_t depthInHook = 0;
};
Reentry g_reentry;

bool ReenteringHook(DvxArchive* dying) {
    g_teardowns.fetch_add(1);
    g_reentry.depthInHook = GetArchiveLockTlsDepth();
    // What a commit does at close: reach the archive through its handle,
    // lock it, look a name up and let go again.
    DvxArchive* again = GetArchivePtr(g_reentry.handle, true);
    g_reentry.lookedUp = again == dying;
    if (again != nullptr)
        ReleaseArchivePtr(again);
    ArchiveLock lock(g_reentry.handle);
    g_reentry.lockedAndLoaded = lock.archive() == dying && FindHashIndex(dying, "a.txt", true) >= 0;
    return true;
}

TEST(ArchiveHandleRace, CloseHookCallingBackIntoTheLibraryFinishes) {
    g_teardowns = 0;
    DvxArchive* a = zn::archive_test::MakeClassicArchive({{"a.txt"}}, 8);
    a->closeHook = ReenteringHook;
    ASSERT_TRUE(AllocateArchiveHandle(GetArchiveGlobals(), a));
    a->openCount.fetch_add(1);
    g_reentry.handle = a->handle;
    // The close runs on a thread of its own while another thread looks the
    // handle up, so the hook's lookups meet a slot that others also touch.
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) {
            if (DvxArchive* p = GetArchivePtr(g_reentry.handle, true))
                ReleaseArchivePtr(p);
        }
    });
    std::thread closer([&] { EXPECT_TRUE(SFileCloseArchive(g_reentry.handle)); });
    closer.join();
    stop = true;
    other.join();
    EXPECT_EQ(g_teardowns.load(), 1);
    EXPECT_TRUE(g_reentry.lookedUp);
    EXPECT_TRUE(g_reentry.lockedAndLoaded);
    EXPECT_EQ(g_reentry.depthInHook, 1);
    EXPECT_EQ(GetArchiveLockTlsDepth(), 0);
    EXPECT_EQ(GetArchivePtr(g_reentry.handle, false), nullptr);
}

TEST(ArchiveHandleRace, ConcurrentOpensAndClosesKeepSlotsConsistent) {
    constexpr int kThreads = 8;
    constexpr int kCycles = 300;
    g_teardowns = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kCycles; ++i) {
                DvxArchive* a = NewArchive(0);
                a->closeHook = CountingHook;
                if (!AllocateArchiveHandle(GetArchiveGlobals(), a)) {
                    FreeArchive(a);
                    continue;
                }
                a->openCount.fetch_add(1);
                const ArchiveHandle h = a->handle;
                EXPECT_EQ(GetArchivePtr(h, false), a);
                EXPECT_TRUE(SFileCloseArchive(h));
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(g_teardowns.load(), kThreads * kCycles);
    for (const HandleSlot& slot : GetArchiveGlobals()->slots)
        EXPECT_EQ(slot.references.load(), 0);
}

}  // namespace
