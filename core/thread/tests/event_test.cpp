#include "core/thread/Event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "core/base/Time.h"

namespace Corvanth::Lock {
namespace {

using Clock = std::chrono::steady_clock;

bool ShmNameExists(const char* format, uint32_t number) {
    char name[128];
    snprintf(name, sizeof name, format, number);
    // Named semaphores live in /dev/shm as "sem." followed by the name without its slash.
    std::string path = std::string("/dev/shm/sem.") + (name + 1);
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(Event, ThousandEventsGetDistinctNamesAndLeaveNoNameBehind) {
    std::set<uint32_t> numbers;
    for (int i = 0; i < 1000; ++i) {
        Event e;
        e.Create();
        ASSERT_NE(e.handle, SEM_FAILED);
        EXPECT_FALSE(ShmNameExists(kEventNameFormat, e.nameNumber));
        EXPECT_EQ(e.Signal(), 0);
        e.Wait();
        EXPECT_EQ(e.Close(), 0);
        numbers.insert(e.nameNumber);
    }
    EXPECT_EQ(numbers.size(), 1000u);
}

TEST(Event, SignalsDoNotAccumulate) {
    Event e;
    e.Create();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(e.Signal(), 0);
    EXPECT_EQ(WaitSemaphore(0, &e), &e);
    EXPECT_EQ(WaitSemaphore(0, &e), nullptr);
}

TEST(Event, TimedWaitsOnAnUnsignalledEvent) {
    Event e;
    e.Create();
    auto start = Clock::now();
    EXPECT_EQ(WaitSemaphore(0, &e), nullptr);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(20));

    // Timeouts are measured on the core's millisecond tick.
    const uint32_t tick = Time::MillisecondsSinceBoot();
    EXPECT_EQ(WaitSemaphore(50, &e), nullptr);
    EXPECT_GE(Time::MillisecondsSinceBoot() - tick, 50u);
}

TEST(Event, CloseTwiceAndUseOfAnUncreatedEventFailWithoutCrashing) {
    Event never;
    EXPECT_EQ(never.Signal(), -1);
    never.Wait();  // returns at once with a failure
    EXPECT_EQ(WaitSemaphore(0, &never), nullptr);
    EXPECT_EQ(WaitSemaphore(5, &never), nullptr);
    EXPECT_EQ(never.Close(), -1);

    Event e;
    e.Create();
    EXPECT_EQ(e.Close(), 0);
    EXPECT_EQ(e.Close(), -1);
}  // the destructors close once more, harmlessly

TEST(Semaphore, NameExistsUntilDestroyAndCountsEveryPost) {
    Semaphore s;
    s.Create();
    ASSERT_NE(s.handle, SEM_FAILED);
    EXPECT_TRUE(ShmNameExists(kSemaphoreNameFormat, s.nameNumber));

    char name[64];
    snprintf(name, sizeof name, kSemaphoreNameFormat, s.nameNumber);
    Semaphore other;
    ASSERT_NE(other.Open(name), SEM_FAILED);
    EXPECT_EQ(other.Post(), 0);
    EXPECT_EQ(other.Post(), 0);
    EXPECT_EQ(s.Wait(), 0);
    EXPECT_EQ(WaitSemaphore(0, &s), &s);
    EXPECT_EQ(WaitSemaphore(0, &s), nullptr);
    sem_close(other.handle);

    s.Destroy();
    EXPECT_FALSE(ShmNameExists(kSemaphoreNameFormat, s.nameNumber));
    EXPECT_EQ(s.handle, SEM_FAILED);
}

TEST(Semaphore, OpenOfAMissingNameGivesTheFailureHandle) {
    Semaphore s;
    EXPECT_EQ(s.Open("/com.corvanth.sem-not-there"), SEM_FAILED);
    EXPECT_EQ(s.Post(), -1);
    EXPECT_EQ(s.Wait(), -1);
}

}  // namespace
}  // namespace Corvanth::Lock
