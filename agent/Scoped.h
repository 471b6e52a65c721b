// The counting holder of the Agent client's shared objects: each holder keeps
// one reference to an object derived from Corvanth::Lock::RefCounted.
//
// Taking an object (construction or assignment) adds the reference to the new
// object first, then drops the old one, so assigning the object already held
// (or one that only the old object keeps alive) is harmless. Dropping the last
// reference deletes the object, on whichever thread that happens. A new object
// starts at count 0, so the first holder brings it to 1.
//
// The counts change atomically, so holders of one object may live on several
// threads; one holder itself is not thread-safe and is not shared between
// threads without a lock.
#pragma once

#include <type_traits>

#include "core/thread/RefCounted.h"

namespace Agent {

template <class T>
class Scoped {
  public:
    Scoped() = default;
    // Implicit, so that a new record can be handed wherever a holder is expected.
    Scoped(T* object) : object_(object) {  // NOLINT(google-explicit-constructor)
        if (object_ != nullptr)
            object_->AddRef();
    }
    Scoped(const Scoped& other) : Scoped(other.object_) {}
    // A holder of a derived class (an operation of a particular kind) converts.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Scoped(const Scoped<U>& other) : Scoped(other.get()) {}  // NOLINT(google-explicit-constructor)

    // The pointer is left as it is: nothing may use a holder after its end.
    ~Scoped() {
        if (object_ != nullptr)
            object_->Release();
    }

    Scoped& operator=(T* object) {
        if (object == object_)
            return *this;
        if (object != nullptr)
            object->AddRef();
        T* old = object_;
        if (old != nullptr)
            old->Release();
        object_ = object;
        return *this;
    }
    Scoped& operator=(const Scoped& other) { return *this = other.object_; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Scoped& operator=(const Scoped<U>& other) {
        return *this = other.get();
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool IsEmpty() const { return object_ == nullptr; }

  private:
    T* object_ = nullptr;
};

template <class T, class U>
bool operator==(const Scoped<T>& a, const Scoped<U>& b) {
    return a.get() == b.get();
}

}  // namespace Agent
