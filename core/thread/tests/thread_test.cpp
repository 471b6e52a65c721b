/*
 * Checks thread records, sleeping, the CPU count, module registration and thread-local slots.
 * Tests that exit or shut the module down do so in a child process, where each failed check
 * returns its own code, so the test process keeps its main record. The slot callbacks report
 * through globals, which the tests using them reset at the start. gFactorySlot and gCountedSlot
 * stay created afterwards, so the test that fills the slot list cannot count on finding it empty.
 */
#include "core/thread/Thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/base/ModuleRegistry.h"
#include "core/base/Time.h"
#include "core/thread/ThreadLocalStorage.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Thread {
namespace {

namespace TLS = Corvanth::ThreadLocalStorage;

TEST(Thread, InitialisingThreadHoldsTheMainRecord) {
    Initialize();
    ThreadRecord* main = GetCurrent();
    ASSERT_NE(main, nullptr);
    // The two agree on an ordinary thread. They differ inside a logical thread on a pool worker,
    // where GetCurrent gives the logical thread and GetCurrentRecord the worker.
    EXPECT_EQ(GetCurrentRecord(), main);
    EXPECT_STREQ(GetName(), "Main");
    EXPECT_STREQ(GetName(main), "Main");
    EXPECT_TRUE(IsMainThread());
    EXPECT_TRUE(IsRunning(main));
    EXPECT_EQ(main->refCount, 1);
    EXPECT_EQ(GetNativeHandle(main), pthread_t{});  // "Main" has no native thread of ours
}

TEST(Thread, NullHandlesAreHarmless) {
    EXPECT_TRUE(Join(nullptr));
    EXPECT_FALSE(IsRunning(nullptr));
    EXPECT_EQ(GetNativeHandle(nullptr), pthread_t{});
}

TEST(Thread, SleepWaitsAtLeastTheMilliseconds) {
    uint32_t tick = Time::MillisecondsSinceBoot();
    EXPECT_TRUE(Sleep(0));
    EXPECT_LT(Time::MillisecondsSinceBoot() - tick, 100u);  // no real wait
    tick = Time::MillisecondsSinceBoot();
    EXPECT_TRUE(Sleep(5));
    // Unsigned subtraction stays right if the tick counter wraps during the wait: from 0xFFFFFFFE
    // to 3 is still 5.
    EXPECT_GE(Time::MillisecondsSinceBoot() - tick, 5u);
}

TEST(Thread, PhysicalCpuCountIsBetweenOneAndTheLogicalCount) {
    const uint32_t count = GetPhysicalCpuCount();
    EXPECT_GE(count, 1u);
    // One physical core can carry several logical CPUs, so the logical count is the upper limit.
    EXPECT_LE(count, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(GetPhysicalCpuCount(), count);
}

TEST(Thread, RegistrationDeclaresTheModulesAndShutsThemDownAtExit) {
    auto status = zn::test::RunInChild([] {
        // The core start-up registered both modules before main.
        const Using::ModuleRecord* thread = Using::GetModule("Corvanth::Thread");
        const Using::ModuleRecord* tls = Using::GetModule("Corvanth::ThreadLocalStorage");
        // Its own use plus the use by thread-local storage.
        if (thread->useCount < 2)
            return 1;
        // Dependencies form a linked list that refers to modules by number, so the whole list is
        // searched for the thread module's number.
        bool tlsUsesThread = false;
        for (const Using::DependencyNode* n = tls->dependencies; n; n = n->next)
            tlsUsesThread = tlsUsesThread || n->usedModule == thread->number;
        if (!tlsUsesThread || tls->shutdown == nullptr)
            return 3;
        if (!IsMainThread())
            return 2;
        exit(0);  // the exit releases run both shut-downs
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

TEST(Thread, ShutdownFreesTheMainRecord) {
    auto status = zn::test::RunInChild([] {
        Initialize();
        if (!IsMainThread())
            return 1;
        Shutdown();
        if (GetCurrent() != nullptr || IsMainThread())
            return 2;
        int count = 0;
        // ForEachThread is given a plain callback, so the count travels through the void pointer.
        // Zero shows that the main record was taken off the list as well as detached from this
        // thread.
        ForEachThread([](ThreadRecord*, void* n) { ++*static_cast<int*>(n); }, &count);
        return count == 0 ? 0 : 3;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
}

// Thread-local storage on one thread.

constinit TLS::Slot gFactorySlot;
int gFactoryCalls = 0;
int gValue = 42;

// Hands back its argument, so the caller decides whether the factory yields a value: a null
// argument stands for a factory that has none yet.
void* CountingFactory(void* argument) {
    ++gFactoryCalls;
    return argument;
}

TEST(ThreadLocalStorage, FactoryIsAskedUntilItGivesAValue) {
    gFactoryCalls = 0;
    EXPECT_EQ(TLS::GetOrCreate(&gFactorySlot, CountingFactory, nullptr, nullptr), nullptr);
    EXPECT_EQ(TLS::GetOrCreate(&gFactorySlot, CountingFactory, nullptr, nullptr), nullptr);
    // A null result is not remembered, so both calls reached the factory. The next call stores
    // &gValue and makes it 3; the one after finds the stored value and leaves it at 3.
    EXPECT_EQ(gFactoryCalls, 2);
    EXPECT_EQ(TLS::GetOrCreate(&gFactorySlot, CountingFactory, &gValue, nullptr), &gValue);
    EXPECT_EQ(TLS::GetOrCreate(&gFactorySlot, CountingFactory, &gValue, nullptr), &gValue);
    EXPECT_EQ(gFactoryCalls, 3);
    EXPECT_TRUE(TLS::IsSlotCreated(&gFactorySlot));
}

constinit TLS::Slot gCountedSlot;
std::vector<void*> gDestroyed;

void RecordDestroyed(void* value) {
    gDestroyed.push_back(value);
}

TEST(ThreadLocalStorage, ResetDestroysAndClearsWhileRunDestructorsLeavesTheValue) {
    gDestroyed.clear();
    ASSERT_TRUE(TLS::EnsureSlot(&gCountedSlot, RecordDestroyed));
    // Succeeds without registering the destructor a second time; otherwise &a would appear twice
    // in gDestroyed below.
    ASSERT_TRUE(TLS::EnsureSlot(&gCountedSlot, RecordDestroyed));  // once only
    int a = 1;
    TLS::SetValue(&gCountedSlot, &a);
    TLS::RunDestructors();
    EXPECT_EQ(gDestroyed, std::vector<void*>{&a});
    EXPECT_EQ(TLS::GetValue(&gCountedSlot), &a);

    gDestroyed.clear();
    EXPECT_TRUE(TLS::Reset(&gCountedSlot));
    // RunDestructors left the value in the slot, so Reset passes the same pointer to the
    // destructor again before clearing it.
    EXPECT_EQ(gDestroyed, std::vector<void*>{&a});
    EXPECT_EQ(TLS::GetValue(&gCountedSlot), nullptr);
    EXPECT_TRUE(TLS::Reset(&gCountedSlot));  // nothing left to destroy
    EXPECT_EQ(gDestroyed.size(), 1u);
}

TEST(ThreadLocalStorage, SlotsBeyondTheListFailAndDeletedSlotsFreeTheirPlace) {
    // One more than the list can hold, so at least one creation must fail and slots[made] is still
    // a valid element.
    static TLS::Slot slots[TLS::kMaxSlots + 1];
    int made = 0;
    while (made <= TLS::kMaxSlots && TLS::CreateSlot(&slots[made], nullptr))
        ++made;
    // Stops here if every creation succeeded, since made would then index past the array.
    ASSERT_LE(made, TLS::kMaxSlots);
    TLS::Slot& refused = slots[made];
    EXPECT_FALSE(TLS::IsSlotCreated(&refused));
    EXPECT_EQ(TLS::GetValue(&refused), nullptr);  // an uncreated slot reads nothing

    // Values of the other slots are their own.
    int x = 7;
    TLS::SetValue(&slots[0], &x);
    EXPECT_EQ(TLS::GetValue(&slots[0]), &x);
    EXPECT_EQ(TLS::GetValue(&slots[made - 1]), nullptr);

    TLS::DeleteSlot(&slots[0]);
    EXPECT_FALSE(TLS::IsSlotCreated(&slots[0]));
    // The place freed by slot 0 is the only one given back, so the slot refused earlier can now be
    // created.
    EXPECT_TRUE(TLS::CreateSlot(&refused, nullptr));
    // Starts at 1 because slot 0 is already deleted, and includes made because the refused slot
    // now exists.
    for (int i = 1; i <= made; ++i)
        TLS::DeleteSlot(&slots[i]);
}

}  // namespace
}  // namespace Corvanth::Thread

// A crash handler must still run when a thread has used up its own stack.
TEST(Thread, EveryStartedThreadHasASignalStackOfItsOwnWhileItRuns) {
    struct Seen {
        bool enabled = false;
    };
    auto entry = [](void* data) -> int32_t {
        // A null first argument makes sigaltstack report the current setting without changing it;
        // SS_DISABLE in the flags means that the thread has no alternate stack.
        stack_t current{};
        auto* seen = static_cast<Seen*>(data);
        // A sanitizer may have given the thread one of its own; any will do.
        seen->enabled = sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
        return 0;
    };
    Seen first, second;
    for (Seen* seen : {&first, &second}) {
        Corvanth::Thread::ThreadRecord* thread = nullptr;
        ASSERT_TRUE(Corvanth::Thread::Create(entry, seen, &thread, "Stack Probe", false, 0));
        // enabled is a plain bool, so it may be read only after the join.
        Corvanth::Thread::Join(thread);
        Corvanth::Thread::Release(thread);
        EXPECT_TRUE(seen->enabled);
    }
}
