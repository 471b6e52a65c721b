/*
 * Stores path prefixes back to back in one fixed array and finds the first that a path begins
 * with. Order of registration decides, so a longer prefix must be added before a shorter one that
 * it starts with.
 */
#include "core/debug/SourceRoots.h"

#include <strings.h>

#include <cstring>

namespace Corvanth::Debug {

namespace {

struct SourceRootPool {
    char data[kSourceRootPoolSize];
    int used;
};
constinit SourceRootPool gSourceRoots = {};

}  // namespace

int SourceRootPoolRoom() {
    return kSourceRootPoolSize - gSourceRoots.used;
}

bool AddSourceRootPrefix(const char* prefix, int length) {
    // The extra 1 is for the terminator.
    if (prefix == nullptr || length <= 0 || length + 1 > SourceRootPoolRoom())
        return false;
    std::memcpy(gSourceRoots.data + gSourceRoots.used, prefix, static_cast<size_t>(length));
    gSourceRoots.data[gSourceRoots.used + length] = '\0';
    gSourceRoots.used += length + 1;
    return true;
}

int MatchSourceRootPrefix(const char* path) {
    if (path == nullptr)
        return 0;
    for (int at = 0; at < gSourceRoots.used;) {
        const char* prefix = gSourceRoots.data + at;
        int n = static_cast<int>(std::strlen(prefix));
        // An empty prefix would match every path, so it is passed over.
        if (n > 0 && ::strncasecmp(path, prefix, static_cast<size_t>(n)) == 0)
            return n;
        // Steps past the text and its terminator.
        at += n + 1;
    }
    return 0;
}

}  // namespace Corvanth::Debug
