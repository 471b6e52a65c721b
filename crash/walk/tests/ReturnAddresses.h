// For the walk tests: the return addresses a test expects a walk to find,
// read straight off the frame-pointer chain of our own frames, which keep
// frame pointers. Test code only, on the calling thread's own stack.
#pragma once

#include <cstdint>
#include <vector>

namespace zn::test {

// The return addresses above the frame at `frame` (a function's
// __builtin_frame_address(0)): [0] is that function's own return address,
// [1] its caller's, and so on, `count` of them.
inline std::vector<uint64_t> ReturnAddresses(const void* frame, int count) {
    std::vector<uint64_t> out;
    auto* fp = static_cast<const uint64_t*>(frame);
    for (int i = 0; i < count && fp != nullptr; ++i) {
        out.push_back(fp[1]);
        fp = reinterpret_cast<const uint64_t*>(fp[0]);
    }
    return out;
}

}  // namespace zn::test
