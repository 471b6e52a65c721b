// The policy scheduler on a hand-moved clock: which policies each pass takes
// and how long the thread may sleep, through adds, triggers, interval changes
// and re-arms; and the timing rules of a single policy.
#include "agent/PolicyHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/HashedKey.h"
#include "agent/tests/SchedulerFixtures.h"
#include "core/util/Hash.h"

namespace Agent {
namespace {

using testing::CountingMessage;
using testing::ManualPolicyClock;
using Names = std::set<std::string>;

enum class Do { Add, Take, Rearm, Trigger, SetInterval, Remove, Find };

struct Step {
    uint64_t atMs;  // the clock, in ms after its start
    Do action;
    const char* name;
    uint32_t ms;          // Add: interval; SetInterval: the new one; Remove: the count expected
    Names taken = {};     // Take
    uint32_t waitMs = 0;  // Take
};

constexpr const char* kGames = "games list policy";
constexpr const char* kGame = "game data a";
constexpr const char* kInstall = "a install";
constexpr const char* kZero = "zero interval";

// One scripted run of the thread's view of the handler. A policy that a pass
// takes stays taken until the script re-arms it, as after its message ran.
TEST(PolicyHandler, ScriptedRunTakesExactlyTheDuePoliciesAndWaitsUntilTheNext) {
    const std::vector<Step> script = {
        {0, Do::Add, kGames, 300000},
        {0, Do::Add, kGame, 60000},
        {0, Do::Add, kInstall, 500},
        // New policies are triggered, whatever their interval; taken ones wait their interval.
        {0, Do::Take, "", 0, {kGames, kGame, kInstall}, 500},
        {0, Do::Take, "", 0, {}, 500},
        // Re-armed at the end of the run: the intervals count from there.
        {10, Do::Rearm, kGames, 0},
        {10, Do::Rearm, kGame, 0},
        {10, Do::Rearm, kInstall, 0},
        {10, Do::Take, "", 0, {}, 500},
        // Due exactly now is not yet due.
        {510, Do::Take, "", 0, {}, 0},
        {511, Do::Take, "", 0, {kInstall}, 500},
        // A trigger makes an idle policy due at once; one that comes while the
        // policy runs is dropped by its re-arm.
        {511, Do::Trigger, kGame, 0},
        {511, Do::Trigger, kInstall, 0},
        {511, Do::Take, "", 0, {kGame}, 500},
        {600, Do::Rearm, kInstall, 0},
        {600, Do::Rearm, kGame, 0},
        {600, Do::Take, "", 0, {}, 500},
        // Shorter intervals that the policies have not yet outlived only re-time them.
        {650, Do::SetInterval, kGames, 1000},
        {650, Do::Take, "", 0, {}, 360},
        {650, Do::SetInterval, kGame, 20},  // raised to 100
        {650, Do::Take, "", 0, {}, 50},
        {701, Do::Take, "", 0, {kGame}, 100},
        // One already outlived: due at once.
        {701, Do::SetInterval, kInstall, 200},
        {701, Do::SetInterval, kGames, 100},
        {701, Do::Add, kZero, 0},
        // An unknown key's slot stays empty and never runs.
        {701, Do::Find, "unknown", 0},
        {701, Do::Take, "", 0, {kGames, kZero}, 99},
        {701, Do::Remove, kGame, 1},
        {701, Do::Remove, kGame, 0},
        {800, Do::Rearm, kGames, 0},
        {800, Do::Rearm, kZero, 0},
        {800, Do::Take, "", 0, {}, 0},
        {801, Do::Take, "", 0, {kInstall}, 99},
    };

    ManualPolicyClock clock;
    std::atomic<int> resets{0};
    Scoped<PolicyHandler> handler(new PolicyHandler);
    std::map<std::string, Scoped<Policy>> added;
    for (size_t i = 0; i < script.size(); ++i) {
        const Step& step = script[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.atMs) + " ms");
        clock.AtMs(step.atMs);
        const HashedKey key(step.name);
        switch (step.action) {
            case Do::Add: {
                Scoped<Policy> policy(new Policy(new CountingMessage(nullptr, &resets), step.ms));
                added[step.name] = policy;
                handler->AddPolicy(key, policy);
                break;
            }
            case Do::Take: {
                std::vector<Scoped<Policy>> due;
                handler->TakeDuePolicies(due);
                Names taken;
                for (const Scoped<Policy>& policy : due) {
                    for (const auto& [name, held] : added) {
                        if (held == policy)
                            taken.insert(name);
                    }
                }
                EXPECT_EQ(taken.size(), due.size());
                EXPECT_EQ(taken, step.taken);
                EXPECT_EQ(handler->WaitMs(), step.waitMs);
                break;
            }
            case Do::Rearm: {
                Corvanth::Lock::ScopedLock lock(handler->GetMutex());
                added.at(step.name)->message->state = kMessageDone;
                added.at(step.name)->Rearm();
                EXPECT_EQ(added.at(step.name)->message->state, kMessageBegin);
                break;
            }
            case Do::Trigger:
                handler->TriggerPolicy(key);
                break;
            case Do::SetInterval:
                handler->SetPolicyInterval(key, step.ms);
                break;
            case Do::Remove:
                EXPECT_EQ(handler->RemovePolicy(key), step.ms);
                break;
            case Do::Find:
                EXPECT_TRUE(handler->FindPolicy(key).IsEmpty());
                break;
        }
    }
    EXPECT_EQ(resets.load(), 7);
}

TEST(PolicyHandler, NamesDifferingInCaseAddressOnePolicy) {
    ManualPolicyClock clock;
    std::atomic<int> ends{0};
    PolicyHandler handler;
    Scoped<Policy> first(new Policy(new CountingMessage(&ends), 60000));
    handler.AddPolicy(HashedKey("Game X"), first);
    std::vector<Scoped<Policy>> due;
    handler.TakeDuePolicies(due);
    ASSERT_EQ(due.size(), 1u);
    {
        Corvanth::Lock::ScopedLock lock(handler.GetMutex());
        first->Rearm();
    }

    handler.TriggerPolicy(HashedKey("game x"));
    due.clear();
    handler.TakeDuePolicies(due);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].get(), first.get());
    EXPECT_EQ(handler.FindPolicy(HashedKey("GAME X")).get(), first.get());

    // Adding under the other spelling replaces the stored policy and releases it.
    Scoped<Policy> second(new Policy(new CountingMessage(&ends), 60000));
    handler.AddPolicy(HashedKey("game x"), second);
    due.clear();
    first = nullptr;
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(handler.FindPolicy(HashedKey("Game X")).get(), second.get());
    EXPECT_EQ(handler.RemovePolicy(HashedKey("GAME x")), 1u);
}

TEST(PolicyHandler, KeysWithTheTopBitSetSortFirst) {
    // Two names from a fixed list: one whose hash has the top bit set and one without.
    std::string high;
    std::string low;
    for (int i = 0; i < 100 && (high.empty() || low.empty()); ++i) {
        const std::string name = std::to_string(i) + " policy";
        const uint64_t hash = Corvanth::Util::HashFnv1a64NoCase(name.c_str());
        ((hash >> 63) != 0 ? high : low) = name;
    }
    ASSERT_FALSE(high.empty());
    ASSERT_FALSE(low.empty());
    EXPECT_LT(HashedKey(high), HashedKey(low));
    EXPECT_FALSE(HashedKey(low) < HashedKey(high));
    EXPECT_LT(HashedKey(0x8000000000000000ull, "lowest"), HashedKey(0, "zero"));
    EXPECT_LT(HashedKey(0xFFFFFFFFFFFFFFFFull, "minus one"), HashedKey(1, "one"));
    // Only the hash takes part.
    EXPECT_EQ(HashedKey(5, "a", 0), HashedKey(5, "b", 1));

    ManualPolicyClock clock;
    PolicyHandler handler;
    Scoped<Policy> lowPolicy(new Policy(new CountingMessage, 1000));
    Scoped<Policy> highPolicy(new Policy(new CountingMessage, 1000));
    handler.AddPolicy(HashedKey(low), lowPolicy);
    handler.AddPolicy(HashedKey(high), highPolicy);
    std::vector<Scoped<Policy>> due;
    handler.TakeDuePolicies(due);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].get(), highPolicy.get());
    EXPECT_EQ(due[1].get(), lowPolicy.get());
}

TEST(PolicyHandler, WithoutPoliciesTheThreadWaitsForItsEvent) {
    ManualPolicyClock clock;
    PolicyHandler handler;
    EXPECT_EQ(handler.WaitMs(), 100u);
    handler.FindPolicy(HashedKey("nothing here"));
    handler.TriggerPolicy(HashedKey("nothing here"));
    handler.SetPolicyInterval(HashedKey("nothing here"), 100);
    std::vector<Scoped<Policy>> due;
    handler.TakeDuePolicies(due);
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(handler.WaitMs(), kNoPollMs);
    // Neither an empty slot's trigger nor its interval change woke anyone.
    EXPECT_EQ(Corvanth::Lock::WaitSemaphore(0, &handler.WakeEvent()), nullptr);
}

TEST(Policy, IntervalsAreRaisedToTheMinimumAndKeptIn64Bits) {
    struct Case {
        uint32_t ms;
        uint64_t microseconds;
    };
    const Case cases[] = {
        {0, 100000}, {50, 100000}, {100, 100000}, {101, 101000}, {kNoPollMs, 4294967295000ull}};
    ManualPolicyClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        Scoped<Policy> policy(new Policy(new CountingMessage, c.ms));
        EXPECT_EQ(policy->interval, c.microseconds);
        EXPECT_TRUE(policy->triggered);
        EXPECT_FALSE(policy->taken);
        EXPECT_EQ(policy->lastStart, clock.Get());
    }
    Scoped<Policy> plain(new Policy(new CountingMessage));
    EXPECT_EQ(plain->interval, 100000u);
    EXPECT_TRUE(plain->triggered);
}

TEST(Policy, TriggerIfIdleChangesNothingWhileTakenOrRecentlyStarted) {
    struct Case {
        const char* what;
        bool taken;
        uint64_t elapsedMs;  // since lastStart
        uint32_t ms;
        bool unchanged;
    };
    const Case cases[] = {
        {"taken, long ago", true, 50000, 100, true},
        {"started within the span", false, 100, 100, true},
        {"started just before the span", false, 101, 100, false},
        {"started long ago", false, 50000, 1000, false},
    };
    ManualPolicyClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.AtMs(0);
        Scoped<Policy> policy(new Policy(new CountingMessage, 60000));
        policy->triggered = false;
        policy->taken = c.taken;
        clock.AtMs(c.elapsedMs);
        EXPECT_EQ(policy->TriggerIfIdle(c.ms), c.unchanged);
        EXPECT_EQ(policy->triggered, !c.unchanged);
        if (!c.unchanged) {
            // Moved back a whole interval, so it is due however it is tested.
            EXPECT_EQ(policy->lastStart, clock.Get() - policy->interval);
        }
    }
}

TEST(Policy, TriggerNowMovesTheStartBackAWholeIntervalOrToZero) {
    ManualPolicyClock clock;
    Scoped<Policy> policy(new Policy(new CountingMessage, 60000));
    policy->triggered = false;
    clock.AtMs(1000);
    policy->TriggerNow();
    EXPECT_TRUE(policy->triggered);
    EXPECT_EQ(policy->lastStart, clock.Get() - 60000000);
    // A start already further back stays.
    const uint64_t earlier = policy->lastStart - 1;
    policy->lastStart = earlier;
    policy->TriggerNow();
    EXPECT_EQ(policy->lastStart, earlier);
    // A clock younger than the interval.
    clock.Set(5'000'000);
    policy->TriggerNow();
    EXPECT_EQ(policy->lastStart, 0u);
}

TEST(Policy, SetIntervalAnswersTheTriggerTestOnlyWhenShortening) {
    struct Case {
        const char* what;
        uint32_t fromMs;
        uint64_t elapsedMs;
        uint32_t toMs;
        uint32_t result;
        bool triggered;
    };
    const Case cases[] = {
        {"longer", 1000, 5000, 2000, 2000, false},
        {"equal", 1000, 5000, 1000, 1000, false},
        {"below the minimum, longer than it", 50, 5000, 20, 100, false},
        {"shorter, not yet outlived", 60000, 50, 1000, 1, false},
        {"shorter, outlived", 60000, 5000, 1000, 0, true},
    };
    ManualPolicyClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.AtMs(0);
        Scoped<Policy> policy(new Policy(new CountingMessage, c.fromMs));
        policy->triggered = false;
        clock.AtMs(c.elapsedMs);
        EXPECT_EQ(policy->SetInterval(c.toMs), c.result);
        EXPECT_EQ(policy->interval, uint64_t{std::max(c.toMs, 100u)} * 1000);
        EXPECT_EQ(policy->triggered, c.triggered);
    }
}

}  // namespace
}  // namespace Agent
