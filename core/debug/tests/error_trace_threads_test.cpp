/*
 * Checks that threads posting at the same time do not see each other's entries. Eight threads each
 * fill their own trace and write what they saw to their own Outcome, which the main thread reads
 * after joining them. The main thread's single entry must survive unchanged.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/debug/ThreadErrorState.h"
#include "core/thread/Thread.h"

namespace Corvanth::Debug {
namespace {

// firstCode goes in and the rest comes out. The defaults differ from the expected results, so a
// thread that never ran is noticed.
struct Outcome {
    int firstCode = 0;
    int entries = 0;
    int newestDepth = -1;
    bool headStayed = false;
    int lastError = -1;
};

int32_t PostTwenty(void* p) {
    auto* out = static_cast<Outcome*>(p);
    const int base = out->firstCode;
    PostError(base, "start", 1);
    ErrorTraceEntry* head = GetErrorTrace();
    for (int i = 1; i < 20; ++i)
        PostError(base + i, "again", 1);
    out->headStayed = GetErrorTrace() == head;
    out->newestDepth = head->depth;
    for (ErrorTraceEntry* e = head; e; e = e->next) {
        if (e->code < base || e->code >= base + 20)
            return 1;  // another thread's entry
        ++out->entries;
    }
    // Stays 0 in a new thread, since posting does not set it.
    out->lastError = GetLastError();
    return 0;  // the trace is freed with the thread's error record
}

TEST(ErrorTraceThreads, EachThreadKeepsItsOwnTraceAndItIsFreedWithTheThread) {
    Thread::Initialize();
    SwapErrorTrace(nullptr);
    PostError(1, "main", 0);
    ErrorTraceEntry* mainHead = GetErrorTrace();

    // Sized up front: the threads hold pointers to the elements, which growth would move.
    std::vector<Outcome> outcomes(8);
    std::vector<Thread::ThreadRecord*> records;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        // Bases 1000 to 8000 keep the ranges of 20 codes apart and clear of the main thread's code
        // 1.
        outcomes[i].firstCode = 1000 * static_cast<int>(i + 1);
        Thread::ThreadRecord* record = nullptr;
        ASSERT_TRUE(Thread::Create(PostTwenty, &outcomes[i], &record, "Poster", false, 0));
        records.push_back(record);
    }
    for (auto* r : records) {
        EXPECT_TRUE(Thread::Join(r));
        // An exit code of 1 reports a foreign entry.
        EXPECT_EQ(r->exitCode, 0);
        Thread::Release(r);
    }
    for (const Outcome& o : outcomes) {
        EXPECT_TRUE(o.headStayed);
        EXPECT_EQ(o.newestDepth, 19);
        EXPECT_EQ(o.entries, 16);
        EXPECT_EQ(o.lastError, 0);
    }
    EXPECT_EQ(GetErrorTrace(), mainHead);
    EXPECT_EQ(mainHead->depth, 0);
    SwapErrorTrace(nullptr);
}

}  // namespace
}  // namespace Corvanth::Debug
