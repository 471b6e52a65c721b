/*
 * Opens, fills and closes a partial file whose chunk bits are kept in a separate meta file.
 * OpenSplitPartialFile takes the lock, brings both files to the expected lengths and hands handles
 * and lock to a SplitPartialFile, whose constructor loads the meta through ReadMeta. From then on
 * WriteChunks puts down the data, sets the bits and calls Flush, which pushes the data out before
 * WriteMeta records the bits. Close runs a last Flush before it gives up handles, bitfield and
 * lock.
 */
#include "streaming/SplitPartialFile.h"

#include <cstring>
#include <string>

#include "core/file/File.h"
#include "streaming/StreamingSettings.h"

namespace Corvanth::Storage {
namespace {

constexpr char kMetaMagic[8] = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};

File::FileStackLayer** StackOrGlobal(File::FileStackLayer** stack) {
    return stack ? stack : File::GetFileStack();
}

// Goes from the highest byte down, so the first byte ends up lowest: the bytes 01 02 give 0x0201
// on a host of any byte order. Put is the inverse.
uint64_t Get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
void Put(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t BitCountFor(int64_t size, uint32_t chunkSize) {
    if (size <= 0)
        return 0;
    // Rounds up so that a short last chunk has its own bit: 100001 bytes in chunks of 50000 give
    // 150000 / 50000 = 3. The chunk size must not be zero.
    return static_cast<uint32_t>((static_cast<uint64_t>(size) + chunkSize - 1) / chunkSize);
}

}  // namespace

uint32_t MetaFileLength(const ChunkBitfield* bitfield) {
    return (bitfield ? bitfield->byteCount : 0) + kMetaHeaderBytes;
}

// The three values are stored as soon as the header passes, before the bitfield is read, so a
// false result can still leave them changed. A short header or another magic changes nothing.
bool ReadMeta(File::FileStackLayer** stack, File::FileHandle* meta, int64_t* size, uint32_t* chunkSize,
              int32_t* version, ChunkBitfield* bitfield) {
    stack = StackOrGlobal(stack);
    uint8_t header[kMetaHeaderBytes];
    uint32_t count = kMetaHeaderBytes;
    if (!File::ReadAtOnStack(stack, meta, header, 0, &count) || count != kMetaHeaderBytes ||
        std::memcmp(header, kMetaMagic, 8) != 0)
        return false;
    *size = static_cast<int64_t>(Get(header + 8, 8));
    *version = static_cast<int32_t>(Get(header + 16, 4));
    *chunkSize = static_cast<uint32_t>(Get(header + 20, 4));
    if (!bitfield || bitfield->byteCount == 0)
        return true;
    // A local buffer takes the bytes first, so a failed or short read leaves the bitfield as it
    // was.
    std::string bytes(bitfield->byteCount, '\0');
    count = bitfield->byteCount;
    if (!File::ReadAtOnStack(stack, meta, bytes.data(), kMetaHeaderBytes, &count) ||
        count != bitfield->byteCount)
        return false;
    for (uint32_t b = 0; b < bitfield->byteCount; ++b)
        StoreChunkByte(bitfield, b, static_cast<uint8_t>(bytes[b]));
    return true;
}

bool WriteMeta(File::FileStackLayer** stack, File::FileHandle* meta, StorageLock& lock, int64_t size,
               int32_t version, uint32_t chunkSize, const ChunkBitfield* bitfield, uint32_t byteCount) {
    if (lock.IsFree() && lock.IsStale(kLockStaleSeconds))
        lock.handle = CreateLockFile(lock.path.c_str());
    if (lock.IsFree())
        return true;
    stack = StackOrGlobal(stack);
    // Starts as zeros, so a null bitfield, or one shorter than byteCount, leaves the remaining
    // chunks recorded as absent.
    std::string bytes(kMetaHeaderBytes + byteCount, '\0');
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    std::memcpy(p, kMetaMagic, 8);
    Put(p + 8, static_cast<uint64_t>(size), 8);
    Put(p + 16, static_cast<uint32_t>(version), 4);
    Put(p + 20, chunkSize, 4);
    if (bitfield) {
        for (uint32_t b = 0; b < byteCount && b < bitfield->byteCount; ++b)
            p[kMetaHeaderBytes + b] = LoadChunkByte(bitfield, b);
    }
    uint32_t headerCount = kMetaHeaderBytes;
    bool ok = File::WriteAtOnStack(stack, meta, p, 0, &headerCount) && headerCount == kMetaHeaderBytes;
    uint32_t bitCount = byteCount;
    // The call stands before `ok` so that it runs even when the header write failed; the size
    // change below does the same.
    ok = (File::WriteAtOnStack(stack, meta, p + kMetaHeaderBytes, kMetaHeaderBytes, &bitCount) &&
          bitCount == byteCount) &&
         ok;
    // Cuts off what a longer earlier meta had past the new end; the opener keeps a meta only at
    // its exact length.
    ok = File::SetFileSizeOnStack(stack, meta, kMetaHeaderBytes + byteCount, File::Origin::Start) && ok;
    lock.Touch();
    return ok;
}

SplitPartialFile::SplitPartialFile(File::FileStackLayer** stack, File::FileHandle* data,
                                   File::FileHandle* meta, StorageLock& lock, int64_t size, int32_t version)
    : PartialFileBase(size, version), stack_(StackOrGlobal(stack)), data_(data), meta_(meta) {
    lock_.TakeFrom(lock);
    if (IBitfieldFactory* factory = GetBitfieldFactory()) {
        const uint64_t bits = static_cast<uint64_t>(ChunkCount());
        bitfield_ = factory->Share(meta_->path, bits, factory->Create(bits));
        if (!bitfield_)
            bitfield_ = factory->Create(bits);
    }
    // The opener has just checked or rewritten the meta.
    ReadMeta(stack_.get(), meta_, &size_, &chunkSize_, &version_, bitfield_);
    // Needs the size and bits that ReadMeta loads, so it has to follow it.
    complete_ = IsRangeLocal(0, size_);
}

SplitPartialFile::~SplitPartialFile() {
    Close();
}

bool SplitPartialFile::Read(void* destination, int64_t offset, int64_t length) {
    return ReadData(stack_.get(), data_, destination, offset, length);
}

bool SplitPartialFile::Write(const void* data, int64_t offset, int32_t length) {
    return WriteData(stack_.get(), data_, data, offset, length);
}

bool SplitPartialFile::Matches(const char* path, int64_t size, int32_t version) const {
    return version == version_ && size == size_ && PathMatches(data_, path);
}

bool SplitPartialFile::WriteChunks(const void* data, int64_t offset, int32_t length) {
    if (!ChunkWriteFits(offset, length))
        return false;
    uint32_t count = static_cast<uint32_t>(length);
    if (!File::WriteAtOnStack(stack_.get(), data_, data, static_cast<uint64_t>(offset), &count) ||
        count != static_cast<uint32_t>(length))
        return false;
    // Bits are set only after the full length was written. The last index uses offset + length - 1
    // so that a write ending on a chunk boundary does not claim the next chunk: with chunks of
    // 100, offset 100 and length 200 mark chunks 1 and 2, where 300 / 100 would add 3.
    if (bitfield_) {
        const int64_t c = chunkSize_;
        for (int64_t i = offset / c; i <= (offset + length - 1) / c && i < bitfield_->bitCount; ++i)
            SetChunkBit(bitfield_, static_cast<uint32_t>(i));
        Flush();
    }
    return true;
}

bool SplitPartialFile::Flush() {
    complete_ = IsRangeLocal(0, size_);
    // Data goes first: if this fails, the meta on disk keeps its old bits and does not claim
    // chunks whose bytes may not have arrived.
    if (!File::FlushOnStack(stack_.get(), data_))
        return false;
    return WriteMeta(stack_.get(), meta_, lock_, size_, version_, chunkSize_, bitfield_,
                     bitfield_ ? bitfield_->byteCount : ByteCount());
}

void SplitPartialFile::Close() {
    // data_ tells whether the file is still open, so the destructor after an explicit Close
    // neither flushes nor closes twice. Flush comes first because it needs both handles, the
    // bitfield and the lock.
    if (data_) {
        Flush();
        File::CloseOnStack(stack_.get(), meta_);
        File::CloseOnStack(stack_.get(), data_);
        meta_ = nullptr;
        data_ = nullptr;
    }
    FreeBitfield(bitfield_);
    bitfield_ = nullptr;
    lock_.Release();
}

SplitPartialFile* OpenSplitPartialFile(File::FileStackLayer** stack, const char* path, int64_t size,
                                       int32_t version, StorageOpenOptions* options) {
    if (!path)
        return nullptr;
    stack = StackOrGlobal(stack);
    const std::string metaPath = std::string(path) + ".meta";
    StorageLock lock;
    lock.Acquire(std::string(path) + ".lock");
    const uint32_t chunkSize = Streaming::GetStreamingChunkSize();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (options && options->request.status == File::PreallocateStatus::Cancelled)
            break;
        File::FileHandle* data = nullptr;
        if (File::OpenOnStack(stack, path, PartialOpenFlag::Data, &data)) {
            // Looked up before the meta is opened, so a meta absent until now is written afresh
            // even though the open then succeeds.
            bool rewrite = File::GetPathTypeOnStack(stack, metaPath.c_str()) == File::PathKind::Absent;
            if (File::GetHandleInfo(data)->size != static_cast<uint64_t>(size)) {
                StorageOpenOptions request = options ? *options : DefaultStorageOpenOptions();
                request.request.size = static_cast<uint64_t>(size);
                PreallocateFile(data, &request.request);
                File::SetFileSizeOnStack(stack, data, static_cast<uint64_t>(size), File::Origin::Start);
                rewrite = true;
            }
            File::FileHandle* meta = nullptr;
            if (File::OpenOnStack(stack, metaPath.c_str(), PartialOpenFlag::Meta, &meta)) {
                // Bits rounded up to whole bytes: 9 chunks need (9 + 7) / 8 = 2 bytes, so a meta
                // of 26.
                const uint32_t byteCount = (BitCountFor(size, chunkSize) + 7) / 8;
                bool ok = true;
                if (rewrite || File::GetHandleInfo(meta)->size != kMetaHeaderBytes + byteCount)
                    ok = WriteMeta(stack, meta, lock, size, version, chunkSize, nullptr, byteCount);
                if (ok)
                    return new SplitPartialFile(stack, data, meta, lock, size, version);
                File::CloseOnStack(stack, meta);
            }
            File::CloseOnStack(stack, data);
        }
        if (attempt + 1 < kOpenAttempts)
            PauseBetweenOpenAttempts(kOpenPausesMs[attempt]);
    }
    lock.Release();
    return nullptr;
}

}  // namespace Corvanth::Storage
