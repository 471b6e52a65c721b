/*
 * Turns the bytes of a patch plus the old content into the new content. `Parse` tries the chunked
 * layout first, then the 24-byte header, and yields a `Patch` that owns the buffer and reads its
 * fields from it. `Apply` then picks a transform by tag: a plain copy, or `ApplyBsdiff40`, which
 * for `BSD0` runs on what `UnpackRuns` produced. Ranges are requested through
 * `PatchBuffer::Ensure`, which loads bytes front to back and never moves them, so pointers into a
 * patch last as long as its buffer. `Verify` checks the old content, not the result; only the
 * older form repeats that check inside `Apply`.
 */
#include "archive/BinaryPatch.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/LastError.h"
#include "core/debug/ThreadErrorState.h"
#include "core/util/MD5.h"
#include "core/util/NumberText.h"

namespace Corvanth::Patch {

namespace {

// These compare directly with `Le32` of the bytes in the patch, because `Tag` packs its letters in
// the same order.
constexpr std::uint32_t kTagPtch = Tag("PTCH");
constexpr std::uint32_t kTagMd5 = Tag("MD5_");
constexpr std::uint32_t kTagXfrm = Tag("XFRM");
constexpr std::uint32_t kCopy = Tag("COPY");
constexpr std::uint32_t kBsdp = Tag("BSDP");
constexpr std::uint32_t kBsd0 = Tag("BSD0");
constexpr std::uint32_t kCpog = Tag("CPOG");
constexpr std::uint32_t kCoup = Tag("COUP");

// Tag, a word the search skips over, source size at 8 and output size at 12. This chunk has no
// length field that is used, so its length is fixed here.
constexpr std::uint32_t kPtchLength = 16;
// The part that must be present: an 8-byte chunk header, then the digest of the source at offset
// 8. Bytes 24 to 39 are required but not read.
constexpr std::uint32_t kMd5Length = 40;
// Tag, chunk size and transform type, 4 bytes each; the chunk size counts these 12 bytes too.
constexpr std::uint32_t kXfrmHeader = 12;
// Header size in bytes 0-1, version in 2, transform flag in 3, then the source's CRC at 4, source
// size at 8 and output size at 12.
constexpr std::uint32_t kLegacyHeader = 24;
constexpr std::uint32_t kLegacyVersion = 4;
// The legacy BSD0 word counts the header in front of the payload.
constexpr std::uint32_t kLegacyBias = 24;
// The 8-byte magic and three 8-byte slots: control length, diff length and output size.
constexpr std::uint32_t kBsdiffHeader = 32;

// Reads byte by byte, so `p` needs no alignment and the host's byte order does not matter: 18 00
// 00 00 in hex gives 24.
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Bit 31 is the sign, bits 0-30 the magnitude; 0x80000000 reads as 0.
std::int64_t SignMagnitude(std::uint32_t w) {
    // Widened before the negation, since negating an unsigned 32-bit value would wrap instead of
    // going below zero. 0x80000005 gives -5.
    const std::int64_t magnitude = w & 0x7FFFFFFFu;
    return (w & 0x80000000u) != 0 ? -magnitude : magnitude;
}

// zlib's CRC-32 in one go: the inner call supplies the starting value, the outer one runs over the
// data.
std::uint32_t Crc32(const void* data, std::uint32_t length) {
    return static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

// The offset of the first chunk tagged `tag` from `start`, or false. Offsets
// only grow (in 64 bits, so a size cannot wrap back) and the search stops at
// the patch's end.
bool FindChunk(PatchBuffer& buffer, std::uint32_t tag, std::uint32_t start, std::uint32_t* found) {
    std::uint64_t at = start;
    while (at + 8 <= buffer.GetTotalLength()) {
        const std::uint8_t* head = buffer.Ensure(static_cast<std::uint32_t>(at), 8);
        if (head == nullptr)
            return false;
        const std::uint32_t chunkTag = Le32(head);
        if (chunkTag == tag) {
            *found = static_cast<std::uint32_t>(at);
            return true;
        }
        // The word after this tag is not a size, so the chunk is stepped over by its fixed length.
        // A search that starts at the `PTCH` chunk for another tag relies on this.
        if (chunkTag == kTagPtch) {
            at += kPtchLength;
            continue;
        }
        const std::uint32_t size = Le32(head + 4);
        // A zero size would leave `at` where it is and loop forever.
        if (size == 0)
            return false;
        at += size;
    }
    return false;
}

// Unpacks into a temporary array and applies that as a BSDIFF40 patch. `bias` is what the leading
// length word counts beyond the unpacked bytes: 0 for chunked patches, 24 for the older form.
bool ApplyRunLengthBsdiff(const std::uint8_t* payload, std::uint32_t length, std::uint32_t bias,
                          std::uint8_t* output, std::uint32_t outputLength, const std::uint8_t* source,
                          std::uint32_t sourceLength) {
    std::uint32_t unpackedLength = 0;
    std::uint8_t* unpacked = UnpackRuns(payload, length, bias, &unpackedLength);
    if (unpacked == nullptr)
        return false;
    const bool ok = ApplyBsdiff40(unpacked, unpackedLength, output, outputLength, source, sourceLength);
    FreeUnpacked(unpacked);
    return ok;
}

// The chunked form. `ParseChunked` must have loaded all three chunk ranges before construction,
// because the constructor and the getters use the pointers without a null check.
class V2Patch final : public Patch {
  public:
    V2Patch(PatchBuffer* buffer, std::uint32_t ptch, std::uint32_t md5, std::uint32_t xfrm)
        : buffer_(buffer),
          ptch_(buffer->Ensure(ptch, kPtchLength)),
          md5_(buffer->Ensure(md5, kMd5Length)),
          payloadOffset_(xfrm + kXfrmHeader) {
        // The parser checked that the whole chunk lies inside the patch.
        const std::uint32_t size = Le32(buffer->Ensure(xfrm, kXfrmHeader) + 4);
        // Asked for in a second step because the chunk's size is known only once its header has
        // been read.
        xfrm_ = buffer->Ensure(xfrm, size);
    }
    ~V2Patch() override { delete buffer_; }

    std::uint32_t GetSourceSize() override { return Le32(ptch_ + 8); }
    std::uint32_t GetOutputSize() override { return Le32(ptch_ + 12); }
    std::uint32_t GetTransformType() override { return Le32(xfrm_ + 8); }
    const char* GetFormatName() override { return "v2patch"; }
    // The subtraction cannot wrap, because the parser rejects a chunk size below 12.
    const std::uint8_t* GetPayload(std::uint32_t* length) override {
        *length = Le32(xfrm_ + 4) - kXfrmHeader;
        return xfrm_ + kXfrmHeader;
    }
    std::uint32_t GetPayloadOffset() override { return payloadOffset_; }

    // Does not compare the source with the stored digest; a caller that wants this calls `Verify`
    // first.
    bool Apply(const void* source, std::uint32_t sourceLength, void* output,
               std::uint32_t outputLength) override {
        std::uint32_t payloadLength = 0;
        const std::uint8_t* payload = GetPayload(&payloadLength);
        const std::uint32_t type = GetTransformType();
        auto* out = static_cast<std::uint8_t*>(output);
        const auto* old = static_cast<const std::uint8_t*>(source);
        if (type == kBsd0)
            return ApplyRunLengthBsdiff(payload, payloadLength, 0, out, outputLength, old, sourceLength);
        if (type == kBsdp)
            return ApplyBsdiff40(payload, payloadLength, out, outputLength, old, sourceLength);
        // Here a copy takes the source, not the payload. With unequal lengths the case falls
        // through to the posted error below.
        if (type == kCopy && outputLength == sourceLength)
            return CopyTransform(source, sourceLength, output, outputLength);
        // Fails without posting an error, unlike a type that matches none of the tags.
        if (type == kCoup)
            return false;
        char message[128];
        std::snprintf(message, sizeof message, "%s - apply patch error %u %u %u %u", "ApplyTransform", type,
                      payloadLength, outputLength, sourceLength);
        Corvanth::Debug::PostError(static_cast<std::int32_t>(kErrorApplyPatch), message,
                                   Corvanth::Dunvex::kPostSeverity);
        return false;
    }

    bool Verify(const void* data, std::uint32_t length, std::string* message) override {
        const auto actual = Corvanth::Util::MD5::Digest(data, length);
        if (std::memcmp(actual.data(), md5_ + 8, 16) == 0)
            return true;
        // 32 hex digits and the terminating NUL.
        char expectedHex[33];
        char actualHex[33];
        Corvanth::Util::DigestToHex(md5_ + 8, expectedHex, sizeof expectedHex);
        Corvanth::Util::DigestToHex(actual.data(), actualHex, sizeof actualHex);
        char text[128];
        std::snprintf(text, sizeof text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", expectedHex,
                      actualHex);
        *message = text;
        return false;
    }

  private:
    // Owned. The three pointers below point into its storage, so it must live until this object
    // goes.
    PatchBuffer* buffer_;
    const std::uint8_t* ptch_;
    const std::uint8_t* md5_;
    const std::uint8_t* xfrm_ = nullptr;
    std::uint32_t payloadOffset_;
};

// The older form. Header values are copied out at parse time, while the payload is loaded only
// when `GetPayload` or `Apply` asks for it.
class LegacyPatch final : public Patch {
  public:
    LegacyPatch(PatchBuffer* buffer, std::uint32_t type, std::uint32_t crc, std::uint32_t sourceSize,
                std::uint32_t outputSize)
        : type_(type), crc_(crc), sourceSize_(sourceSize), outputSize_(outputSize), buffer_(buffer) {}
    ~LegacyPatch() override { delete buffer_; }

    std::uint32_t GetSourceSize() override { return sourceSize_; }
    std::uint32_t GetOutputSize() override { return outputSize_; }
    std::uint32_t GetTransformType() override { return type_; }
    const char* GetFormatName() override { return "legacy"; }
    // The total is at least 24, as `ParseLegacy` checked, so the length cannot wrap. A stream that
    // fails gives null and length 0.
    const std::uint8_t* GetPayload(std::uint32_t* length) override {
        const std::uint8_t* all = buffer_->EnsureAll();
        *length = all == nullptr ? 0 : buffer_->GetTotalLength() - kLegacyHeader;
        return all == nullptr ? nullptr : all + kLegacyHeader;
    }
    std::uint32_t GetPayloadOffset() override { return kLegacyHeader; }

    bool Apply(const void* source, std::uint32_t sourceLength, void* output,
               std::uint32_t outputLength) override {
        // A larger output buffer passes this test, but the bsdiff types still need the exact size,
        // which `ApplyBsdiff40` enforces.
        if (outputLength < outputSize_ || sourceLength != sourceSize_)
            return false;
        // Checked before anything is written, so a wrong source leaves the output untouched.
        if (Crc32(source, sourceLength) != crc_)
            return false;
        auto* out = static_cast<std::uint8_t*>(output);
        const auto* old = static_cast<const std::uint8_t*>(source);
        if (type_ == kBsd0 || type_ == kBsdp) {
            const std::uint8_t* all = buffer_->EnsureAll();
            const std::uint32_t total = buffer_->GetTotalLength();
            if (all == nullptr || total < kBsdiffHeader)
                return false;
            if (type_ == kBsdp)
                return ApplyBsdiff40(all + kLegacyHeader, total - kLegacyHeader, out, outputLength, old,
                                     sourceLength);
            // The leading word includes the 24 header bytes: a word of 124 means 100 unpacked
            // bytes.
            return ApplyRunLengthBsdiff(all + kLegacyHeader, total - kLegacyHeader, kLegacyBias, out,
                                        outputLength, old, sourceLength);
        }
        // The payload is itself the new content; the source has only been checked, not copied.
        if (type_ == kCopy || type_ == kCpog) {
            std::uint32_t length = 0;
            const std::uint8_t* payload = GetPayload(&length);
            // A payload longer than the room would be written past the output.
            if (payload == nullptr || length > outputLength)
                return false;
            if (length != 0)
                std::memmove(output, payload, length);
            return true;
        }
        buffer_->EnsureAll();
        return false;
    }

    bool Verify(const void* data, std::uint32_t length, std::string* message) override {
        const std::uint32_t actual = Crc32(data, length);
        if (actual == crc_)
            return true;
        char text[96];
        std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", crc_, actual);
        *message = text;
        return false;
    }

  private:
    std::uint32_t type_;
    std::uint32_t crc_;
    std::uint32_t sourceSize_;
    std::uint32_t outputSize_;
    PatchBuffer* buffer_;
};

// Finds the chunks in the order PTCH, MD5, XFRM, each search starting at the chunk found before
// it, so an MD5 chunk in front of PTCH is not seen. Never frees the buffer on failure; `Parse`
// does that.
Patch* ParseChunked(PatchBuffer* buffer, std::string* error) {
    std::uint32_t ptch = 0;
    // Leaves `error` empty on purpose: that is how `Parse` knows it may still try the older form.
    // The later failures set a text and so rule it out.
    if (!FindChunk(*buffer, kTagPtch, 0, &ptch) || buffer->Ensure(ptch, kPtchLength) == nullptr)
        return nullptr;
    std::uint32_t md5 = 0;
    if (!FindChunk(*buffer, kTagMd5, ptch, &md5) || buffer->Ensure(md5, kMd5Length) == nullptr) {
        *error = "New style patch - couldn't find MD5 chunk";
        return nullptr;
    }
    std::uint32_t xfrm = 0;
    const std::uint8_t* head = nullptr;
    if (FindChunk(*buffer, kTagXfrm, md5, &xfrm))
        head = buffer->Ensure(xfrm, kXfrmHeader);
    // A transform chunk must hold its own header and end inside the patch.
    if (head == nullptr || Le32(head + 4) < kXfrmHeader || buffer->Ensure(xfrm, Le32(head + 4)) == nullptr) {
        *error = "New style patch - couldn't find transform chunk";
        return nullptr;
    }
    return new V2Patch(buffer, ptch, md5, xfrm);
}

// Accepts a buffer whose first bytes are 18 00 04 in hex (header size 24, version 4) followed by a
// known flag. Like `ParseChunked`, it leaves the buffer to `Parse` on failure.
Patch* ParseLegacy(PatchBuffer* buffer, std::string* error) {
    if (buffer->GetTotalLength() < kLegacyHeader) {
        *error = "Failed to read old-style header - too short?";
        return nullptr;
    }
    const std::uint8_t* head = buffer->Ensure(0, kLegacyHeader);
    if (head == nullptr) {
        *error = "Failed to read old-style header - too short?";
        return nullptr;
    }
    if ((head[0] | head[1] << 8) != static_cast<int>(kLegacyHeader)) {
        *error = "Old style patch - header size mismatch";
        return nullptr;
    }
    if (head[2] != kLegacyVersion) {
        *error = "Old style patch - version mismatch";
        return nullptr;
    }
    std::uint32_t type = 0;
    // The flag must equal one of these values exactly; combinations such as 3, and also 0 and 8,
    // are rejected.
    switch (head[3]) {
        case 1:
            type = kCopy;
            break;
        case 2:
            type = kBsdp;
            break;
        case 4:
            type = kBsd0;
            break;
        case 16:
            type = kCpog;
            break;
        case 32:
            type = kCoup;
            break;
        default:
            *error = "Old style patch - Invalid flag for transform type";
            return nullptr;
    }
    return new LegacyPatch(buffer, type, Le32(head + 4), Le32(head + 8), Le32(head + 12));
}

}  // namespace

bool MemoryStream::Read(std::uint32_t offset, void* destination, std::uint32_t count) {
    // Summed in 64 bits: offset 0xFFFFFFFF with count 2 would wrap to 1 in 32 bits and pass. A
    // read delivers the full count or nothing.
    if (static_cast<std::uint64_t>(offset) + count > length_)
        return false;
    if (count != 0)
        std::memcpy(destination, static_cast<const std::uint8_t*>(data_) + offset, count);
    return true;
}

// Casting away const does no harm: `loaded_` equals `total_` from the start, so `Ensure` never
// gets to the read that would write into `data`.
PatchBuffer::PatchBuffer(const void* data, std::uint32_t length)
    : loaded_(length),
      data_(static_cast<std::uint8_t*>(const_cast<void*>(data))),
      total_(length),
      owns_(false),
      stream_(Corvanth::Dunvex::GetNullStream()) {}

// The stream is borrowed and must outlive the buffer's last load; the destructor frees only the
// array.
PatchBuffer::PatchBuffer(IStream* stream)
    : loaded_(0), data_(nullptr), total_(0), owns_(true), stream_(stream) {
    const std::uint32_t size = stream->GetSize();
    // Sized once for the whole stream, so later loads never reallocate. An empty stream still gets
    // one byte, which keeps `data_` non-null for empty requests.
    data_ = new (std::nothrow) std::uint8_t[size == 0 ? 1 : size];
    if (data_ != nullptr)
        total_ = size;
}

PatchBuffer::~PatchBuffer() {
    if (owns_)
        delete[] data_;
}

// Bytes are loaded as one growing prefix, so a request also loads the gap before it: with 24 bytes
// loaded, offset 100 and count 8 read bytes 24 to 107. After a failed read `loaded_` is unchanged,
// and the next request starts again from the same place.
const std::uint8_t* PatchBuffer::Ensure(std::uint32_t offset, std::uint32_t count) {
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + count;
    if (end > total_ || data_ == nullptr)
        return nullptr;
    if (end > loaded_) {
        if (stream_ == nullptr ||
            !stream_->Read(loaded_, data_ + loaded_, static_cast<std::uint32_t>(end) - loaded_))
            return nullptr;
        loaded_ = static_cast<std::uint32_t>(end);
    }
    return data_ + offset;
}

bool PatchBuffer::Copy(std::uint32_t offset, std::uint32_t count, void* destination) {
    const std::uint8_t* bytes = Ensure(offset, count);
    if (bytes == nullptr)
        return false;
    if (count != 0)
        std::memcpy(destination, bytes, count);
    return true;
}

// Takes over `buffer` whatever the outcome: the returned patch deletes it, or it is already gone
// when null comes back, so the caller must not touch it after the call.
Patch* Parse(PatchBuffer* buffer, std::string* error) {
    error->clear();
    Patch* patch = ParseChunked(buffer, error);
    // A chunked patch that failed with a reason is not read as the older form.
    if (patch == nullptr && error->empty())
        patch = ParseLegacy(buffer, error);
    if (patch == nullptr) {
        if (error->empty())
            *error = "Unknown patch type!";
        delete buffer;
    }
    return patch;
}

// The parse error text is dropped, so the caller learns only success or failure. The patch bytes
// are borrowed and must stay valid during the call.
bool ApplyPatch(const void* patch, std::uint32_t patchLength, void* output, std::uint32_t outputLength,
                const void* source, std::uint32_t sourceLength, void* /*unused*/) {
    std::string error;
    Patch* parsed = Parse(new PatchBuffer(patch, patchLength), &error);
    if (parsed == nullptr)
        return false;
    const bool ok = parsed->Apply(source, sourceLength, output, outputLength);
    delete parsed;
    return ok;
}

bool CopyTransform(const void* source, std::uint32_t sourceLength, void* output, std::uint32_t outputLength) {
    if (sourceLength != outputLength)
        return false;
    // `memmove` allows source and output to overlap. Length 0 is skipped because the pointers may
    // then be null.
    if (sourceLength != 0)
        std::memmove(output, source, sourceLength);
    return true;
}

// Rebuilds the output from control triples (a, c, s): a diff bytes added to old bytes, c extra
// bytes copied as they are, then a move of s in the old data. With old "abc", the triple (3, 1,
// 0), three zero diff bytes and the extra byte "d", the output is "abcd". `output` must not
// overlap `old`, which is still read while output is written. On false, output may be partly
// written.
bool ApplyBsdiff40(const std::uint8_t* patch, std::uint32_t patchLength, std::uint8_t* output,
                   std::uint32_t outputLength, const std::uint8_t* old, std::uint32_t oldLength) {
    if (patchLength < kBsdiffHeader || std::memcmp(patch, "BSDIFF40", 8) != 0)
        return false;
    const std::int64_t x = SignMagnitude(Le32(patch + 8));
    const std::int64_t y = SignMagnitude(Le32(patch + 16));
    const std::int64_t size = SignMagnitude(Le32(patch + 24));
    if (x < 0 || y < 0 || size != outputLength)
        return false;
    // Blocks that reach past the patch would be read outside it.
    if (x + y > static_cast<std::int64_t>(patchLength) - kBsdiffHeader)
        return false;
    const std::int64_t n = outputLength;
    const std::int64_t m = oldLength;
    // Three cursors run through adjacent blocks. For that example x is 12 and y is 3: control
    // covers 32 to 43, diff 44 to 46, and extra is byte 47, the last of the patch.
    std::int64_t control = kBsdiffHeader;
    const std::int64_t controlEnd = kBsdiffHeader + x;
    std::int64_t diff = controlEnd;
    const std::int64_t diffEnd = controlEnd + y;
    std::int64_t extra = diffEnd;
    const std::int64_t extraEnd = patchLength;
    std::int64_t newPos = 0;
    std::int64_t oldPos = 0;
    while (newPos < n) {
        if (control + 12 > controlEnd)
            return false;
        const std::int64_t a = SignMagnitude(Le32(patch + control));
        const std::int64_t c = SignMagnitude(Le32(patch + control + 4));
        const std::int64_t s = SignMagnitude(Le32(patch + control + 8));
        control += 12;
        // Negative run lengths would copy backwards out of their blocks.
        if (a < 0 || c < 0)
            return false;
        // Bounds both sides of the copy: room left in the output and bytes left in the diff block.
        if (newPos + a > n || a > diffEnd - diff)
            return false;
        if (a > 0)
            std::memcpy(output + newPos, patch + diff, static_cast<std::size_t>(a));
        // Only the stretch of old data that exists is added in.
        const std::int64_t from = std::max<std::int64_t>(0, -oldPos);
        const std::int64_t to = std::min<std::int64_t>(a, m - oldPos);
        for (std::int64_t i = from; i < to; ++i)
            output[newPos + i] = static_cast<std::uint8_t>(output[newPos + i] + old[oldPos + i]);
        diff += a;
        newPos += a;
        oldPos += a;
        if (newPos + c > n || c > extraEnd - extra)
            return false;
        if (c > 0)
            std::memcpy(output + newPos, patch + extra, static_cast<std::size_t>(c));
        extra += c;
        newPos += c;
        // Applied on top of the advance by a; a negative s goes back to old data already used.
        oldPos += s;
    }
    // Leftover bytes in any block count as failure, even though the output is complete by then.
    return control == controlEnd && diff == diffEnd && extra == extraEnd;
}

// A control byte r stands for (r & 0x7F) + 1 bytes: with bit 7 set they follow as literals,
// otherwise the output skips ahead over zeros. The word 5, then 81 41 42 02 in hex with bias 0,
// gives "AB" and three zero bytes.
std::uint8_t* UnpackRuns(const std::uint8_t* payload, std::uint32_t length, std::uint32_t bias,
                         std::uint32_t* unpackedLength) {
    if (length < 4)
        return nullptr;
    const std::uint32_t word = Le32(payload);
    if (word < bias)
        return nullptr;
    const std::uint32_t size = word - bias;
    // Zeroed, so bytes that no run writes are defined.
    auto* out = static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
    if (out == nullptr)
        return nullptr;
    std::uint32_t written = 0;
    std::uint32_t at = 4;
    while (at < length) {
        const std::uint8_t r = payload[at++];
        // Cut to the room left, so no run passes the end. Once the output is full the count is 0,
        // and the remaining payload bytes are read one by one without effect.
        const std::uint32_t count = std::min<std::uint32_t>((r & 0x7Fu) + 1, size - written);
        if ((r & 0x80u) != 0) {
            // `at` never exceeds `length` here, so the subtraction cannot wrap.
            if (count > length - at) {
                std::free(out);
                return nullptr;
            }
            if (count != 0)
                std::memcpy(out + written, payload + at, count);
            at += count;
        }
        written += count;
    }
    *unpackedLength = size;
    return out;
}

// The array comes from `calloc`, so it must be released here and not with `delete[]`. Null is
// accepted.
void FreeUnpacked(std::uint8_t* data) {
    std::free(data);
}

}  // namespace Corvanth::Patch
