/*
 * Wraps readdir and, while the switch is on, overwrites d_type in the returned entry. The flag
 * guards no other data, so relaxed ordering is enough.
 */
#include "platform/DirectoryReader.h"

#include <atomic>

namespace zn::platform {
namespace {

constinit std::atomic<bool> gTypesUnknown{false};

}  // namespace

struct dirent* ReadDirectoryEntry(DIR* dir) {
    struct dirent* entry = readdir(dir);
    if (entry != nullptr && gTypesUnknown.load(std::memory_order_relaxed)) {
        entry->d_type = DT_UNKNOWN;
    }
    return entry;
}

bool SetEntryTypesUnknownForTesting(bool unknown) {
    return gTypesUnknown.exchange(unknown, std::memory_order_relaxed);
}

}  // namespace zn::platform
