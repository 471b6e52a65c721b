// The intrusive, atomically counted base of the system's shared records.
//
// A new object starts with the count 0; whoever keeps it adds the first
// reference with AddRef. The thread that drops the last reference with Release
// deletes the object (through its virtual destructor). Derived classes put their
// data after the count. AddRef and Release may be called from any thread.
#pragma once

#include <cstdint>

#include "core/thread/Lock.h"

namespace Corvanth::Lock {

class RefCounted {
  public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    virtual ~RefCounted() = default;

    // Adds one reference; returns the new count.
    int32_t AddRef() { return AtomicIncrement(&refCount_); }
    // Drops one reference; at 0 the object is deleted. Returns the new count.
    int32_t Release() {
        const int32_t count = AtomicDecrement(&refCount_);
        if (count == 0)
            delete this;
        return count;
    }

  private:
    int32_t refCount_ = 0;
};

}  // namespace Corvanth::Lock
