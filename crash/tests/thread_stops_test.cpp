// Parking, reading and resuming many threads at once: threads blocked in
// system calls, one spinning and one that blocks every signal. The parked
// threads' stacks are walked through the C library into the test's functions.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crash/StackCrawl.h"
#include "platform/ThreadList.h"
#include "platform/ThreadStop.h"

// Outside the unnamed namespace: the named functions below take it, and
// would lose their external names with it.
struct Shared {
    // Eight threads each take one byte from this pipe: four kRead, three kPoll and the signal
    // blocker. The eight single-byte writes after the resume match that number; with one fewer, a
    // reader would stay blocked and its join would not return.
    int pipe[2] = {-1, -1};
    std::mutex mutex;
    std::condition_variable condition;
    // Guarded by mutex, as plainGo is by conditionMutex.
    bool go = false;
    // The test thread holds this from before the workers start until after the resume, so the
    // kMutex threads have to block on it.
    pthread_mutex_t lockedByTest = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t conditionMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t plainCondition = PTHREAD_COND_INITIALIZER;
    bool plainGo = false;
    std::atomic<bool> stopSpinning{false};
    std::atomic<int> done{0};
    std::atomic<bool> masked{false};
};

// External names, so that the walk can name them.
__attribute__((noinline)) void CrawlTestWaitOnCondition(Shared* shared) {
    // The mutex is held at each check of plainGo and given up only inside the wait, so a broadcast
    // cannot fall between check and sleep. The loop also covers spurious wakeups.
    pthread_mutex_lock(&shared->conditionMutex);
    while (!shared->plainGo)
        pthread_cond_wait(&shared->plainCondition, &shared->conditionMutex);
    pthread_mutex_unlock(&shared->conditionMutex);
}

// The increment after the call keeps it from becoming a tail call, so this frame is still on the
// stack when the waiter below it is walked.
__attribute__((noinline)) void CrawlTestConditionWorker(Shared* shared) {
    CrawlTestWaitOnCondition(shared);
    shared->done.fetch_add(1);
}

namespace {

enum class Kind { kRead, kPoll, kCondition, kMutex, kSpin, kBlocksSignals };

void ReadOneByte(int fd) {
    char byte;
    // Only an interrupted read is retried; a byte, end of file or another error ends the loop.
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void Work(Kind kind, Shared* shared) {
    switch (kind) {
        case Kind::kRead:
            ReadOneByte(shared->pipe[0]);
            break;
        case Kind::kPoll: {
            pollfd p{shared->pipe[0], POLLIN, 0};
            // A stop ends a poll early; it is simply asked again.
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            // Several threads can see the same byte as readable while only one gets it. The others
            // block here until a further byte arrives.
            ReadOneByte(shared->pipe[0]);
            break;
        }
        case Kind::kCondition: {
            std::unique_lock<std::mutex> lock(shared->mutex);
            // The predicate is tested before sleeping, so a thread that gets here after the notify
            // passes straight through.
            shared->condition.wait(lock, [shared] { return shared->go; });
            break;
        }
        case Kind::kMutex:
            pthread_mutex_lock(&shared->lockedByTest);
            // Released at once, so that the four waiters can pass one after another.
            pthread_mutex_unlock(&shared->lockedByTest);
            break;
        case Kind::kSpin:
            // Makes no system call, so this thread is stopped in running code and not in a kernel
            // wait.
            while (!shared->stopSpinning.load()) {
            }
            break;
        case Kind::kBlocksSignals: {
            sigset_t all;
            sigfillset(&all);
            // The mask applies to the calling thread alone. It must be in place before masked is
            // set, because the test tries to park this thread as soon as it sees the flag.
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            shared->masked = true;
            ReadOneByte(shared->pipe[0]);
            break;
        }
    }
    shared->done.fetch_add(1);
}

TEST(ThreadStops, TwentyThreadsAreParkedReadAndResumedAndTheSignalBlockerIsUnreadable) {
    ASSERT_EQ(InitializeStackCrawl(), 0);
    Shared shared;
    ASSERT_EQ(::pipe(shared.pipe), 0);
    // Must come before any worker starts, or a kMutex thread could take the mutex and finish
    // early.
    pthread_mutex_lock(&shared.lockedByTest);

    const std::vector<Kind> kinds = {
        Kind::kRead,      Kind::kRead,          Kind::kRead,      Kind::kRead,      Kind::kPoll,
        Kind::kPoll,      Kind::kPoll,          Kind::kCondition, Kind::kCondition, Kind::kCondition,
        Kind::kCondition, Kind::kMutex,         Kind::kMutex,     Kind::kMutex,     Kind::kMutex,
        Kind::kSpin,      Kind::kBlocksSignals,
    };
    std::vector<std::thread> threads;
    // Sized once for all 20 threads, since atomics cannot be moved by a growing vector. Zero means
    // that the thread has not yet stored its id.
    std::vector<std::atomic<uint32_t>> ids(kinds.size() + 3);
    for (size_t i = 0; i < kinds.size(); ++i) {
        // The index is captured by value because the loop goes on changing it; everything else is
        // shared by reference.
        threads.emplace_back([&, i] {
            ids[i] = zn::platform::CurrentThreadId();
            Work(kinds[i], &shared);
        });
    }
    // Three that wait in the C library's condition wait, below named functions.
    for (size_t i = kinds.size(); i < ids.size(); ++i) {
        threads.emplace_back([&, i] {
            ids[i] = zn::platform::CurrentThreadId();
            CrawlTestConditionWorker(&shared);
        });
    }
    ASSERT_EQ(threads.size(), 20u);
    for (auto& id : ids)
        while (id.load() == 0) {
        }
    // kBlocksSignals is the last of the 17 kinds, hence index 16.
    const uint32_t blocker = ids[16];
    while (!shared.masked.load()) {
    }
    EXPECT_EQ(zn::platform::ParkThread(blocker), ETIMEDOUT);

    // With no spared ids, the 19 workers other than the blocker must be parked. The check is a
    // lower bound because the process may have threads this test did not start.
    uint32_t parked = zn::platform::ParkOtherThreads(nullptr, 0);
    EXPECT_GE(parked, 19u);
    for (size_t i = 0; i < ids.size(); ++i) {
        const zn::platform::ThreadSnapshot* snapshot = zn::platform::FindParkedThread(ids[i]);
        if (ids[i] == blocker) {
            EXPECT_EQ(snapshot, nullptr);
            continue;
        }
        ASSERT_NE(snapshot, nullptr) << "thread " << i;
        EXPECT_EQ(snapshot->tid, ids[i]);
        EXPECT_NE(snapshot->registers.rip, 0u);
        EXPECT_NE(snapshot->registers.rsp, 0u);
        EXPECT_TRUE(snapshot->registers.hasFloatState);
        EXPECT_GT(snapshot->stack.total, 1u) << "thread " << i;
    }
    // A condition waiter, walked through the C library into named functions.
    for (size_t i = kinds.size(); i < ids.size(); ++i) {
        FrameRecord frames[64];
        uint32_t count = WalkThreadStack(ids[i], 0, frames, 64);
        std::vector<std::string> names;
        for (uint32_t f = 0; f < count; ++f) {
            char name[512];
            GetSymbolName(frames[f].pc, name, sizeof name, true);
            names.emplace_back(name);
        }
        // Names run from the innermost frame outwards. A match at the start would mean no C
        // library frame was found below the wait, and the entry after the match is its caller.
        auto wait = std::find(names.begin(), names.end(), "CrawlTestWaitOnCondition(Shared*)");
        ASSERT_NE(wait, names.end()) << "thread " << i;
        EXPECT_NE(wait, names.begin()) << "the C library's frames lie inside it";
        ASSERT_NE(wait + 1, names.end());
        EXPECT_EQ(*(wait + 1), "CrawlTestConditionWorker(Shared*)");
    }
    // The blocker's walk is the one record of a thread that cannot be read.
    FrameRecord frames[4];
    ASSERT_EQ(WalkThreadStack(blocker, 0, frames, 4), 1u);
    EXPECT_EQ(frames[0].pc, 0u);

    zn::platform::ResumeParkedThreads();
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(zn::platform::FindParkedThread(ids[i]), nullptr);
    // Every thread now finishes its work.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(::write(shared.pipe[1], "x", 1), 1);
    {
        // Setting the flag under the mutex keeps a waiter from missing the notify between its
        // check and its sleep.
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.go = true;
    }
    shared.condition.notify_all();
    pthread_mutex_lock(&shared.conditionMutex);
    shared.plainGo = true;
    pthread_cond_broadcast(&shared.plainCondition);
    pthread_mutex_unlock(&shared.conditionMutex);
    // Unlocked by the same thread that locked it, as a pthread mutex requires.
    pthread_mutex_unlock(&shared.lockedByTest);
    shared.stopSpinning = true;
    for (auto& t : threads)
        t.join();
    // 17 increments from Work and 3 from CrawlTestConditionWorker, all made before the joins
    // returned.
    EXPECT_EQ(shared.done.load(), 20);
    ::close(shared.pipe[0]);
    ::close(shared.pipe[1]);
}

TEST(ThreadStops, SparedThreadsKeepRunningAndAParkedThreadIsNotParkedTwice) {
    ASSERT_EQ(InitializeStackCrawl(), 0);
    std::atomic<bool> finish{false};
    std::atomic<uint32_t> ids[2] = {};
    std::atomic<uint64_t> spins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            ids[i] = zn::platform::CurrentThreadId();
            while (!finish.load())
                spins.fetch_add(1, std::memory_order_relaxed);
        });
    for (auto& id : ids)
        while (id.load() == 0) {
        }
    // Both threads run the same loop, so being on the spare list is the only difference between
    // them.
    const uint32_t spared = ids[1];
    EXPECT_GE(zn::platform::ParkOtherThreads(&spared, 1), 1u);
    EXPECT_NE(zn::platform::FindParkedThread(ids[0]), nullptr);
    EXPECT_EQ(zn::platform::FindParkedThread(spared), nullptr);
    EXPECT_EQ(zn::platform::ParkThread(ids[0]), EALREADY);
    EXPECT_EQ(zn::platform::ParkThread(zn::platform::CurrentThreadId()), EINVAL);
    // The spared thread still runs while the other is parked.
    uint64_t before = spins.load();
    // Ends only if the spared thread advances the counter, since the other one is parked and
    // cannot add to it.
    while (spins.load() == before) {
    }
    // A sample of a parked thread is its park.
    zn::platform::ThreadSnapshot sample;
    ASSERT_EQ(zn::platform::SampleThread(ids[0], &sample), 0);
    EXPECT_EQ(sample.registers.rip, zn::platform::FindParkedThread(ids[0])->registers.rip);
    // Has to precede the join: a parked thread could not see finish and would never exit.
    zn::platform::ResumeThread(ids[0]);
    EXPECT_EQ(zn::platform::FindParkedThread(ids[0]), nullptr);
    finish = true;
    for (auto& t : threads)
        t.join();
}

TEST(ThreadStops, ThreadNamesComeFromTheKernelAndAreCutTo15Bytes) {
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> named{false}, finish{false};
    char seenBySelf[64] = {};
    std::thread named_thread([&] {
        // 17 characters, of which the kernel keeps 15 and a terminator, leaving "Exception Handl".
        SetCurrentThreadName("Exception Handler");
        GetThreadName(zn::platform::CurrentThreadId(), seenBySelf, sizeof seenBySelf);
        tid = zn::platform::CurrentThreadId();
        // Set after tid, so the test thread finds a valid id once it sees the flag. The loop below
        // then keeps the thread alive while its name is read from outside.
        named = true;
        while (!finish.load()) {
        }
    });
    while (!named.load()) {
    }
    char seenByOther[64];
    GetThreadName(tid, seenByOther, sizeof seenByOther);
    // Room for five characters and the terminator, giving "Excep".
    char cut[6];
    GetThreadName(tid, cut, sizeof cut);
    finish = true;
    named_thread.join();
    EXPECT_STREQ(seenBySelf, "Exception Handl");
    EXPECT_STREQ(seenByOther, "Exception Handl");
    EXPECT_STREQ(cut, "Excep");
    // Filled beforehand, so an empty result proves that the call wrote the terminator even for an
    // id without a thread.
    char none[16] = "junk";
    GetThreadName(0, none, sizeof none);
    EXPECT_STREQ(none, "");
}

}  // namespace
