// The module registry: orders the shutdown of the core's modules at exit.
//
// A module is a named record with a use count, a shutdown function and the list
// of modules it uses. A module registers by taking one use of itself, setting its
// shutdown and declaring its uses (each declaration is one use of the used
// module); at exit its registration releases the own use. Whenever a module's
// count is 0 or less its shutdown runs once and it releases what it used, so a
// used module always shuts down after every module that uses it. Modules are
// told apart by name: the name's hash only picks where the search starts.
//
// The registry is fixed static storage (no heap, no lock): it is meant for the
// main thread during static initialisation and at exit. `ModuleRegistry` is the
// storage as a type, so that tests can run on a fresh one; the free functions
// work on the process's single registry. Running past the storage (a 33rd
// module, more than 1024 bytes of names, a 129th dependency) is a hard stop.
#pragma once

#include <cstdint>

namespace Corvanth::Using {

using ShutdownFunction = void (*)();

struct DependencyNode {
    uint16_t usedModule;
    DependencyNode* next;
};

struct ModuleRecord {
    const char* name;
    uint16_t number;
    int16_t useCount;
    ShutdownFunction shutdown;  // null once it has run
    int16_t dependencyCount;
    DependencyNode* dependencies;
};

class ModuleRegistry {
  public:
    static constexpr int kMaxModules = 32;
    static constexpr int kBuckets = 64;
    static constexpr int kNamePoolSize = 1024;
    static constexpr int kMaxDependencies = 128;

    constexpr ModuleRegistry() = default;
    ModuleRegistry(const ModuleRegistry&) = delete;
    ModuleRegistry& operator=(const ModuleRegistry&) = delete;

    // The module's record, created (use count 0, a do-nothing shutdown) when new.
    ModuleRecord* GetModule(const char* name);
    // Declares once that `user` uses `used`: one use of `used` per distinct pair.
    void AddModuleDependency(const char* user, const char* used);
    void UseModule(const char* name);
    // Lowers the use count, then runs the shutdowns that are due.
    void ReleaseModule(const char* name);
    void SetModuleShutdown(const char* name, ShutdownFunction shutdown);
    // Runs every due shutdown until a whole pass over the buckets runs none.
    void RunModuleShutdowns();
    bool FindModuleNumber(const char* name, uint16_t* number) const;
    // Visits occupied buckets from *position on; false once past the last bucket.
    bool NextModuleNumber(int* position, uint16_t* number) const;
    const ModuleRecord* Record(uint16_t number) const;
    int ModuleCount() const { return moduleCount_; }

  private:
    struct Bucket {
        uint32_t hash;
        uint16_t number;
    };
    // The bucket holding `name` (hash and name equal), else the empty bucket
    // where it would go; -1 when neither is found.
    int FindBucket(uint32_t hash, const char* name) const;

    Bucket buckets_[kBuckets] = {};
    int usedBuckets_ = 0;
    char names_[kNamePoolSize] = {};
    int nameCursor_ = 0;
    uint16_t moduleCount_ = 0;
    ModuleRecord records_[kMaxModules] = {};
    DependencyNode nodes_[kMaxDependencies] = {};
    int nodeCount_ = 0;
};

// FNV-style hash started from the FNV prime (not the offset basis); 0 becomes 1.
uint32_t HashModuleName(const char* name);

// The process's registry.
ModuleRecord* GetModule(const char* name);
void AddModuleDependency(const char* user, const char* used);
void UseModule(const char* name);
void ReleaseModule(const char* name);
void SetModuleShutdown(const char* name, ShutdownFunction shutdown);
void RunModuleShutdowns();
bool FindModuleNumber(const char* name, uint16_t* number);
bool NextModuleNumber(int* position, uint16_t* number);
ModuleRegistry& GlobalRegistry();

// A registration as every core module makes it: one own use, the shutdown
// (null keeps the do-nothing one), the uses, and an exit-time release of the own
// use that runs the due shutdowns. Names must be string literals (kept, not copied).
void RegisterModule(const char* name, ShutdownFunction shutdown, const char* const* uses, int useCount);
// Takes one use of `name` now and releases it at exit (in exit-handler order).
void UseModuleUntilExit(const char* name);

}  // namespace Corvanth::Using
