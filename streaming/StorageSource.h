// Where the bytes of a streamed file can come from. A StorageSource answers
// reads of byte ranges and, for sources that know which of their chunks are
// present, plans ranges in chunk terms. Partial files (PartialFileBase.h) are
// the on-disk sources; the remote and cache sources of a storage file stand
// beside them.
//
// A source is owned by the storage file that holds it; threads as the owner's
// rules say (partial files: see PartialFileBase.h).
#pragma once

#include <cstdint>

namespace Corvanth::Storage {

struct StorageRange {
    int64_t offset;
    int64_t length;
    uint32_t chunkCount;
    bool reachesEnd;
};

// Values of StorageSource::kind.
namespace SourceKind {
inline constexpr uint8_t Http = 0;
inline constexpr uint8_t PartialFile = 3;
inline constexpr uint8_t Cache = 4;
}  // namespace SourceKind

class StorageSource {
  public:
    explicit StorageSource(uint8_t kind) : kind(kind) {}
    virtual ~StorageSource() = default;
    StorageSource(const StorageSource&) = delete;
    StorageSource& operator=(const StorageSource&) = delete;

    virtual bool Read(void* destination, int64_t offset, int64_t length) = 0;
    // Moves the range's start past its local head; false when nothing remote is left.
    virtual bool SkipLocalHead(StorageRange& range) = 0;
    // Sets the range's length to its remote head; false when that is empty.
    virtual bool MeasureRemoteRun(StorageRange& range) = 0;
    // Widens the range to whole chunks, clipped to the size.
    virtual void AlignToChunks(StorageRange& range) = 0;

    uint8_t kind;
};

// The sources that keep their bytes on disk.
class BackingStore : public StorageSource {
  public:
    using StorageSource::StorageSource;
};

}  // namespace Corvanth::Storage
