/*
 * Checks that threads racing for the first clock call capture one shared time base, and that real
 * time does not run backwards within a thread. In the first test the ticks stand still and each
 * wall read gives a new value, so a second capture shows both in the read count and in the times
 * seen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/ClockSources.h"
#include "core/base/Time.h"

namespace Corvanth::Time {
namespace {

std::atomic<int> gWallReads{0};
// With constant ticks nothing elapses, so Now() equals the captured base exactly.
uint64_t SteadyTicks() {
    return 777;
}
// Every read of the wall clock answers a different value: a second capture of
// the time base would show up as a different Now().
int64_t CountingWall() {
    // fetch_add returns the old count, so the first read gives 1000000000000 and a second would
    // give twice that.
    return (gWallReads.fetch_add(1) + 1) * 1000000000000ll;
}

TEST(TimeBaseThreads, FirstUseFromManyThreadsCapturesTheBaseOnce) {
    for (int round = 0; round < 20; ++round) {
        // Forgets the previous round's base; done while no worker is running.
        internal::SetClockSourcesForTesting(SteadyTicks, CountingWall);
        gWallReads = 0;
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<int64_t> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is copied because the loop goes on changing it; the rest outlives the
            // joined threads.
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (!go.load())
                    std::this_thread::yield();
                // Different first calls: any of them must capture the base.
                if (i % 2)
                    MillisecondsSinceBoot();
                // Each thread writes its own element, so no lock is needed.
                seen[i] = Now();
            });
        }
        // Waits until all eight spin on the flag, so that their first calls overlap.
        while (ready.load() < kThreads)
            std::this_thread::yield();
        go = true;
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(gWallReads.load(), 1);
        for (int i = 0; i < kThreads; ++i)
            EXPECT_EQ(seen[i], 1000000000000ll) << i;
    }
    internal::SetClockSourcesForTesting(nullptr, nullptr);
}

TEST(TimeBaseThreads, RealClocksAreMonotonicOnEveryThread) {
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // Each thread compares with its own last reading, not with another thread's.
            int64_t last = Now();
            for (int k = 0; k < 20000; ++k) {
                int64_t now = Now();
                if (now < last)
                    ok = false;
                last = now;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(ok.load());
}

}  // namespace
}  // namespace Corvanth::Time
