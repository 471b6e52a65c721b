// A stand-in for content streaming, for the archive tests: it fills the
// archive library's streaming seam (archive/StreamingSeam.h) and pushes a
// layer on the core's file stack, so that files opened under a chosen root are
// streamed files. Each such file is bound to a storage whose partial file is a
// chunk bitmap over the file itself (the local copy); a read of a chunk whose
// bit is clear first copies that chunk from the pristine source file of the
// same relative path, as a download would, or, when told to, fails and posts
// at the streaming download severity (21), as a failed download would.
//
// One stand-in at a time: it sets the seam and pushes its layer when made and
// undoes both when it goes away (its layer must still be the top then). Chunk
// state is kept per relative path for the stand-in's life, so it outlives the
// open files. Any thread may read through it and ask the seam; the test sets
// it up from one thread.
#pragma once

#include <cstdint>
#include <string>

namespace zn::test {

inline constexpr std::int32_t kDownloadFailureSeverity = 21;

class StreamingStandin {
  public:
    StreamingStandin(std::string localRoot, std::string sourceRoot, std::uint32_t chunkSize = 4096);
    ~StreamingStandin();
    StreamingStandin(const StreamingStandin&) = delete;
    StreamingStandin& operator=(const StreamingStandin&) = delete;

    // Marks the chunks that a byte range of the file (path relative to the
    // roots) touches present or absent locally. The whole file starts present.
    void SetRangeLocal(const std::string& relative, std::uint64_t offset, std::uint64_t length, bool local);
    // Whether every chunk of the range is present.
    bool IsRangeLocal(const std::string& relative, std::uint64_t offset, std::uint64_t length);
    // Reads of absent chunks fail (posting at severity 21) instead of fetching.
    void FailDownloads(bool fail);
    // Chunks fetched from the source so far.
    int Downloads() const;
    // Storages still referenced by the archive library (0 when all were released).
    int StorageReferences() const;

    std::uint32_t chunkSize() const { return chunkSize_; }

  private:
    std::uint32_t chunkSize_;
};

}  // namespace zn::test
