// StackTrace: a record of up to 50 return addresses of the calling thread's
// stack, for crash and assertion reports.
//
// The record is owned by its creator and filled by the thread whose stack it
// captures. Any thread may capture into its own record.
#pragma once

namespace Corvanth::Debug {

struct StackTrace {
    static constexpr int kMaxFrames = 50;

    // Captures up to `maxFrames` (at most kMaxFrames) frames, innermost first,
    // leaving out Capture itself and the `skip` frames below it. Returns the
    // number captured, also stored in `count`.
    int Capture(int maxFrames = kMaxFrames, int skip = 0);

    void* frames[kMaxFrames] = {};
    int count = 0;
};

}  // namespace Corvanth::Debug
