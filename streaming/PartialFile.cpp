/*
 * Keeps a file that is filled chunk by chunk: the content comes first, then a bitfield with one
 * bit per chunk, then a fixed trailer. OpenPartialFile takes a lock and opens the file, and Load
 * accepts its trailer, adopts a plain complete copy or lays out a new one. WriteChunks puts data
 * on disk, then sets bits in memory; Flush later writes the dirty range of bits, and Close writes
 * them all if they changed since loading. ReadTrailer and the other trailer checks also work on a
 * bare handle.
 */
#include "streaming/PartialFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"

namespace Corvanth::Storage {
namespace {

constexpr uint8_t kMagic[4] = {'p', 't', 'v', '3'};

// Little-endian whatever the host, and without any need for alignment: the bytes 01 02 00 00 give
// 513. Each byte is widened before the shift, so the top one cannot run into a sign bit.
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) {
    return static_cast<uint64_t>(Get32(p)) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    Put32(p, static_cast<uint32_t>(v));
    Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The global holder when no stack is given.
File::FileStackLayer** StackOrGlobal(File::FileStackLayer** stack) {
    return stack ? stack : File::GetFileStack();
}

bool ReadTail(File::FileStackLayer** stack, File::FileHandle* handle, uint64_t length,
              uint8_t bytes[kTrailerBytes]) {
    // The lengths are unsigned: without this test a short file would wrap to a huge offset.
    if (length < kTrailerBytes)
        return false;
    return File::ReadAtOnStack(stack, handle, bytes, length - kTrailerBytes, kTrailerBytes);
}

constexpr const char kDiskFullMessage[] = "Failed to create data archive - Insufficient disk space";
constexpr const char kRebuildFailedMessage[] =
    "Storage::PartialFile::RebuildHeader - Failed to write to disk";

}  // namespace

// ---- Trailer ------------------------------------------------------------------------

PartialTrailer ParseTrailer(const uint8_t bytes[kTrailerBytes]) {
    // Only decodes, so the result may be nonsense until IsTrailerValid has passed it. The fields
    // sit at offsets 0, 4, 8, 12 and 20, and FormatTrailer must write them at the same places.
    PartialTrailer t{};
    t.magicMatches = std::memcmp(bytes, kMagic, 4) == 0;
    t.format = Get32(bytes + 4);
    t.version = static_cast<int32_t>(Get32(bytes + 8));
    t.size = Get64(bytes + 12);
    t.chunkSize = Get32(bytes + 20);
    return t;
}

void FormatTrailer(int32_t version, uint64_t size, uint32_t chunkSize, uint8_t bytes[kTrailerBytes]) {
    std::memcpy(bytes, kMagic, 4);
    Put32(bytes + 4, kTrailerFormat);
    Put32(bytes + 8, static_cast<uint32_t>(version));
    Put64(bytes + 12, size);
    Put32(bytes + 20, chunkSize);
}

// The chunk size must not be 0 because ReadTrailer and TailShowsComplete divide by it.
bool IsTrailerValid(const PartialTrailer& trailer) {
    return trailer.magicMatches && trailer.format == kTrailerFormat && trailer.chunkSize != 0;
}

bool TrailerMatchesSize(const PartialTrailer& trailer, uint64_t size) {
    return IsTrailerValid(trailer) && trailer.size == size;
}

bool TrailerMatchesSizeAndVersion(const PartialTrailer& trailer, uint64_t size, int32_t version) {
    return TrailerMatchesSize(trailer, size) && trailer.version == version;
}

// The out pointers may be null and are written after all checks have passed, so a failure leaves
// the caller's values alone. With a null bitfield the layout of the file is not checked, just the
// trailer.
bool ReadTrailer(File::FileHandle* handle, ChunkBitfield** bitfield, uint32_t* chunkSize, int64_t* size,
                 int32_t* version, File::FileStackLayer** stack) {
    IBitfieldFactory* factory = GetBitfieldFactory();
    stack = StackOrGlobal(stack);
    File::FileInfo info{};
    if (!factory || !File::GetFileInfoOnStack(stack, handle, &info))
        return false;
    uint8_t bytes[kTrailerBytes];
    if (!ReadTail(stack, handle, info.size, bytes))
        return false;
    PartialTrailer t = ParseTrailer(bytes);
    if (!IsTrailerValid(t))
        return false;
    ChunkBitfield* read = nullptr;
    if (bitfield) {
        // The layout must hold: size + byteCount bytes before the trailer. Checked
        // before anything is allocated, so a damaged trailer costs nothing.
        const uint64_t bits = t.size / t.chunkSize + (t.size % t.chunkSize != 0);
        // Both divisions round up. A size of 1000 with chunks of 64 needs 16 bits and so 2 bytes,
        // and the file must be 1002 + kTrailerBytes long.
        const uint64_t byteCount = (bits + 7) / 8;
        // The bit limit keeps chunk numbers within int32_t. The size is compared with the file's
        // length before the sum is formed, so a huge value cannot wrap round and match by
        // accident.
        if (bits > 0x7FFFFFFF || t.size > info.size || t.size + byteCount != info.size - kTrailerBytes)
            return false;
        read = factory->Create(bits);
        std::string buffer(read->byteCount, '\0');
        if (read->byteCount && !File::ReadAtOnStack(stack, handle, buffer.data(), t.size,
                                                    static_cast<uint32_t>(buffer.size()))) {
            factory->Free(read);
            return false;
        }
        for (uint32_t b = 0; b < read->byteCount; ++b)
            StoreChunkByte(read, b, static_cast<uint8_t>(buffer[b]));
        // The bits are filled in before Share gets the field, and what Share returns takes its
        // place from here on.
        read = factory->Share(handle->path, bits, read);
    }
    if (bitfield)
        *bitfield = read;
    if (chunkSize)
        *chunkSize = t.chunkSize;
    if (size)
        *size = static_cast<int64_t>(t.size);
    if (version)
        *version = t.version;
    return true;
}

// Looks at the magic alone, so true does not mean that ReadTrailer will accept the file. A file
// that is nothing but a trailer gives false.
bool HasTrailer(File::FileHandle* handle) {
    File::FileInfo info{};
    uint8_t bytes[kTrailerBytes];
    return File::GetFileInfo(handle, &info) && info.size > kTrailerBytes &&
           ReadTail(File::GetFileStack(), handle, info.size, bytes) && ParseTrailer(bytes).magicMatches;
}

bool TrailerMatchesHandle(File::FileHandle* handle, int64_t size, int32_t version) {
    uint64_t length = File::GetHandleInfo(handle)->size;
    uint8_t bytes[kTrailerBytes];
    if (!ReadTail(File::GetFileStack(), handle, length, bytes))
        return false;
    PartialTrailer t = ParseTrailer(bytes);
    return t.magicMatches && t.size == static_cast<uint64_t>(size) && t.version == version;
}

// Reads the bytes from start up to end and expects a trailer as the last of them. A size equal to
// end is accepted without a look at the bits, a larger one is refused, and for a smaller one the
// bits in the region must all be set.
bool TailShowsComplete(File::FileHandle* handle, int64_t start, int64_t end) {
    const uint32_t count = static_cast<uint32_t>(end) - static_cast<uint32_t>(start);
    if (count < kTrailerBytes)
        return false;
    std::string region(count, '\0');
    if (!File::ReadAtExact(handle, region.data(), static_cast<uint64_t>(start), count))
        return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(region.data());
    PartialTrailer t = ParseTrailer(bytes + count - kTrailerBytes);
    if (!IsTrailerValid(t))
        return false;
    if (t.size == static_cast<uint64_t>(end))
        return true;
    if (static_cast<uint64_t>(end) < t.size)
        return false;
    const uint64_t n = t.size / t.chunkSize + (t.size % t.chunkSize != 0);
    const uint64_t whole = n / 8;
    const uint32_t rest = static_cast<uint32_t>(n % 8);
    // The bits are looked for at 260 or at 0, depending on the room. 20 chunks take 3 bytes, so a
    // region of 287 bytes or more is read from 260 and a shorter one from 0.
    const uint64_t at = count >= whole + (rest ? 1 : 0) + 284 ? 260 : 0;
    // Keeps the loop and the masked test below inside the region that was read.
    if (at + whole + (rest ? 1 : 0) > count)
        return false;
    for (uint64_t b = 0; b < whole; ++b) {
        if (bytes[at + b] != 0xFF)
            return false;
    }
    if (rest) {
        // The last byte may be used in part, lowest bits first. For 20 chunks two bytes must be
        // 0xFF and the third is tested with 0x0F; its upper four bits belong to no chunk and are
        // ignored.
        const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
        if ((bytes[at + whole] & mask) != mask)
            return false;
    }
    return true;
}

// ---- The file -----------------------------------------------------------------------

PartialFile::PartialFile(File::FileStackLayer** stack, File::FileHandle* handle, int64_t size,
                         int32_t version, const StorageOpenOptions* options)
    : PartialFileBase(size, version),
      stack_(StackOrGlobal(stack)),
      handle_(handle),
      options_(options ? *options : DefaultStorageOpenOptions()),
      lastFlush_(FlushTick()) {}

PartialFile::~PartialFile() {
    // Cleared by the openers when the handle is not this object's to close. The lock goes last, so
    // the bits that Close writes are written while it is still held.
    if (ownsHandle_) {
        Close();
        ownsHandle_ = false;
    }
    FreeBitfield(bitfield_);
    bitfield_ = nullptr;
    lock_.Release();
}

bool PartialFile::Read(void* destination, int64_t offset, int64_t length) {
    return ReadData(stack_.get(), handle_, destination, offset, length);
}

bool PartialFile::Write(const void* data, int64_t offset, int32_t length) {
    return WriteData(stack_.get(), handle_, data, offset, length);
}

// The version must be equal including its sign, while Load compares magnitudes.
bool PartialFile::Matches(const char* path, int64_t size, int32_t version) const {
    return version == version_ && size == size_ && PathMatches(handle_, path);
}

// Keeps one range that covers all changes, with -1 for none: chunks 3 and 9 give 3 to 9. The
// chunks between are written too, which does no harm as their bits come from memory.
void PartialFile::MarkDirty(int32_t first, int32_t last) {
    if (dirtyFirst_ < 0 || first < dirtyFirst_)
        dirtyFirst_ = first;
    if (dirtyLast_ < 0 || last > dirtyLast_)
        dirtyLast_ = last;
}

// Replaces the field pointer without freeing an older one, so call it when there is none.
bool PartialFile::CreateBitfield(bool allLocal) {
    IBitfieldFactory* factory = GetBitfieldFactory();
    File::FileInfo info{};
    if (!factory || !File::GetFileInfoOnStack(stack_.get(), handle_, &info))
        return false;
    ChunkBitfield* created = factory->Create(static_cast<uint64_t>(ChunkCount()));
    // Sets whole bytes, so the spare bits after the last chunk are set as well.
    if (allLocal)
        std::memset(created->bits, 0xFF, created->byteCount);
    complete_ = allLocal;
    bitfield_ = factory->Share(handle_->path, static_cast<uint64_t>(ChunkCount()), created);
    return true;
}

bool PartialFile::AllChunksLocal() const {
    if (!bitfield_)
        return false;
    const int64_t n = ChunkCount();
    for (int64_t i = 0; i < n; ++i) {
        if (!IsChunkLocal(i))
            return false;
    }
    return true;
}

// Tries three cases in order: a file as long as the content is a finished plain copy, a file with
// a fitting trailer is taken up where it was left, and anything else starts again with no chunk
// local.
bool PartialFile::Load() {
    if (open_)
        return false;
    File::FileInfo info{};
    if (!File::GetFileInfoOnStack(stack_.get(), handle_, &info))
        return false;
    if (info.size == static_cast<uint64_t>(size_)) {
        // The content alone: a complete plain copy, given its bookkeeping.
        CreateBitfield(true);
        return RebuildHeader();
    }
    ChunkBitfield* read = nullptr;
    uint32_t chunkSize = 0;
    int64_t size = 0;
    int32_t version = 0;
    // Versions that differ in sign alone, such as 7 and -7, count as the same. They are widened
    // first because the lowest int32_t has no positive counterpart in 32 bits.
    if (ReadTrailer(handle_, &read, &chunkSize, &size, &version, stack_.get()) && size == size_ &&
        std::llabs(static_cast<int64_t>(version)) == std::llabs(static_cast<int64_t>(version_))) {
        bitfield_ = read;
        chunkSize_ = chunkSize;
        std::string bytes = CopyBitfieldBytes();
        // Close compares the bits with this digest to see whether they changed.
        loadedDigest_ = Util::MD5::Digest(bytes.data(), bytes.size());
        complete_ = AllChunksLocal();
        return true;
    }
    // A trailer that could be read but has another size or version leaves a field here that is not
    // used.
    if (IBitfieldFactory* factory = GetBitfieldFactory())
        factory->Free(read);
    CreateBitfield(false);
    if (IsReadOnly())
        return false;
    // Asks for the final length, content, bits and trailer together, so a lack of space shows
    // before any chunk is written.
    options_.request.size = static_cast<uint64_t>(size_) + ByteCount() + kTrailerBytes;
    if (!options_.skipPreallocation && !PreallocateFile(handle_, &options_.request))
        return false;
    return RebuildHeader();
}

bool PartialFile::RebuildHeader() {
    if (IsReadOnly())
        return false;
    // The length the layout needs, the same sum that ReadTrailer checks. The file is cut or
    // extended to it before the bits and the trailer are written at its end.
    const uint64_t total = static_cast<uint64_t>(size_) + ByteCount() + kTrailerBytes;
    File::FileInfo info{};
    bool ok = File::GetFileInfoOnStack(stack_.get(), handle_, &info);
    if (ok && info.size != total)
        ok = File::SetFileSizeOnStack(stack_.get(), handle_, total, File::Origin::Start);
    ok = ok && FlushBitfieldRange(0, ChunkCount() - 1);
    // Each step runs when the ones before it succeeded, so the trailer is not written after the
    // bits have failed.
    ok = ok && WriteTrailer(false);
    ok = ok && File::FlushOnStack(stack_.get(), handle_);
    if (ok)
        return true;
    File::FlushOnStack(stack_.get(), handle_);
    // Both messages carry kWriteFailureSeverity, which makes OpenPartialFile give up instead of
    // trying again.
    if (Debug::GetLastError() == kDiskFullErrorCode)
        Debug::PostError(kDiskFullErrorCode, kDiskFullMessage, kWriteFailureSeverity);
    Debug::PostError(0, kRebuildFailedMessage, kWriteFailureSeverity);
    return false;
}

bool PartialFile::FlushBitfieldRange(int32_t first, int32_t last) {
    // Skipping the write counts as success, so true does not prove that the bits are on disk.
    if (!TakeOverStaleLock())
        return true;
    if (!bitfield_ || first < 0 || last < first)
        return true;
    // Chunk numbers become byte numbers: chunks 10 to 20 lie in bytes 1 and 2. The other bits of
    // those bytes are written along with them.
    const uint32_t from = static_cast<uint32_t>(first) / 8;
    const uint32_t to = std::min(static_cast<uint32_t>(last) / 8, bitfield_->byteCount - 1);
    // For an empty field the "- 1" above wraps round to a huge number, which is why the count is
    // tested here before anything is read.
    if (bitfield_->byteCount == 0 || from > to)
        return true;
    std::string bytes(to - from + 1, '\0');
    for (uint32_t b = from; b <= to; ++b)
        bytes[b - from] = static_cast<char>(LoadChunkByte(bitfield_, b));
    uint32_t count = static_cast<uint32_t>(bytes.size());
    // The bitfield starts right after the content, so byte 0 is at size_. A short write counts as
    // a failure.
    bool ok = File::WriteAtOnStack(stack_.get(), handle_, bytes.data(), static_cast<uint64_t>(size_) + from,
                                   &count) &&
              count == bytes.size();
    if (ok)
        lock_.Touch();
    return ok;
}

bool PartialFile::WriteTrailer(bool flushAfter) {
    uint8_t bytes[kTrailerBytes];
    FormatTrailer(version_, static_cast<uint64_t>(size_), chunkSize_, bytes);
    uint32_t count = kTrailerBytes;
    bool ok = File::WriteAtOnStack(stack_.get(), handle_, bytes, static_cast<uint64_t>(size_) + ByteCount(),
                                   &count) &&
              count == kTrailerBytes;
    if (ok && flushAfter)
        ok = File::FlushOnStack(stack_.get(), handle_);
    return ok;
}

bool PartialFile::WriteChunks(const void* data, int64_t offset, int32_t length) {
    if (!ChunkWriteFits(offset, length))
        return false;
    uint32_t count = static_cast<uint32_t>(length);
    if (!File::WriteAtOnStack(stack_.get(), handle_, data, static_cast<uint64_t>(offset), &count) ||
        count != static_cast<uint32_t>(length))
        return false;
    // The bits only now: a bit is never ahead of its bytes.
    const int64_t c = chunkSize_;
    const int32_t first = static_cast<int32_t>(offset / c);
    // The last byte written decides, hence the "- 1": 64 bytes at 128 with chunks of 64 fill chunk
    // 2 alone. Without it chunk 3 would be marked local too.
    const int32_t last = static_cast<int32_t>((offset + length - 1) / c);
    if (bitfield_) {
        for (int32_t i = first; i <= last && static_cast<uint32_t>(i) < bitfield_->bitCount; ++i)
            SetChunkBit(bitfield_, static_cast<uint32_t>(i));
    }
    MarkDirty(first, last);
    // The offset adds 0 to 4095 to the interval; a write at 10000 adds 1808. Until then the new
    // bits are in memory only.
    if (FlushTick() - lastFlush_ < FlushIntervalMs() + static_cast<uint32_t>(offset % 4096))
        return true;
    // The result is not needed: the data is already written, and after a failure the dirty range
    // stays for the next Flush.
    Flush();
    return true;
}

bool PartialFile::Flush() {
    if (dirtyFirst_ < 0 || dirtyLast_ < 0)
        return true;
    if (!FlushBitfieldRange(dirtyFirst_, dirtyLast_))
        return false;
    // Forgotten only after a successful write, so a failed range is tried again.
    dirtyFirst_ = -1;
    dirtyLast_ = -1;
    lastFlush_ = FlushTick();
    return true;
}

void PartialFile::Close() {
    // Makes a second call harmless, and leaves a file alone that never finished loading.
    if (!open_)
        return;
    std::string bytes = CopyBitfieldBytes();
    if (Util::MD5::Digest(bytes.data(), bytes.size()) != loadedDigest_) {
        // Marks the whole range and not just the dirty part. The last chunk of 1000 bytes with
        // chunks of 64 is 999 / 64 = 15.
        MarkDirty(0, static_cast<int32_t>((size_ - 1) / static_cast<int64_t>(chunkSize_)));
        Flush();
    }
    // Must follow the flush, which still needs the handle.
    File::CloseOnStack(stack_.get(), handle_);
    handle_ = nullptr;
    open_ = false;
}

// Changes memory only. The bits reach the disk with the next Flush, for which the whole range is
// marked.
void PartialFile::MarkAllLocal() {
    if (!bitfield_) {
        CreateBitfield(true);
    } else {
        for (int32_t i = 0; i < ChunkCount() && static_cast<uint32_t>(i) < bitfield_->bitCount; ++i)
            SetChunkBit(bitfield_, static_cast<uint32_t>(i));
    }
    complete_ = true;
    MarkDirty(0, ChunkCount() - 1);
}

void PartialFile::SetOpenOptions(const StorageOpenOptions& options) {
    options_ = options;
    // The size in the caller's request is replaced by this file's own full length; the bits count
    // as 0 while there is no field.
    options_.request.size = static_cast<uint64_t>(size_) + (bitfield_ ? ByteCount() : 0) + kTrailerBytes;
}

void PartialFile::ReportRemoteRuns() {
    File::FileInfo info{};
    if (!File::GetFileInfoOnStack(stack_.get(), handle_, &info))
        return;
    // Goes on for an empty file or one whose space is fully allocated, and stops when less is
    // allocated than the file is long.
    if (!(info.size == 0 || info.allocatedSize >= info.size))
        return;
    char workingDirectory[1024];
    if (!File::GetWorkingDirectoryOnStack(stack_.get(), workingDirectory, sizeof workingDirectory))
        return;
    // Keeps at most the first three characters, so "D:\game\data" becomes "D:\". The length is
    // taken into account so that a shorter path is not written past its end.
    workingDirectory[std::min<size_t>(3, std::strlen(workingDirectory))] = '\0';
    if (!File::QueryLayer(workingDirectory))
        return;
    File::Operation104(handle_, false);
    if (size_ <= 0)
        return;
    int64_t pos = 0;
    int64_t remaining = size_;
    do {
        StorageRange run{};
        if (FindRemoteRun(pos, remaining, run))
            break;
        File::Operation108(handle_, static_cast<uint64_t>(run.offset), static_cast<uint64_t>(run.length));
        // Goes on one chunk beyond the end of the run. With chunks of 64, a run of 64 bytes at 128
        // continues at 256, and a size of 1000 leaves 744.
        pos = run.offset + run.length + chunkSize_;
        remaining = size_ - pos;
    } while (remaining > 0);
}

// ---- Openers ------------------------------------------------------------------------

PartialFile* OpenPartialFile(File::FileStackLayer** stack, const char* path, int64_t size, int32_t version,
                             StorageOpenOptions* options) {
    if (!path || !EnsureParentDirectory(path))
        return nullptr;
    stack = StackOrGlobal(stack);
    StorageLock lock;
    // Taken before the file is opened and carried through all attempts: each attempt lends it to
    // the new object and takes it back on failure.
    lock.Acquire(std::string(path) + ".lock");
    // Remembers how deep the error trace is, so that older errors do not end the attempts below.
    const int32_t traceDepth = ErrorTraceDepth();
    PartialFile* result = nullptr;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (options && options->request.status == File::PreallocateStatus::Cancelled)
            break;
        File::FileHandle* handle = nullptr;
        if (File::OpenOnStack(stack, path, PartialOpenFlag::Data, &handle)) {
            auto* file = new PartialFile(stack, handle, size, version, options);
            file->lock_.TakeFrom(lock);
            bool ok = true;
            if (file->options_.skipPreallocation) {
                File::FileInfo info{};
                ok = File::GetFileInfoOnStack(stack, handle, &info);
                if (ok && file->lock_.IsHeld() && info.allocatedSize == 0)
                    File::Operation104(handle, true);
            }
            if (ok && file->Load()) {
                // Set after Load, which refuses a file that is already open.
                file->open_ = true;
                result = file;
                break;
            }
            // Hands the outcome of the preallocation back, which also lets the test at the top of
            // the loop see a cancel.
            if (options)
                options->request.status = file->options_.request.status;
            // Has to come before the delete, because the destructor releases the lock it finds in
            // the object.
            lock.TakeFrom(file->lock_);
            File::CloseOnStack(stack, handle);
            file->handle_ = nullptr;
            // The handle has just been closed, so the destructor must not treat it as its own.
            file->ownsHandle_ = false;
            delete file;
            if (ErrorTraceHasSeveritySince(traceDepth, kWriteFailureSeverity))
                break;
        }
        // No pause follows the last attempt.
        if (attempt + 1 < kOpenAttempts)
            PauseBetweenOpenAttempts(kOpenPausesMs[attempt]);
    }
    if (result) {
        if (result->options_.skipPreallocation && result->lock_.IsHeld())
            result->ReportRemoteRuns();
        return result;
    }
    lock.Release();
    return nullptr;
}

PartialFile* OpenPartialFileBelowStreaming(const char* path, int64_t size, int32_t version,
                                           StorageOpenOptions* options) {
    File::FileStackLayer* below = nullptr;
    Storage::GetFileStackBelowStreaming(&below);
    PartialFile* file = OpenPartialFile(&below, path, size, version, options);
    // Gives back the layer obtained above, whether or not the file could be opened.
    File::ReleaseFileStackLayer(below);
    return file;
}

PartialFile* AttachPartialFile(File::FileHandle* handle, bool adoptAsNew, bool takeLock) {
    if (!handle)
        return nullptr;
    // The zeros are placeholders: size and version come from the file below, whereas
    // OpenPartialFile demands the values it is given.
    auto* file = new PartialFile(nullptr, handle, 0, 0, nullptr);
    bool ok;
    if (adoptAsNew) {
        // The whole present length becomes the content. It is set first because the field made
        // next is sized by the chunk count.
        file->size_ = static_cast<int64_t>(File::GetHandleInfo(handle)->size);
        ok = file->CreateBitfield(false);
    } else {
        ChunkBitfield* read = nullptr;
        uint32_t chunkSize = 0;
        int64_t size = 0;
        int32_t version = 0;
        ok = ReadTrailer(handle, &read, &chunkSize, &size, &version);
        if (ok) {
            file->bitfield_ = read;
            file->chunkSize_ = chunkSize;
            file->size_ = size;
            file->version_ = version;
            file->open_ = true;
        }
    }
    if (takeLock && handle->path)
        file->lock_.Acquire(std::string(handle->path) + ".lock");
    if (ok)
        return file;
    // The handle stays the caller's.
    file->ownsHandle_ = false;
    file->handle_ = nullptr;
    delete file;
    return nullptr;
}

}  // namespace Corvanth::Storage
