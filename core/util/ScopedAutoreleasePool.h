// ScopedAutoreleasePool: holds a platform autorelease pool for the lifetime of
// a scope, around calls into platform object frameworks from threads that
// have no pool of their own.
//
// This platform has no autorelease pools, so the holder does nothing; it
// exists so that shared code keeps its scopes. Owned by the scope that made it.
#pragma once

namespace Corvanth::Util {

class ScopedAutoreleasePool {
  public:
    ScopedAutoreleasePool() = default;
    ~ScopedAutoreleasePool() = default;
    ScopedAutoreleasePool(const ScopedAutoreleasePool&) = delete;
    ScopedAutoreleasePool& operator=(const ScopedAutoreleasePool&) = delete;
};

}  // namespace Corvanth::Util
