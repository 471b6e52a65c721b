// InlineArray<N, T>: a resizable buffer with room for N elements inside the
// object, for sizes that are usually small but have no fixed bound.
//
// `size` and `data` are read directly. While size <= N the elements live in the
// object itself and nothing is allocated; above N they live in a heap block of
// exactly `size` elements, owned by the array and freed when it shrinks back to N
// or less or is destroyed. Every Resize keeps the common prefix of the contents;
// elements beyond it are unspecified after growth. Copying and moving are
// deleted: `data` may point into the object's own storage. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>

namespace Corvanth::Util {

template <std::uint32_t N, typename T = std::uint8_t>
class InlineArray {
    static_assert(N > 0);

  public:
    std::uint32_t size = 0;
    T* data;

    InlineArray() : data(inline_) {}
    ~InlineArray() {
        if (!IsInline()) {
            delete[] data;
        }
    }
    InlineArray(const InlineArray&) = delete;
    InlineArray& operator=(const InlineArray&) = delete;
    InlineArray(InlineArray&&) = delete;
    InlineArray& operator=(InlineArray&&) = delete;

    // A growth past N allocates and copies once; a size equal to the current
    // one moves nothing. On allocation failure (std::bad_alloc) nothing changes.
    void Resize(std::uint32_t n) {
        if (n > N) {
            if (n != size) {
                T* block = new T[n];
                std::copy_n(data, std::min(size, n), block);
                if (!IsInline()) {
                    delete[] data;
                }
                data = block;
            }
        } else if (!IsInline()) {
            std::copy_n(data, std::min(size, n), inline_);
            delete[] data;
            data = inline_;
        }
        size = n;
    }

    bool IsInline() const { return data == inline_; }

  private:
    T inline_[N];
};

}  // namespace Corvanth::Util
