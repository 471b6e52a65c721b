#include "core/thread/Event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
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

// Timeouts of a few milliseconds, where a deadline rounded to the tick or a
// poll that looks at the tick too early would return before its time.
constexpr uint32_t kShortTimeoutsMs[] = {1, 2, 3, 7, 16};

TEST(TimedWait, NullComesNoEarlierThanTheTimeoutOnEventsAndSemaphores) {
    Event event;
    event.Create();
    Semaphore semaphore;
    semaphore.Create();
    NamedSemaphore* records[] = {&event, &semaphore};
    for (NamedSemaphore* record : records) {
        for (uint32_t timeout : kShortTimeoutsMs) {
            const auto start = Clock::now();
            const uint32_t tick = Time::MillisecondsSinceBoot();
            EXPECT_EQ(WaitSemaphore(timeout, record), nullptr);
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(timeout)) << timeout << " ms";
            EXPECT_GE(Time::MillisecondsSinceBoot() - tick, timeout) << timeout << " ms";
        }
    }
    semaphore.Destroy();
}

// Interrupts the calling thread every 2 ms with SIGUSR1, whose handler
// (installed without SA_RESTART, so waits see EINTR) counts the interruptions
// and at the `postAfter`-th posts the given semaphore once.
class Interruptions {
  public:
    Interruptions(sem_t* post, int postAfter) {
        gPost.store(post);
        gPostAfter.store(postAfter);
        gCount.store(0);
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous_);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGUSR1;
        event._sigev_un._tid = gettid();
        timer_create(CLOCK_MONOTONIC, &event, &timer_);
        const itimerspec every2ms{{0, 2000000}, {0, 2000000}};
        timer_settime(timer_, 0, &every2ms, nullptr);
    }
    ~Interruptions() {
        // A signal the timer left pending is taken here, not by a later test.
        sigset_t usr1, old;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, &old);
        timer_delete(timer_);
        const timespec noWait{};
        while (sigtimedwait(&usr1, nullptr, &noWait) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        sigaction(SIGUSR1, &previous_, nullptr);
    }
    int Count() const { return gCount.load(); }

  private:
    static void OnSignal(int) {
        const int saved = errno;
        if (gCount.fetch_add(1) + 1 == gPostAfter.load() && gPost.load())
            sem_post(gPost.load());
        errno = saved;
    }
    static inline std::atomic<sem_t*> gPost{nullptr};
    static inline std::atomic<int> gPostAfter{0};
    static inline std::atomic<int> gCount{0};
    struct sigaction previous_ {};
    timer_t timer_{};
};

TEST(TimedWait, InterruptionsNeitherEndAWaitEarlyNorLoseAPost) {
    Event event;
    event.Create();
    {
        // Never posted: the timed wait runs its whole time through the interruptions.
        Interruptions interruptions(nullptr, 0);
        const auto start = Clock::now();
        EXPECT_EQ(WaitSemaphore(30, &event), nullptr);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
        EXPECT_GE(interruptions.Count(), 2);
    }
    // Posted after the third interruption: every kind of wait goes on and takes it.
    {
        Interruptions interruptions(event.handle, 3);
        EXPECT_EQ(WaitSemaphore(10000, &event), &event);
        EXPECT_GE(interruptions.Count(), 3);
    }
    {
        Interruptions interruptions(event.handle, 3);
        event.Wait();
        EXPECT_GE(interruptions.Count(), 3);
    }
    Semaphore semaphore;
    semaphore.Create();
    {
        Interruptions interruptions(semaphore.handle, 3);
        EXPECT_EQ(semaphore.Wait(), 0);
        EXPECT_GE(interruptions.Count(), 3);
    }
    semaphore.Destroy();
}

TEST(Semaphore, OpenOfAMissingNameGivesTheFailureHandle) {
    Semaphore s;
    EXPECT_EQ(s.Open("/com.corvanth.sem-not-there"), SEM_FAILED);
    EXPECT_EQ(s.Post(), -1);
    EXPECT_EQ(s.Wait(), -1);
}

}  // namespace
}  // namespace Corvanth::Lock
