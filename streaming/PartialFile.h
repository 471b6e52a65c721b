// The single-file layout of a partial file: the content, then the chunk
// bitfield, then a 24-byte trailer, all in one data file of exactly
// size + byteCount + 24 bytes:
//
//   trailer: "ptv3" | format 3 (u32) | file version (i32) | size (u64) | chunk size (u32)
//
// all little-endian, the size at the unaligned offset 12. A file of exactly
// the content size is adopted as complete; a trailer that does not match is
// rebuilt with an empty bitfield, keeping the content bytes.
//
// The bitfield is persisted lazily: a chunk write records its chunks in a
// dirty range, and only the dirty bytes are written, by the first chunk write
// that finds the flush interval (FlushIntervalMs() + offset mod 4096 ms) passed
// since the last flush, by Flush, and at Close (the whole bitfield, when its
// MD5 differs from the one taken at load). After a crash the chunks written
// since the last flush read as remote and are fetched again, never trusted.
//
// Ownership and threads as PartialFileBase.h says; the opener's result belongs
// to the caller.
#pragma once

#include <cstdint>

#include "core/util/MD5.h"
#include "streaming/PartialFileBase.h"

namespace Corvanth::Storage {

inline constexpr uint32_t kTrailerBytes = 24;
inline constexpr uint32_t kTrailerFormat = 3;

struct PartialTrailer {
    uint32_t format;
    int32_t version;
    uint64_t size;
    uint32_t chunkSize;
    bool magicMatches;
};
// Field by field from / to 24 little-endian bytes.
PartialTrailer ParseTrailer(const uint8_t bytes[kTrailerBytes]);
void FormatTrailer(int32_t version, uint64_t size, uint32_t chunkSize, uint8_t bytes[kTrailerBytes]);
// "ptv3", format 3 and a chunk size other than 0.
bool IsTrailerValid(const PartialTrailer& trailer);
bool TrailerMatchesSize(const PartialTrailer& trailer, uint64_t size);
bool TrailerMatchesSizeAndVersion(const PartialTrailer& trailer, uint64_t size, int32_t version);

class PartialFile final : public PartialFileBase {
  public:
    // A file over an open data handle on `stack` (null: the global stack),
    // owned from now on; not loaded yet.
    PartialFile(File::FileStackLayer** stack, File::FileHandle* handle, int64_t size, int32_t version,
                const StorageOpenOptions* options);
    ~PartialFile() override;

    bool Read(void* destination, int64_t offset, int64_t length) override;
    bool WriteChunks(const void* data, int64_t offset, int32_t length) override;
    bool Flush() override;
    void Close() override;
    bool Write(const void* data, int64_t offset, int32_t length) override;
    bool Matches(const char* path, int64_t size, int32_t version) const override;
    bool HasVersion(int32_t version) const override { return version == version_; }
    void MarkDirty(int32_t first, int32_t last) override;

    // Validates the file or rebuilds it (see the top of this header).
    bool Load();
    // Sets the length, writes the whole bitfield and the trailer, flushes.
    bool RebuildHeader();
    bool FlushBitfieldRange(int32_t first, int32_t last);
    bool WriteTrailer(bool flushAfter);
    bool CreateBitfield(bool allLocal);
    bool AllChunksLocal() const;
    void MarkAllLocal();
    void ReportRemoteRuns();
    void SetOpenOptions(const StorageOpenOptions& options);

    bool IsOpen() const { return open_; }
    File::FileHandle* Handle() const { return handle_; }
    StorageOpenOptions& Options() { return options_; }
    int32_t DirtyFirst() const { return dirtyFirst_; }
    int32_t DirtyLast() const { return dirtyLast_; }

  private:
    friend PartialFile* OpenPartialFile(File::FileStackLayer**, const char*, int64_t, int32_t,
                                        StorageOpenOptions*);
    friend PartialFile* AttachPartialFile(File::FileHandle*, bool, bool);

    StackReference stack_;
    File::FileHandle* handle_;
    StorageOpenOptions options_;
    int32_t dirtyFirst_ = -1;
    int32_t dirtyLast_ = -1;
    uint32_t lastFlush_;
    Util::MD5Digest loadedDigest_{};
    bool open_ = false;
    bool ownsHandle_ = true;
};

// Opens or creates the partial file `path` on `stack` (null: the global
// stack): the folder is made when missing, the ".lock" is tried once, then up
// to 11 attempts with the pauses of kOpenPausesMs. Null when every attempt
// failed, when `options` say cancelled, or at a write failure (severity 22).
PartialFile* OpenPartialFile(File::FileStackLayer** stack, const char* path, int64_t size, int32_t version,
                             StorageOpenOptions* options);
// The same on the stack below the streaming layer.
PartialFile* OpenPartialFileBelowStreaming(const char* path, int64_t size, int32_t version,
                                           StorageOpenOptions* options);
// A partial file over a handle the caller opened (on the global stack):
// adopted as new (an empty bitfield, its length as the size) or read from its
// trailer; with `takeLock`, the ".lock" is tried.
PartialFile* AttachPartialFile(File::FileHandle* handle, bool adoptAsNew, bool takeLock);
// Reads and checks the trailer at the end of the file; with `bitfield`, also
// the bitfield, handed to the installed factory's Share. Outputs are filled
// only on success. `stack` null: the global stack.
bool ReadTrailer(File::FileHandle* handle, ChunkBitfield** bitfield, uint32_t* chunkSize, int64_t* size,
                 int32_t* version, File::FileStackLayer** stack = nullptr);
// The file is longer than 24 bytes and its last 24 begin with "ptv3".
bool HasTrailer(File::FileHandle* handle);
// The 24 bytes before the handle's recorded length are a trailer of this size
// and version (the format is not compared).
bool TrailerMatchesHandle(File::FileHandle* handle, int64_t size, int32_t version);
// Whether the bytes from `start` to `end` are the bookkeeping of a partial file
// whose chunks are all local.
bool TailShowsComplete(File::FileHandle* handle, int64_t start, int64_t end);

}  // namespace Corvanth::Storage
