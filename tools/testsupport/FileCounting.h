// A file-stack counting layer for tests: pushed on the global file stack, it
// counts every operation that reaches it, by operation code, and hands each
// one to the layer below untouched. A layer pushed later sits above it, so the
// counts show what that layer passed down.
//
// One counting layer at a time: the object pushes its layer when it is made
// and pops it when it goes away (it must be the top again then). Any thread may run operations through it and
// read the counts.
#pragma once

#include <cstdint>

namespace zn::test {

class FileCountingLayer {
  public:
    FileCountingLayer();
    ~FileCountingLayer();
    FileCountingLayer(const FileCountingLayer&) = delete;
    FileCountingLayer& operator=(const FileCountingLayer&) = delete;

    // Operations of code `op` (Corvanth::File::Op) that reached the layer.
    int Count(uint32_t op) const;
    void Clear();
};

}  // namespace zn::test
