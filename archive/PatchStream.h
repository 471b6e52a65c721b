// Patch streams: the byte sources that binary patches read from, and the shared
// empty stream used when a patch comes from memory.
//
// The empty stream is one process-wide object set up by the core start-up
// before any module registers (`InitNullStream`); it is never destroyed, so code
// running at exit may still use it. Any thread may use it once set up.
#pragma once

#include <cstdint>

namespace Corvanth::Patch {

class IStream {
  public:
    virtual ~IStream() = default;
    virtual uint32_t GetSize() = 0;
    virtual bool Read(uint32_t offset, void* destination, uint32_t count) = 0;
};

}  // namespace Corvanth::Patch

namespace Corvanth::Dunvex {

// A stream with nothing in it: size 0, every read fails.
class NullStream final : public Corvanth::Patch::IStream {
  public:
    uint32_t GetSize() override { return 0; }
    bool Read(uint32_t, void*, uint32_t) override { return false; }
};

// Builds the shared empty stream (idempotent); called by the core start-up.
void InitNullStream();
// The shared empty stream; null before InitNullStream.
NullStream* GetNullStream();

}  // namespace Corvanth::Dunvex
