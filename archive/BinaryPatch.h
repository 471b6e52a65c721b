// Binary patches: recognises a patch's container (chunked "PTCH" or the older
// 24-byte header), checks it against its source and writes the new content.
//
// A PatchBuffer owns its bytes only when it was built from a stream; one built
// from memory borrows the caller's bytes, which must outlive it. A Patch owns
// its PatchBuffer. Nothing here keeps state between calls, so any thread may
// use its own objects; error 1006 is posted on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "archive/PatchStream.h"

namespace Corvanth::Patch {

// Four ASCII letters read little-endian: "PTCH" is 0x48435450.
constexpr std::uint32_t Tag(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[3])) << 24;
}

inline constexpr std::uint32_t kErrorApplyPatch = 1006;

// A (data, length) pair read as a stream.
class MemoryStream final : public IStream {
  public:
    MemoryStream(const void* data, std::uint32_t length) : data_(data), length_(length) {}
    std::uint32_t GetSize() override { return length_; }
    bool Read(std::uint32_t offset, void* destination, std::uint32_t count) override;

  private:
    const void* data_;
    std::uint32_t length_;
};

// The bytes of one patch, loaded from the start as far as they are asked for.
class PatchBuffer {
  public:
    // Borrows `data`: everything is available at once.
    PatchBuffer(const void* data, std::uint32_t length);
    // Reads from `stream` on demand into an array of the stream's size. A
    // failed allocation leaves a buffer of total length 0.
    explicit PatchBuffer(IStream* stream);
    ~PatchBuffer();
    PatchBuffer(const PatchBuffer&) = delete;
    PatchBuffer& operator=(const PatchBuffer&) = delete;

    std::uint32_t GetTotalLength() const { return total_; }
    // Bytes [offset, offset + count) made available; null when they pass the
    // total length or the stream fails to deliver them.
    const std::uint8_t* Ensure(std::uint32_t offset, std::uint32_t count);
    // Everything up to the total length; null when the stream fails.
    const std::uint8_t* EnsureAll() { return Ensure(0, total_); }
    bool Copy(std::uint32_t offset, std::uint32_t count, void* destination);

  private:
    std::uint32_t loaded_;
    std::uint8_t* data_;
    std::uint32_t total_;
    bool owns_;
    IStream* stream_;
};

class Patch {
  public:
    virtual ~Patch() = default;
    virtual std::uint32_t GetSourceSize() = 0;
    virtual std::uint32_t GetOutputSize() = 0;
    virtual std::uint32_t GetTransformType() = 0;
    virtual const char* GetFormatName() = 0;
    virtual const std::uint8_t* GetPayload(std::uint32_t* length) = 0;
    virtual std::uint32_t GetPayloadOffset() = 0;
    virtual bool Apply(const void* source, std::uint32_t sourceLength, void* output,
                       std::uint32_t outputLength) = 0;
    // Checks `data` as this patch's source; a mismatch sets `message`.
    virtual bool Verify(const void* data, std::uint32_t length, std::string* message) = 0;
};

// A new patch over `buffer`, which it takes over; null with `error` set (and
// the buffer destroyed) when the bytes are no patch.
Patch* Parse(PatchBuffer* buffer, std::string* error);

// The delta layer's apply hook: parses `patch` in place and applies it to
// `source`, writing `output`. `unused` is not read.
bool ApplyPatch(const void* patch, std::uint32_t patchLength, void* output, std::uint32_t outputLength,
                const void* source, std::uint32_t sourceLength, void* unused);

// Output = source when the lengths are equal.
bool CopyTransform(const void* source, std::uint32_t sourceLength, void* output, std::uint32_t outputLength);

// A raw BSDIFF40 patch (32-bit sign-magnitude numbers, uncompressed blocks)
// applied to `old`; `output` must be exactly the header's output size.
bool ApplyBsdiff40(const std::uint8_t* patch, std::uint32_t patchLength, std::uint8_t* output,
                   std::uint32_t outputLength, const std::uint8_t* old, std::uint32_t oldLength);

// Run-length unpacking of a "BSD0" payload: a new zeroed array of the leading
// word minus `bias` bytes, runs written into it. Null on a malformed payload or
// a failed allocation; free the result with FreeUnpacked.
std::uint8_t* UnpackRuns(const std::uint8_t* payload, std::uint32_t length, std::uint32_t bias,
                         std::uint32_t* unpackedLength);
void FreeUnpacked(std::uint8_t* data);

}  // namespace Corvanth::Patch
