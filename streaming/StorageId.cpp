/*
 * Turns path spellings into ids through two maps that share one counter. GetStorageId tries the
 * spelling first, then resolves the path and tries its canonical form, and records the result, so
 * several spellings lead to one id. The mutex is held from the first lookup to the last insert, so
 * two threads meeting a new path together get the same id.
 */
#include "streaming/StorageId.h"

#include <string>
#include <unordered_map>

#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/thread/Lock.h"

namespace Corvanth::Storage {
namespace {

constexpr int kPathBuffer = 1024;

using PathMap = std::unordered_map<std::string, StorageId>;

struct Service {
    PathMap* asGiven;     // spelling as passed in
    PathMap* normalised;  // normalised form
    StorageId counter;
};

constinit Lock::LazyMutex g_mutex;
constinit Service g_service = {};

// Call with g_mutex held. Testing one map is enough because both are made together.
void MakeMaps() {
    if (!g_service.asGiven) {
        g_service.asGiven = new PathMap;
        g_service.normalised = new PathMap;
    }
}

StorageId Find(const PathMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? kNoStorageId : it->second;
}

// Byte by byte, whatever the locale says.
void LowerAscii(char* text) {
    for (; *text; ++text) {
        if (*text >= 'A' && *text <= 'Z')
            *text = static_cast<char>(*text - 'A' + 'a');
    }
}

}  // namespace

StorageId GetStorageId(const char* path) {
    const std::string given = path ? path : "";
    Lock::ScopedLock lock(Lock::GetLazyMutex(&g_mutex));
    MakeMaps();
    if (StorageId id = Find(*g_service.asGiven, given))
        return id;

    char copy[kPathBuffer];
    File::NormalizePath(given.c_str(), copy, sizeof copy);  // '\\' to '/', cut to 1023
    char canonical[kPathBuffer];
    // A failure is not recorded, so a later call tries again.
    if (!File::GetRealPath(copy, canonical, sizeof canonical, false))
        return kNoStorageId;
    File::RemoveTrailingSeparator(canonical);
    LowerAscii(canonical);

    const std::string key = canonical;
    StorageId id = Find(*g_service.normalised, key);
    if (id == kNoStorageId) {
        // Incremented before use, so the first id is 1 and 0 stays free to mean not found.
        id = ++g_service.counter;
        (*g_service.normalised)[key] = id;
    }
    (*g_service.asGiven)[given] = id;
    return id;
}

void ClearStorageIds() {
    Lock::ScopedLock lock(Lock::GetLazyMutex(&g_mutex));
    if (g_service.asGiven) {
        g_service.asGiven->clear();
        g_service.normalised->clear();
    }
}

}  // namespace Corvanth::Storage
