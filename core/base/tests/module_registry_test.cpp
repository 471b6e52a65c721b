/*
 * Exercises the module registry through its public calls: naming a module creates its record, uses
 * and dependencies raise its count, and dropping the last use runs its shutdown. The Shut
 * functions append a letter to the shared g_order, so the order of teardown can be compared as a
 * vector. The fixture clears that vector and supplies a fresh registry for each of its tests.
 */
#include "core/base/ModuleRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Corvanth::Using {
namespace {

std::vector<std::string> g_order;
void ShutA() {
    g_order.push_back("A");
}
void ShutB() {
    g_order.push_back("B");
}
void ShutC() {
    g_order.push_back("C");
}

class ModuleRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { g_order.clear(); }
    ModuleRegistry registry;
};

// The name hash starts from the FNV prime, XORs then multiplies, and never answers 0.
TEST(ModuleNameHash, StartsFromThePrimeAndIsNeverZero) {
    // With no characters to mix in, the starting value comes back untouched.
    EXPECT_EQ(HashModuleName(""), 16777619u);
    // One round for one character: 16777619 XOR 97 is 16777714, then the product wraps modulo
    // 2^32. Multiplying first would give another value.
    EXPECT_EQ(HashModuleName("a"), (16777619u ^ 'a') * 16777619u);
    EXPECT_EQ(HashModuleName(nullptr), HashModuleName(""));
}

// The ten modules of the core land in the buckets the start-up order relies on.
TEST(ModuleNameHash, CoreModulesHaveDistinctBuckets) {
    struct Case {
        const char* name;
        unsigned bucket;
    } cases[] = {
        {"Corvanth::Dunvex", 0},
        {"Corvanth::Memory", 5},
        {"Corvanth::Log", 16},
        {"Corvanth::Inode", 17},
        {"Corvanth::Time", 27},
        {"Corvanth::File", 28},
        {"Corvanth::Thread", 30},
        {"Corvanth::ThreadLocalStorage", 38},
        {"Corvanth::Using::GlobalUse", 52},
        {"System_Dunvex::IOStackManager", 58},
    };
    // The low six bits of the hash select the bucket, so it lies in 0 to 63.
    for (const Case& c : cases)
        EXPECT_EQ(HashModuleName(c.name) & 63u, c.bucket) << c.name;
}

TEST_F(ModuleRegistryTest, UserShutsDownBeforeTheModuleItUsesWhateverTheBuckets) {
    // "Corvanth::Dunvex" sits in bucket 0, "Corvanth::Memory" in 5: try both directions.
    struct Case {
        const char* user;
        const char* used;
    } cases[] = {{"Corvanth::Memory", "Corvanth::Dunvex"}, {"Corvanth::Dunvex", "Corvanth::Memory"}};
    for (const Case& c : cases) {
        // A registry of its own per direction, so that counts and shutdowns of the first case
        // cannot reach the second. SetUp runs once per test, hence the clearing by hand.
        ModuleRegistry r;
        g_order.clear();
        r.UseModule(c.user);
        r.SetModuleShutdown(c.user, ShutA);
        r.UseModule(c.used);
        r.SetModuleShutdown(c.used, ShutB);
        // Raises the used module's count from 1 to 2: one from UseModule, one from this
        // dependency. The release below therefore leaves it at 1 and runs nothing.
        r.AddModuleDependency(c.user, c.used);
        r.ReleaseModule(c.used);  // still used by the user
        EXPECT_TRUE(g_order.empty());
        // The user drops to 0 and logs A; only then is its dependency let go, which takes the used
        // module to 0 and logs B.
        r.ReleaseModule(c.user);
        EXPECT_EQ(g_order, (std::vector<std::string>{"A", "B"})) << c.user;
    }
}

TEST_F(ModuleRegistryTest, DependencyDeclaredTwiceCountsOnce) {
    // Neither name is known yet: declaring the dependency creates both records, which the lookups
    // below rely on.
    registry.AddModuleDependency("user", "used");
    registry.AddModuleDependency("user", "used");
    uint16_t user = 0, used = 0;
    ASSERT_TRUE(registry.FindModuleNumber("user", &user));
    ASSERT_TRUE(registry.FindModuleNumber("used", &used));
    EXPECT_EQ(registry.Record(user)->dependencyCount, 1);
    EXPECT_EQ(registry.Record(used)->useCount, 1);
}

TEST_F(ModuleRegistryTest, LookedUpModuleRunsItsDoNothingShutdownAtTheFirstPass) {
    // GetModule creates the record without counting a use, yet gives it a shutdown that can be
    // called.
    ModuleRecord* record = registry.GetModule("only looked up");
    ASSERT_NE(record->shutdown, nullptr);
    EXPECT_EQ(record->useCount, 0);
    // A count of 0 makes the record eligible; afterwards its pointer is null, so a later pass has
    // nothing to call.
    registry.RunModuleShutdowns();
    EXPECT_EQ(record->shutdown, nullptr);
}

TEST_F(ModuleRegistryTest, ReleaseCascadesToModulesNoLongerUsed) {
    // C uses B uses A; D also uses A, so A survives until D goes.
    registry.UseModule("C");
    registry.SetModuleShutdown("C", ShutC);
    // B and A get no UseModule call, so their counts come from dependencies alone.
    registry.SetModuleShutdown("B", ShutB);
    registry.SetModuleShutdown("A", ShutA);
    registry.AddModuleDependency("C", "B");
    registry.AddModuleDependency("B", "A");
    registry.UseModule("D");
    registry.AddModuleDependency("D", "A");
    // Counts here are C 1, B 1, A 2, D 1. C goes to 0, which takes B to 0 and then A to 1, so A
    // stays up.
    registry.ReleaseModule("C");
    EXPECT_EQ(g_order, (std::vector<std::string>{"C", "B"}));
    // D has no logging shutdown and adds no letter itself; it takes A from 1 to 0.
    registry.ReleaseModule("D");
    EXPECT_EQ(g_order, (std::vector<std::string>{"C", "B", "A"}));
    // Each shutdown runs once and leaves no dependencies behind.
    registry.RunModuleShutdowns();
    EXPECT_EQ(g_order.size(), 3u);
    uint16_t b = 0;
    ASSERT_TRUE(registry.FindModuleNumber("B", &b));
    EXPECT_EQ(registry.Record(b)->dependencies, nullptr);
}

TEST_F(ModuleRegistryTest, LookupsCreateNothingAndTheWalkVisitsEveryModuleOnce) {
    uint16_t n = 0;
    EXPECT_FALSE(registry.FindModuleNumber("missing", &n));
    EXPECT_EQ(registry.ModuleCount(), 0);
    const char* names[] = {"Corvanth::File", "Corvanth::Inode", "Corvanth::Memory", "Corvanth::Log"};
    for (const char* name : names)
        registry.GetModule(name);
    // The cursor of the walk: it starts at 0 and the registry advances it, so it must not be
    // changed between calls.
    int position = 0;
    std::vector<uint16_t> seen;
    while (registry.NextModuleNumber(&position, &n))
        seen.push_back(n);
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_FALSE(registry.NextModuleNumber(&position, &n));
}

TEST_F(ModuleRegistryTest, NamesWithTheSameHashAreTwoModules) {
    const char* first = "Corvanth::M560382";
    const char* second = "Corvanth::M2238980";
    ASSERT_EQ(HashModuleName(first), HashModuleName(second));  // the collision this guards against
    ModuleRecord* a = registry.GetModule(first);
    ModuleRecord* b = registry.GetModule(second);
    // Equal hashes are not enough to identify a module; the names themselves have to be compared.
    ASSERT_NE(a, b);
    EXPECT_STREQ(a->name, first);
    EXPECT_STREQ(b->name, second);
    EXPECT_EQ(registry.GetModule(first), a);
    EXPECT_EQ(registry.GetModule(second), b);
    EXPECT_EQ(registry.ModuleCount(), 2);
    uint16_t n = 0;
    ASSERT_TRUE(registry.FindModuleNumber(first, &n));
    EXPECT_EQ(n, a->number);
    ASSERT_TRUE(registry.FindModuleNumber(second, &n));
    EXPECT_EQ(n, b->number);
    // Each keeps its own count and shutdown: the user goes first.
    registry.UseModule(first);
    registry.SetModuleShutdown(first, ShutA);
    registry.SetModuleShutdown(second, ShutB);
    registry.AddModuleDependency(first, second);
    // This use comes from UseModule, the other record's from the dependency.
    EXPECT_EQ(a->useCount, 1);
    EXPECT_EQ(b->useCount, 1);
    registry.ReleaseModule(first);
    EXPECT_EQ(g_order, (std::vector<std::string>{"A", "B"}));
}

// The loop asks for 33 different names, m0 to m32. It runs in a child process, which has to die
// with the given text on standard error.
TEST(ModuleRegistryDeathTest, ThirtyThirdModuleIsAHardStop) {
    EXPECT_DEATH(
        {
            static ModuleRegistry r;
            char name[16];
            for (int i = 0; i < 33; ++i) {
                snprintf(name, sizeof name, "m%d", i);
                r.GetModule(name);
            }
        },
        "module records exhausted");
}

}  // namespace
}  // namespace Corvanth::Using
