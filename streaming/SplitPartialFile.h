// The split layout of a partial file: the data file is the content alone,
// exactly `size` bytes at every moment, and the bookkeeping lives in
// "<path>.meta":
//
//   "PARTIAL1" | size (u64) | file version (i32) | chunk size (u32) | bitfield
//
// all little-endian, 24 + byteCount bytes. Every chunk write flushes the data
// and rewrites the whole meta, so a crash loses no chunk that was recorded. A
// missing meta, a meta of the wrong length or a data file of the wrong length
// gives an empty meta; a kept meta's header replaces the size, version and
// chunk size asked for (the version is not compared).
//
// Ownership and threads as PartialFileBase.h says; the opener's result belongs
// to the caller.
#pragma once

#include <cstdint>
#include <string>

#include "streaming/PartialFileBase.h"

namespace Corvanth::Storage {

inline constexpr uint32_t kMetaHeaderBytes = 24;

class SplitPartialFile final : public PartialFileBase {
  public:
    // Takes over both handles (on `stack`, null: the global stack) and the lock.
    SplitPartialFile(File::FileStackLayer** stack, File::FileHandle* data, File::FileHandle* meta,
                     StorageLock& lock, int64_t size, int32_t version);
    ~SplitPartialFile() override;

    bool Read(void* destination, int64_t offset, int64_t length) override;
    bool WriteChunks(const void* data, int64_t offset, int32_t length) override;
    bool Flush() override;
    void Close() override;
    bool Write(const void* data, int64_t offset, int32_t length) override;
    bool Matches(const char* path, int64_t size, int32_t version) const override;
    bool HasVersion(int32_t version) const override { return version == version_; }

    File::FileHandle* DataHandle() const { return data_; }
    File::FileHandle* MetaHandle() const { return meta_; }

  private:
    StackReference stack_;
    File::FileHandle* data_;
    File::FileHandle* meta_;
};

SplitPartialFile* OpenSplitPartialFile(File::FileStackLayer** stack, const char* path, int64_t size,
                                       int32_t version, StorageOpenOptions* options);
// Reads the header and then the bitfield's bytes; false unless all arrived.
bool ReadMeta(File::FileStackLayer** stack, File::FileHandle* meta, int64_t* size, uint32_t* chunkSize,
              int32_t* version, ChunkBitfield* bitfield);
// Writes header and bitfield (`byteCount` bytes of zeros without one) and sets
// the length; writes nothing and succeeds while the lock is not held (after one
// try to take a stale lock over).
bool WriteMeta(File::FileStackLayer** stack, File::FileHandle* meta, StorageLock& lock, int64_t size,
               int32_t version, uint32_t chunkSize, const ChunkBitfield* bitfield, uint32_t byteCount);
uint32_t MetaFileLength(const ChunkBitfield* bitfield);

}  // namespace Corvanth::Storage
