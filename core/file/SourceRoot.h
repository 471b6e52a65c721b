// Registration of a source root: the prefix of a source file's canonical path
// before its path relative to the source tree, recorded in the source-root pool
// (core/debug/SourceRoots.h). Called at start-up, before threads that report
// assertions run.
#pragma once

namespace Corvanth::Debug {

// Records the part of `fullPath` (made canonical through the file layer) that
// precedes `relativePath`, when the canonical path ends with it (compared
// without regard to case); nothing when the pool has no room for the full path.
void RegisterSourceRoot(const char* relativePath, const char* fullPath);

}  // namespace Corvanth::Debug
