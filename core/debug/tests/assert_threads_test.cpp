/*
 * Checks that the assertion guard holds across threads: while one thread is in the handler,
 * assertions from other threads are dropped, not queued. The handlers and tests share atomic flags
 * and a counter, which each test resets before installing its handler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/debug/Assert.h"

namespace Corvanth::Debug {
namespace {

std::atomic<int> gCalls{0};
std::atomic<bool> gRelease{false};
std::atomic<bool> gInside{false};

// Raises an assertion on another thread while the handler runs.
void HandlerThatAssertsFromAnotherThread(const char*, const char*, const char*, int) {
    gCalls.fetch_add(1);
    // Joined before the handler returns, so the second assertion falls inside the first. A guard
    // that waited its turn would hang here.
    std::thread other([] { AssertWithMessage("from other thread", "", "t.cpp", 2); });
    other.join();
}

TEST(AssertGuardThreads, AnAssertionFromAnotherThreadDuringTheHandlerIsNotReported) {
    gCalls = 0;
    SetAssertionHandler(HandlerThatAssertsFromAnotherThread);
    AssertWithMessage("outer", "", "t.cpp", 1);
    EXPECT_EQ(gCalls.load(), 1);
    SetAssertionHandler(nullptr);
}

// Holds the guard until told to let go.
void BlockingHandler(const char*, const char*, const char*, int) {
    gCalls.fetch_add(1);
    gInside = true;
    while (!gRelease.load())
        std::this_thread::yield();
}

TEST(AssertGuardThreads, ConcurrentAssertionsWhileAHandlerRunsAreSuppressed) {
    gCalls = 0;
    gRelease = false;
    gInside = false;
    SetAssertionHandler(BlockingHandler);
    std::thread first([] { Assert("first", "t.cpp", 1); });
    // Wait until the first thread is in the handler; otherwise another thread could take the guard
    // first.
    while (!gInside.load())
        std::this_thread::yield();
    std::vector<std::thread> others;
    for (int i = 0; i < 8; ++i)
        others.emplace_back([] {
            for (int k = 0; k < 100; ++k)
                Assert("other", "t.cpp", 2);
        });
    for (auto& t : others)
        t.join();
    // Released after the joins, so all 800 other assertions ran while the guard was held.
    gRelease = true;
    first.join();
    EXPECT_EQ(gCalls.load(), 1);
    // With the guard released, the next assertion reaches the handler again.
    gRelease = true;
    // gRelease is still true, so the handler returns at once on this thread.
    Assert("after", "t.cpp", 3);
    EXPECT_EQ(gCalls.load(), 2);
    SetAssertionHandler(nullptr);
}

}  // namespace
}  // namespace Corvanth::Debug
