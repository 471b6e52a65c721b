/*
 * Runs BlockingQueue under real threads to check that items are neither lost, repeated nor
 * reordered within one producer, and that a consumer waiting in Pop wakes on either Push or Wake.
 * A false return from Pop is an ordinary empty turn, so callers loop round it; the last test polls
 * with TryPop instead. The threads capture locals by reference, so each test joins them before
 * returning.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/function.hpp>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/thread/BlockingQueue.h"

namespace Corvanth::Util {
namespace {

TEST(BlockingQueueThreads, FourProducersOneConsumerEveryItemOnceAndInProducerOrder) {
    constexpr int kProducers = 4;
    constexpr uint32_t kItems = 250000;
    BlockingQueue<uint64_t> q;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            // The producer number fills the high 32 bits and the index the low 32, so index 5 of
            // producer 2 travels as 0x200000005 and the consumer can check order from the value
            // alone.
            for (uint32_t i = 0; i < kItems; ++i)
                q.Push((static_cast<uint64_t>(p) << 32) | i);
        });
    }
    std::vector<uint32_t> next(kProducers, 0);
    bool inOrder = true;
    uint64_t received = 0;
    while (received < uint64_t{kProducers} * kItems) {
        uint64_t item;
        if (!q.Pop(item))
            continue;  // an empty turn
        const auto p = static_cast<size_t>(item >> 32);
        const auto i = static_cast<uint32_t>(item);
        // Wanting exactly next[p] catches loss, repeats and reordering at once: after 0 and 1, a
        // second 1 or an early 3 both differ from 2. The range test goes first so that a damaged
        // number cannot index past the vector.
        if (p >= next.size() || i != next[p]) {
            inOrder = false;
            break;
        }
        ++next[p];
        ++received;
    }
    for (auto& t : producers)
        t.join();
    EXPECT_TRUE(inOrder);
    for (uint32_t n : next)
        EXPECT_EQ(n, kItems);
    EXPECT_FALSE(q.RemoveFront());
}

TEST(BlockingQueueThreads, BlockedConsumerWakesOnAPushFromAnotherThread) {
    BlockingQueue<boost::function<int()>> q;
    std::atomic<bool> popped{false};
    int result = 0;
    std::thread consumer([&] {
        boost::function<int()> f;
        while (!q.Pop(f)) {
        }
        result = f();
        popped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(popped);
    q.Push([] { return 42; });
    consumer.join();
    EXPECT_EQ(result, 42);
}

TEST(BlockingQueueThreads, BlockedConsumerWakesOnWakeAndSeesTheStopFlagSetBeforeIt) {
    BlockingQueue<int> q;
    std::atomic<bool> running{true};
    int emptyTurns = 0;
    std::thread consumer([&] {
        int item;
        while (running.load()) {
            if (!q.Pop(item))
                ++emptyTurns;
        }
    });
    // The flag must change before Wake, or the woken consumer could still read true and wait again
    // with no wake to come.
    running = false;
    q.Wake();
    consumer.join();  // hangs (and the test times out) when the wait is never ended
    // Zero if the consumer first reads the flag after it was cleared, one if it had already
    // entered the loop.
    EXPECT_LE(emptyTurns, 1);
}

TEST(BlockingQueueThreads, ManyProducersAndConsumersLoseNothing) {
    BlockingQueue<int> q;
    constexpr int kPerProducer = 20000;
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 3; ++p)
        threads.emplace_back([&] {
            for (int i = 1; i <= kPerProducer; ++i)
                q.Push(i);
        });
    std::vector<std::thread> consumers;
    for (int c = 0; c < 2; ++c)
        consumers.emplace_back([&] {
            int v;
            // The shared count ends the loop, not an empty queue, which may just mean that the
            // producers are behind.
            while (taken < 3 * kPerProducer) {
                // With two consumers one push may wake only one of them: poll without blocking forever.
                if (q.ThreadSafeQueue<int>::TryPop(v)) {
                    sum += v;
                    taken++;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    for (auto& t : threads)
        t.join();
    for (auto& t : consumers)
        t.join();
    EXPECT_EQ(taken, 3 * kPerProducer);
    EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace Corvanth::Util
