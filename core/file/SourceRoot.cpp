#include "core/file/SourceRoot.h"

#include <strings.h>

#include <cstring>

#include "core/debug/SourceRoots.h"
#include "core/file/File.h"
#include "core/file/Paths.h"

namespace Corvanth::Debug {

void RegisterSourceRoot(const char* relativePath, const char* fullPath) {
    if (relativePath == nullptr || fullPath == nullptr)
        return;
    if (static_cast<int>(std::strlen(fullPath)) + 1 > SourceRootPoolRoom())
        return;
    char relative[256];
    Corvanth::File::NormalizePath(relativePath, relative, sizeof relative);
    char canonical[256];
    if (!Corvanth::File::GetRealPath(fullPath, canonical, sizeof canonical, false))
        return;
    Corvanth::File::NormalizePath(canonical, canonical, sizeof canonical);
    size_t full = std::strlen(canonical);
    size_t rel = std::strlen(relative);
    if (rel > full || ::strcasecmp(canonical + (full - rel), relative) != 0)
        return;
    AddSourceRootPrefix(canonical, static_cast<int>(full - rel));
}

}  // namespace Corvanth::Debug
