/*
 * Keeps modules in a small open-addressing hash table whose buckets hold indexes into a fixed
 * array of records, and runs their shutdowns as use counts drop. Looking up a name creates its
 * record if needed, so modules can be named as dependencies before they register. A registration
 * raises counts and pushes its name on an exit stack; at exit each handler pops one name and
 * releases it, which can set off a chain of shutdowns. The free functions at the end forward to
 * one global registry, and nothing here takes a lock.
 */
#include "core/base/ModuleRegistry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Corvanth::Using {
namespace {

// Stands in for a missing shutdown. A null pointer means "already run", so a module without its
// own function still needs a non-null one for its turn to come and its dependencies to be
// released.
void DoNothing() {}

[[noreturn]] void StorageExhausted(const char* what, const char* name) {
    std::fprintf(stderr, "Corvanth::Using: %s exhausted while adding \"%s\"\n", what, name ? name : "");
    std::abort();
}

// Constant initialisation makes the registry ready before any dynamic initialiser runs, so static
// constructors in other source files can register in any order.
constinit ModuleRegistry g_registry;

// Exit-time releases: each registration pushes its module name and registers the
// same trampoline with atexit. Exit handlers run in reverse order of registration,
// so each trampoline call pops the name that was pushed with it.
constexpr int kMaxExitReleases = 64;
constinit const char* g_exitReleases[kMaxExitReleases] = {};
constinit int g_exitReleaseCount = 0;

void ReleaseAtExit() {
    if (g_exitReleaseCount <= 0)
        return;
    const char* name = g_exitReleases[--g_exitReleaseCount];
    g_registry.ReleaseModule(name);
}

void PushExitRelease(const char* name) {
    if (g_exitReleaseCount >= kMaxExitReleases)
        StorageExhausted("exit releases", name);
    g_exitReleases[g_exitReleaseCount++] = name;
    std::atexit(ReleaseAtExit);
}

}  // namespace

// A null name hashes like the empty one. Zero is replaced by 1 because a bucket hash of 0 marks an
// empty bucket.
uint32_t HashModuleName(const char* name) {
    uint32_t hash = 16777619u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name ? name : ""); *p; ++p) {
        hash ^= *p;
        hash *= 16777619u;
    }
    return hash ? hash : 1;
}

int ModuleRegistry::FindBucket(uint32_t hash, const char* name) const {
    // Different names can share a hash: a bucket is the module's only when the
    // stored name matches too.
    const char* text = name ? name : "";
    // The mask works as a modulo only while kBuckets is a power of two. Probing may stop at the
    // first empty bucket because buckets are never emptied again, not even after a shutdown.
    int b = static_cast<int>(hash & (kBuckets - 1));
    for (int i = 0; i < kBuckets; ++i) {
        if (buckets_[b].hash == 0)
            return b;
        if (buckets_[b].hash == hash && std::strcmp(records_[buckets_[b].number].name, text) == 0)
            return b;
        b = (b + 1) & (kBuckets - 1);
    }
    return -1;  // every bucket taken by another name
}

ModuleRecord* ModuleRegistry::GetModule(const char* name) {
    uint32_t hash = HashModuleName(name);
    int b = FindBucket(hash, name);
    if (b >= 0 && buckets_[b].hash != 0)
        return &records_[buckets_[b].number];
    if (b < 0 || moduleCount_ >= kMaxModules)
        StorageExhausted("module records", name);
    const char* text = name ? name : "";
    // The length includes the terminator, so the name "abc" takes 4 bytes of the pool.
    int length = static_cast<int>(std::strlen(text)) + 1;
    if (nameCursor_ + length > kNamePoolSize)
        StorageExhausted("module name pool", name);
    char* copy = names_ + nameCursor_;
    std::memcpy(copy, text, static_cast<size_t>(length));
    nameCursor_ += length;

    uint16_t number = moduleCount_++;
    // The record points at the pooled copy, so it doesn't depend on the caller's string staying
    // alive.
    records_[number] = ModuleRecord{copy, number, 0, DoNothing, 0, nullptr};
    buckets_[b] = Bucket{hash, number};
    ++usedBuckets_;
    return &records_[number];
}

void ModuleRegistry::AddModuleDependency(const char* user, const char* used) {
    ModuleRecord* userRecord = GetModule(user);
    ModuleRecord* usedRecord = GetModule(used);
    // `tail` ends up at the link to fill: the list head when the list is empty, otherwise the last
    // node's `next`. A pair that is already listed returns before any count changes.
    DependencyNode** tail = &userRecord->dependencies;
    for (DependencyNode* n = userRecord->dependencies; n; n = n->next) {
        if (n->usedModule == usedRecord->number)
            return;
        tail = &n->next;
    }
    if (nodeCount_ >= kMaxDependencies)
        StorageExhausted("module dependencies", used);
    DependencyNode* node = &nodes_[nodeCount_++];
    *node = DependencyNode{usedRecord->number, nullptr};
    *tail = node;
    ++userRecord->dependencyCount;
    ++usedRecord->useCount;
}

void ModuleRegistry::UseModule(const char* name) {
    ++GetModule(name)->useCount;
}

void ModuleRegistry::ReleaseModule(const char* name) {
    --GetModule(name)->useCount;
    RunModuleShutdowns();
}

void ModuleRegistry::SetModuleShutdown(const char* name, ShutdownFunction shutdown) {
    GetModule(name)->shutdown = shutdown;
}

// Say A uses B and both are registered: A has count 1, B has 2. Releasing B first leaves it at 1
// and runs nothing; releasing A then runs A's shutdown, drops B to 0 and runs B's.
void ModuleRegistry::RunModuleShutdowns() {
    int b = 0;
    while (b < kBuckets) {
        if (buckets_[b].hash != 0) {
            ModuleRecord& record = records_[buckets_[b].number];
            if (record.shutdown && record.useCount <= 0) {
                ShutdownFunction fn = record.shutdown;
                // Cleared before the call, so that a shutdown which itself releases a module and
                // re-enters this loop isn't run a second time.
                record.shutdown = nullptr;
                fn();
                // Dependencies are released only after the shutdown returns, so the modules it
                // uses still hold this use while it runs.
                for (DependencyNode* n = record.dependencies; n; n = n->next)
                    --records_[n->usedModule].useCount;
                record.dependencyCount = 0;
                record.dependencies = nullptr;
                // The lowered counts may have made a module in an earlier bucket due, so the scan
                // starts over.
                b = 0;
                continue;
            }
        }
        ++b;
    }
}

// Unlike GetModule, this never creates a record; on a miss `*number` is left as it was.
bool ModuleRegistry::FindModuleNumber(const char* name, uint16_t* number) const {
    int b = FindBucket(HashModuleName(name), name);
    if (b < 0 || buckets_[b].hash == 0)
        return false;
    if (number)
        *number = buckets_[b].number;
    return true;
}

// Start with *position at 0 and pass it back unchanged: a module in bucket 5 leaves it at 6.
// Modules come in bucket order, not in order of registration.
bool ModuleRegistry::NextModuleNumber(int* position, uint16_t* number) const {
    for (int b = *position < 0 ? 0 : *position; b < kBuckets; ++b) {
        if (buckets_[b].hash != 0) {
            *position = b + 1;
            if (number)
                *number = buckets_[b].number;
            return true;
        }
    }
    *position = kBuckets;
    return false;
}

const ModuleRecord* ModuleRegistry::Record(uint16_t number) const {
    return number < moduleCount_ ? &records_[number] : nullptr;
}

ModuleRegistry& GlobalRegistry() {
    return g_registry;
}
ModuleRecord* GetModule(const char* name) {
    return g_registry.GetModule(name);
}
void AddModuleDependency(const char* user, const char* used) {
    g_registry.AddModuleDependency(user, used);
}
void UseModule(const char* name) {
    g_registry.UseModule(name);
}
void ReleaseModule(const char* name) {
    g_registry.ReleaseModule(name);
}
void SetModuleShutdown(const char* name, ShutdownFunction shutdown) {
    g_registry.SetModuleShutdown(name, shutdown);
}
void RunModuleShutdowns() {
    g_registry.RunModuleShutdowns();
}
bool FindModuleNumber(const char* name, uint16_t* number) {
    return g_registry.FindModuleNumber(name, number);
}
bool NextModuleNumber(int* position, uint16_t* number) {
    return g_registry.NextModuleNumber(position, number);
}

// Modules in `uses` need not be registered yet; they get a record with the do-nothing shutdown
// until their own registration sets one. `uses` isn't read when useCount is 0.
void RegisterModule(const char* name, ShutdownFunction shutdown, const char* const* uses, int useCount) {
    g_registry.UseModule(name);
    if (shutdown)
        g_registry.SetModuleShutdown(name, shutdown);
    for (int i = 0; i < useCount; ++i)
        g_registry.AddModuleDependency(name, uses[i]);
    PushExitRelease(name);
}

void UseModuleUntilExit(const char* name) {
    g_registry.UseModule(name);
    PushExitRelease(name);
}

}  // namespace Corvanth::Using
