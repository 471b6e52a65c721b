/*
 * Checks stored file data against a table of MD5 digests, one per block, as it passes through a
 * record's IO stack, and keeps that table current on writes. A read goes from Md5Read to
 * ValidatedRead, where Classify sorts the request by shape; blocks completed in scratch or in the
 * caller's buffer then go to ValidateBlock, which may have them repaired. A write takes its
 * digests first and stores the raw bytes after. Offsets inside are relative to the file's data, so
 * the handler's base must be set before a raw call. The state lives on the MD5 record from Md5Open
 * to Md5Close.
 */
#include "archive/Md5Block.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "archive/ArchiveGlobals.h"
#include "archive/ErrorHandler.h"
#include "archive/IOHandler.h"
#include "archive/IOLayers.h"
#include "archive/LastError.h"
#include "archive/Repair.h"
#include "archive/RepairHandlers.h"
#include "core/debug/ThreadErrorState.h"
#include "core/util/MD5.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {
namespace {

using System_Dunvex::ForwardIO;
using System_Dunvex::IOLayer;
using System_Dunvex::IOOp;
using System_Dunvex::IOParams;

constexpr std::uint32_t kMd5Size = 16;

Md5BlockState* StateOf(const IOParams* p) {
    return static_cast<Md5BlockState*>(p->record->md5BlockState);
}

// Rounds up, so that a short last block counts: 10000 bytes in blocks of 4096 give (10000 + 4095)
// / 4096 = 3, and no data gives 0.
std::uint32_t CountOf(std::uint64_t dataSize, std::uint32_t blockSize) {
    // The table's count is 32-bit; data of this layer stays below 2 GiB, so
    // the sum cannot wrap here.
    const std::uint64_t low = static_cast<std::uint32_t>(dataSize);
    return static_cast<std::uint32_t>((low + blockSize - 1) / blockSize);
}

// Exactly `count` raw bytes at relative `offset`; anything less fails.
bool RawRead(Md5BlockState* s, void* buffer, std::uint64_t offset, std::uint32_t count) {
    // Nothing to fetch counts as success, even on a record without a raw read function.
    if (count == 0)
        return true;
    ArchiveFileRecord* served = s->served;
    std::uint32_t got = count;
    return served->rawRead != nullptr && served->rawRead(served->ioHandler, buffer, offset, &got) &&
           got == count;
}

bool RawWrite(Md5BlockState* s, const void* buffer, std::uint64_t offset, std::uint32_t count) {
    ArchiveFileRecord* served = s->served;
    return served->rawWrite != nullptr && served->rawWrite(served->ioHandler, buffer, offset, count);
}

// Points the handler at the start of the file's data, which is what lets RawRead and RawWrite take
// relative offsets.
void SetServedBase(Md5BlockState* s) {
    if (s->served->ioHandler != nullptr)
        s->served->ioHandler->SetBase(s->base);
}

// Zero means that the last block is full, so BlockLength tests for it: 10000 % 4096 = 1808, but
// 8192 % 4096 = 0.
std::uint32_t LastLength(const Md5BlockState* s) {
    return static_cast<std::uint32_t>(s->dataSize % s->blockSize);
}

// The length of block `index`: the last one may be short.
std::uint32_t BlockLength(const Md5BlockState* s, std::uint32_t index) {
    if (index + 1 == s->blockCount && LastLength(s) != 0)
        return LastLength(s);
    return s->blockSize;
}

// kOneBlock stays inside a single block without being the whole data; kBlocks crosses a block
// boundary. The value is also printed when ValidatedRead fails.
enum RequestType { kWhole = 0, kOneBlock = 1, kBlocks = 2, kInvalid = -1 };

// Sets the three shape flags and sizes the scratch buffer as side effects, so it must run before
// either is used. The count must not be zero, because end - 1 names the last byte touched.
RequestType Classify(Md5BlockState* s, std::uint64_t r, std::uint32_t n) {
    const std::uint64_t size = s->dataSize;
    const std::uint32_t b = s->blockSize;
    // A range past the data has no digests to check it against.
    if (r > size || n > size - r)
        return kInvalid;
    // Cleared before the first valid return, so that a whole-data request does not inherit flags
    // from an earlier one.
    s->headPartial = s->tailPartial = s->lastBlock = false;
    if (r == 0 && n == size)
        return kWhole;
    s->headPartial = r % b != 0;
    const std::uint64_t end = r + n;
    // Two cases, because the end of a short last block is not a multiple of the block size. With
    // 10000 bytes and blocks of 4096, a request ending at 8192 or below is measured against full
    // blocks; one ending at 9000 lies in the 1808-byte last block and is partial, since 9000 is
    // not 10000.
    if (size % b == 0 || end <= std::uint64_t{b} * (s->blockCount - 1)) {
        s->tailPartial = end % b != 0;
    } else {
        s->lastBlock = true;
        s->tailPartial = end != size;
    }
    if (s->scratch.size() < b)
        s->scratch.assign(b, 0);
    return r / b == (end - 1) / b ? kOneBlock : kBlocks;
}

// Makes room for two scratch blocks.
std::uint8_t* SecondScratch(Md5BlockState* s) {
    // Growing keeps the first block's bytes but may move the buffer, so a pointer into scratch
    // taken earlier must be fetched again.
    if (s->scratch.size() < 2ull * s->blockSize)
        s->scratch.resize(2ull * s->blockSize);
    return s->scratch.data() + s->blockSize;
}

bool LoadTable(Md5BlockState* s) {
    if (!s->table.empty())
        return true;
    // Filled in a local vector, so that a failed read leaves the table empty, which means not
    // loaded, instead of half filled.
    std::vector<std::uint8_t> table(std::size_t{s->blockCount} * kMd5Size);
    // The table starts where the data ends, so a wrong data size would fetch the wrong bytes as
    // digests.
    if (!RawRead(s, table.data(), s->dataSize, static_cast<std::uint32_t>(table.size())))
        return false;
    s->table = std::move(table);
    return true;
}

bool Digest(const void* bytes, std::uint32_t length, const std::uint8_t expected[16]) {
    std::uint8_t found[16];
    HashBuffer(bytes, length, found);
    return std::memcmp(found, expected, 16) == 0;
}

// Reads the request's blocks and checks them; the table is dropped after a failure.
bool ValidatedRead(Md5BlockState* s, IOParams* p) {
    SetServedBase(s);
    // The request carries an archive position; one in front of the file's data would wrap around
    // in the subtraction below.
    if (static_cast<std::uint64_t>(p->offset) < s->base || p->offset < 0)
        return false;
    const std::uint64_t r = static_cast<std::uint64_t>(p->offset) - s->base;
    const std::uint32_t n = p->count;
    // Settled before Classify, which cannot handle an empty range.
    if (n == 0)
        return r <= s->dataSize;
    const RequestType type = Classify(s, r, n);
    if (type == kInvalid)
        return false;
    auto* out = static_cast<std::uint8_t*>(p->buffer);
    const std::uint32_t b = s->blockSize;
    const std::uint64_t end = r + n;
    // For 10000 bytes in blocks of 4096, a read of 4000 bytes at 5000 gives end 9000, first 1,
    // tail 2, head 904, tailLength 1808 and tailIn 808.
    const auto first = static_cast<std::uint32_t>(r / b);
    const auto tail = static_cast<std::uint32_t>((end - 1) / b);
    const std::uint64_t firstStart = std::uint64_t{first} * b;
    const std::uint64_t tailStart = std::uint64_t{tail} * b;
    const std::uint32_t head =
        static_cast<std::uint32_t>(r - firstStart);  // bytes of the first block before r
    const std::uint32_t tailLength = s->lastBlock ? LastLength(s) : b;
    const std::uint32_t tailIn =
        static_cast<std::uint32_t>(end - tailStart);  // bytes of the tail block in range
    std::uint8_t* tailScratch = nullptr;

    bool ok = true;
    switch (type) {
        case kWhole:
            ok = RawRead(s, out, 0, n);
            break;
        case kOneBlock:
            // The full block goes to scratch, because the caller's buffer has room for only the
            // requested part of it.
            ok = RawRead(s, s->scratch.data(), firstStart, s->lastBlock ? LastLength(s) : b);
            break;
        default:
            // Only the missing edges are read separately. In the example above that is 904 bytes
            // at 4096, the 4000 requested bytes at 5000, and 1000 bytes at 9000.
            if (s->headPartial)
                ok = RawRead(s, s->scratch.data(), firstStart, head);
            ok = ok && RawRead(s, out, r, n);
            // Completes the first block from bytes just read; a kBlocks request reaches beyond
            // this block, so the buffer holds the b - head bytes.
            if (ok && s->headPartial)
                std::memcpy(s->scratch.data() + head, out, b - head);
            if (ok && s->tailPartial) {
                // The head block still waits in scratch for its check, so the tail block needs a
                // place of its own.
                tailScratch = s->headPartial ? SecondScratch(s) : s->scratch.data();
                std::memcpy(tailScratch, out + (tailStart - r), tailIn);
                ok = RawRead(s, tailScratch + tailIn, end, tailLength - tailIn);
            }
            break;
    }
    if (!ok)
        return false;  // the raw read reported its own failure

    bool valid = LoadTable(s);
    bool repaired = false;
    if (valid && type == kWhole) {
        for (std::uint32_t i = 0; valid && i < s->blockCount; ++i)
            valid = ValidateBlock(s, out + std::uint64_t{i} * b, i, BlockLength(s, i), &repaired);
    } else if (valid && type == kOneBlock) {
        const std::uint32_t index = s->lastBlock ? s->blockCount - 1 : first;
        valid = ValidateBlock(s, s->scratch.data(), index, s->lastBlock ? LastLength(s) : b, &repaired);
        // Copied only after the check, so unverified bytes of a single block do not reach the
        // caller.
        if (valid)
            std::memcpy(out, s->scratch.data() + head, n);
    } else if (valid) {
        std::uint32_t from = first;
        if (s->headPartial) {
            valid = ValidateBlock(s, s->scratch.data(), first, b, &repaired);
            // A repair changes the scratch copy alone, so the part inside the request has to be
            // carried over to the caller's buffer.
            if (valid && repaired)
                std::memcpy(out, s->scratch.data() + head, b - head);
            ++from;
        }
        // Blocks that lie wholly in the request are checked, and repaired, directly in the
        // caller's buffer. The tail is left out here when it is partial or short, since it then
        // needs its own buffer or length.
        const std::uint32_t to = (s->tailPartial || s->lastBlock) ? tail : tail + 1;
        for (std::uint32_t i = from; valid && i < to; ++i)
            valid = ValidateBlock(s, out + (std::uint64_t{i} * b - r), i, b, &repaired);
        // A short last block that was requested to its end is complete in the caller's buffer and
        // needs only its shorter length.
        if (valid && s->lastBlock && !s->tailPartial) {
            valid = ValidateBlock(s, out + (tailStart - r), s->blockCount - 1, LastLength(s), &repaired);
        } else if (valid && s->tailPartial) {
            valid = ValidateBlock(s, tailScratch, tail, tailLength, &repaired);
            if (valid && repaired)
                std::memcpy(out + (tailStart - r), tailScratch, tailIn);
        }
    }
    if (valid)
        return true;
    PostRepairError("%s - InitializeMD5Buffer fail %d %lld", "ValidateRead", static_cast<int>(type),
                    static_cast<long long>(r));
    // An empty table makes the next validated read fetch the digests again.
    s->table.clear();
    return false;
}

// Makes the table cover `size` bytes; new entries are zero, which reads as
// "not yet written".
void CoverTable(Md5BlockState* s, std::uint64_t size) {
    // Coverage only grows here: a write inside the known data keeps its size and table. Growing
    // keeps the digests already stored.
    if (size < s->dataSize)
        return;
    s->dataSize = size;
    s->blockCount = CountOf(size, s->blockSize);
    s->table.resize(std::size_t{s->blockCount} * kMd5Size, 0);
}

void StoreDigest(Md5BlockState* s, std::uint32_t index, const void* bytes, std::uint32_t length) {
    // An index outside the table is skipped silently, so the table must be extended before digests
    // are stored.
    if (std::size_t{index} * kMd5Size + kMd5Size <= s->table.size())
        HashBuffer(bytes, length, s->table.data() + std::size_t{index} * kMd5Size);
}

// The digest of a partially written block: what lies below the written end is
// read and checked, the rest is zero, the caller's bytes go on top.
bool HashPartialBlock(Md5BlockState* s, std::uint32_t index, const std::uint8_t* data, std::uint64_t r,
                      std::uint32_t n, std::uint8_t* buffer) {
    const std::uint64_t start = std::uint64_t{index} * s->blockSize;
    const std::uint32_t length = BlockLength(s, index);
    std::memset(buffer, 0, length);
    // While a file is being written, a block's digest covers only the bytes below the written end,
    // so just these are read and checked.
    const std::uint32_t present =
        s->writtenEnd > start
            ? static_cast<std::uint32_t>(std::min<std::uint64_t>(s->writtenEnd - start, length))
            : 0;
    bool repaired = false;
    // The old bytes are checked before they enter a new digest; otherwise damaged data would be
    // given a matching one.
    if (present != 0 &&
        !(RawRead(s, buffer, start, present) && ValidateBlock(s, buffer, index, present, &repaired)))
        return false;
    // Clips the request to this block, which lets the same code serve the first and the last block
    // of a longer write.
    const std::uint64_t from = std::max(r, start);
    const std::uint64_t to = std::min(r + n, start + length);
    if (to > from)
        std::memcpy(buffer + (from - start), data + (from - r), static_cast<std::size_t>(to - from));
    // The digest ends at the new written end, not at the block's end. With 1000 bytes written and
    // 500 more added at 1000, present is 1000 and the new digest covers 1500; the next append
    // checks exactly those 1500.
    const std::uint64_t hashed = std::min<std::uint64_t>(std::max(r + n, s->writtenEnd) - start, length);
    StoreDigest(s, index, buffer, static_cast<std::uint32_t>(hashed));
    return true;
}

// Zero-fills [written end, r) one block piece at a time, keeping the digests
// of the blocks the gap fills.
bool FillGap(Md5BlockState* s, std::uint64_t r, std::uint32_t skipBlock) {
    const std::uint32_t b = s->blockSize;
    std::vector<std::uint8_t> zeros(b, 0);
    std::vector<std::uint8_t> block(b);
    // With blocks of 4096, 1000 bytes written and a write at 9000, the pieces are 3096 bytes at
    // 1000, 4096 at 4096 and 808 at 8192.
    while (s->writtenEnd < r) {
        const std::uint64_t at = s->writtenEnd;
        const auto index = static_cast<std::uint32_t>(at / b);
        const std::uint64_t blockEnd = std::uint64_t{index + 1} * b;
        const auto piece = static_cast<std::uint32_t>(std::min(blockEnd, r) - at);
        // The skipped block is the one where the new write starts. Its digest was already taken
        // with the zeros and the new bytes in place, so checking the bytes on disk against it now
        // would fail.
        if (index != skipBlock && !HashPartialBlock(s, index, zeros.data(), at, piece, block.data()))
            return false;
        if (!RawWrite(s, zeros.data(), at, piece))
            return false;
        // Advanced after each piece, since HashPartialBlock uses it to tell how much of the next
        // block exists.
        s->writtenEnd = at + piece;
    }
    return true;
}

bool WriteWithUpkeep(Md5BlockState* s, IOParams* p) {
    if (p->offset < 0 || static_cast<std::uint64_t>(p->offset) < s->base)
        return false;
    // From here on an all-zero table entry passes as not yet written.
    s->writable = true;
    const std::uint64_t r = static_cast<std::uint64_t>(p->offset) - s->base;
    const std::uint32_t n = p->count;
    if (r + n >= kMd5BlockDataLimit)
        return false;  // the table's arithmetic ends there
    // Must come before Classify, which rejects a range that reaches past the known data size.
    CoverTable(s, r + n);
    SetServedBase(s);
    const auto* data = static_cast<const std::uint8_t*>(p->buffer);
    // Digests come before the raw write, because a partial block is completed from the old bytes
    // on disk and checked against its old digest.
    if (n != 0) {
        const RequestType type = Classify(s, r, n);
        const std::uint32_t b = s->blockSize;
        const auto first = static_cast<std::uint32_t>(r / b);
        const auto tail = static_cast<std::uint32_t>((r + n - 1) / b);
        bool ok = true;
        if (type == kWhole) {
            for (std::uint32_t i = 0; i < s->blockCount; ++i)
                StoreDigest(s, i, data + std::uint64_t{i} * b, BlockLength(s, i));
        } else if (type == kOneBlock && !s->headPartial && !s->tailPartial) {
            StoreDigest(s, first, data, n);
        } else if (type == kOneBlock) {
            ok = HashPartialBlock(s, first, data, r, n, s->scratch.data());
        } else {
            // Blocks that the request fills are hashed straight from the caller's bytes; only a
            // partial first or last block is put together in scratch. BlockLength covers a short
            // last block that is written to its end.
            std::uint32_t from = first;
            if (s->headPartial)
                ok = HashPartialBlock(s, from++, data, r, n, s->scratch.data());
            const std::uint32_t to = s->tailPartial ? tail : tail + 1;
            for (std::uint32_t i = from; ok && i < to; ++i)
                StoreDigest(s, i, data + (std::uint64_t{i} * b - r), BlockLength(s, i));
            if (ok && s->tailPartial)
                ok = HashPartialBlock(s, tail, data, r, n, SecondScratch(s));
        }
        if (!ok)
            return false;
    }
    // A write beyond the written end leaves a hole, which is filled with zeros so that the raw
    // data stays contiguous and matches its digests.
    if (r > s->writtenEnd && !FillGap(s, r, static_cast<std::uint32_t>(r / s->blockSize)))
        return false;
    if (n != 0 && !RawWrite(s, data, r, n))
        return false;
    // The maximum keeps a rewrite of earlier bytes from moving the end back.
    s->writtenEnd = std::max(s->writtenEnd, r + n);
    return true;
}

// --- layer operations ----------------------------------------------------------------

bool Md5Open(const IOLayer*, IOParams* p) {
    // The open request reuses its fields: blockEntry carries the file record whose data is
    // covered, and count carries the block size.
    const auto* file = static_cast<const ArchiveFileRecord*>(p->blockEntry);
    const std::uint32_t blockSize = p->count;
    if (file == nullptr || blockSize == 0)
        return false;
    const FileBlockEntry& e = file->entry;
    // The digests cover the data as stored, so the stored size is preferred; the file size stands
    // in when that is zero.
    const std::uint64_t size = e.storedSize != 0 ? e.storedSize : e.fileSize;
    if (size >= kMd5BlockDataLimit) {
        char message[1200];
        Util::StrPrintf(message, sizeof message, "%s - data of %llu bytes is beyond MD5 blocks (%s)",
                        "AttachMD5Record", static_cast<unsigned long long>(size),
                        file->name != nullptr ? file->name : "");
        Debug::PostError(kErrorRepairVerify, message, kPostSeverity);
        return false;
    }
    auto* s = new Md5BlockState;
    s->blockSize = blockSize;
    s->dataSize = size;
    s->blockCount = CountOf(size, blockSize);
    s->writable = (p->openFlags & System_Dunvex::kRequestWrite) != 0;
    s->served = p->record;
    // A writer starts with zero entries instead of loading a table. A reader's table stays empty
    // until the first check needs it.
    if (s->writable && s->blockCount > 0)
        s->table.assign(std::size_t{s->blockCount} * kMd5Size, 0);
    p->record->md5BlockState = s;
    return true;
}

bool Md5Close(const IOLayer*, IOParams* p) {
    ArchiveFileRecord* m = p->record;
    Md5BlockState* s = StateOf(p);
    bool result = true;
    // Only a state that has written data puts out its table; closing a reader leaves the archive
    // untouched.
    if (s != nullptr && !s->table.empty() && s->writable && s->writtenEnd != 0) {
        SetServedBase(s);
        // Only blocks that received data are written out: a written end of 10000 with blocks of
        // 4096 gives 3 digests, 48 bytes placed at 10000.
        const std::uint64_t blocks = (s->writtenEnd + s->blockSize - 1) / s->blockSize;
        const auto length =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks * kMd5Size, s->table.size()));
        result = RawWrite(s, s->table.data(), s->writtenEnd, length);
    }
    // Freed even when the table could not be written, and only after that attempt, since RawWrite
    // goes through the handler deleted below.
    delete s;
    m->md5BlockState = nullptr;
    delete m->ioHandler;
    m->ioHandler = nullptr;
    delete m->errorHandler;
    m->errorHandler = nullptr;
    return result;
}

bool Md5Read(const IOLayer* node, IOParams* p) {
    Md5BlockState* s = StateOf(p);
    // A request may opt out of validation; it then goes to the next layer unchanged, as it does
    // when there is no state.
    if (s == nullptr || (p->openFlags & System_Dunvex::kRequestNoMd5Validation))
        return ForwardIO(node, p);
    return ValidatedRead(s, p);
}

bool Md5Write(const IOLayer* node, IOParams* p) {
    Md5BlockState* s = StateOf(p);
    return s != nullptr ? WriteWithUpkeep(s, p) : ForwardIO(node, p);
}

// Widens a span to the whole blocks a validated read needs. The offset is taken as relative to the
// file's data. For 10000 bytes in blocks of 4096, offset 5000 with count 4000 becomes offset 4096
// with count 5904, the end being cut from 12288 to 10000.
bool Md5Span(const IOLayer* node, IOParams* p) {
    Md5BlockState* s = StateOf(p);
    if (s == nullptr)
        return ForwardIO(node, p);
    const std::uint64_t offset = static_cast<std::uint64_t>(p->offset);
    const std::uint64_t start = AlignDownToBlock(s, offset);
    const std::uint64_t b = s->blockSize;
    const std::uint64_t end = std::min((offset + p->count + b - 1) / b * b, s->dataSize);
    p->offset = static_cast<std::int64_t>(start);
    p->count = end > start ? static_cast<std::uint32_t>(end - start) : 0;
    return true;
}

constexpr IOLayer kMd5BlockLayer =
    MakeLayerTemplate(System_Dunvex::kLayerMd5Block, {{IOOp::kOpen, Md5Open},
                                                      {IOOp::kClose, Md5Close},
                                                      {IOOp::kRead, Md5Read},
                                                      {IOOp::kWrite, Md5Write},
                                                      {IOOp::kGetPhysicalAddressSpan, Md5Span}});

}  // namespace

const IOLayer* Md5BlockLayerTemplate() {
    return &kMd5BlockLayer;
}

Md5BlockState* Md5StateOf(const ArchiveFileRecord* md5Record) {
    return md5Record != nullptr ? static_cast<Md5BlockState*>(md5Record->md5BlockState) : nullptr;
}

// The bytes may be changed in place by a repair, so a caller that passes a copy must look at the
// repaired flag. It stays false when the block matched at once.
bool ValidateBlock(Md5BlockState* s, std::uint8_t* bytes, std::uint32_t index, std::uint32_t length,
                   bool* repaired) {
    *repaired = false;
    // An index without a table entry fails, since there is nothing to compare with.
    if (std::size_t{index} * kMd5Size + kMd5Size > s->table.size())
        return false;
    std::uint8_t* entry = s->table.data() + std::size_t{index} * kMd5Size;
    static constexpr std::uint8_t kZero[16] = {};
    if (s->writable && std::memcmp(entry, kZero, 16) == 0)
        return true;  // not written yet
    if (Digest(bytes, length, entry))
        return true;
    ArchiveFileRecord* served = s->served;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (served->errorHandler == nullptr)
            return false;
        // The handler's word is not enough: the digest is taken again over the bytes it left, and
        // a mismatch leads to the next attempt.
        const bool handled = served->errorHandler->HandleMD5BlockError(served, bytes, s->dataSize, index,
                                                                       s->blockSize, length, entry);
        *repaired = handled && Digest(bytes, length, entry);
        // Reported after each attempt, a successful one included; the last number tells whether
        // the repair worked.
        PostRepairError("%s - ValidateBlock fail %d %d %d %d", "ValidateBlock", static_cast<int>(index),
                        static_cast<int>(length), attempt, *repaired ? 1 : 0);
        if (*repaired)
            return true;
    }
    return false;
}

// Refused once a reader has loaded its table, because the data size decides where that table was
// read from. For a writer the table follows the new size: added entries are zero, and entries
// beyond a smaller size are dropped.
bool SetMd5DataSize(Md5BlockState* s, std::uint64_t size) {
    if (!s->table.empty() && !s->writable)
        return false;
    if (size >= kMd5BlockDataLimit)
        return false;
    s->dataSize = size;
    s->blockCount = CountOf(size, s->blockSize);
    if (!s->table.empty())
        s->table.resize(std::size_t{s->blockCount} * kMd5Size, 0);
    return true;
}

// Possible only while there is no table, since existing digests belong to the old block size. Zero
// would divide by zero in CountOf.
bool SetMd5BlockSize(Md5BlockState* s, std::uint32_t size) {
    if (!s->table.empty() || size == 0)
        return false;
    s->blockSize = size;
    s->blockCount = CountOf(s->dataSize, size);
    return true;
}

// The buffer must hold the last block from its start, BlockLength bytes of it. A repair may change
// the bytes, and the caller is not told.
bool ValidateLastBlock(Md5BlockState* s, std::uint8_t* bytes) {
    if (s->blockCount == 0 || !LoadTable(s))
        return false;
    bool repaired = false;
    return ValidateBlock(s, bytes, s->blockCount - 1, BlockLength(s, s->blockCount - 1), &repaired);
}

void HashBuffer(const void* bytes, std::uint32_t length, std::uint8_t digest[16]) {
    Util::MD5 context;
    Util::MD5::Init(context);
    Util::MD5::Update(context, bytes, length);
    Util::MD5::Final(context, digest);
}

std::uint64_t AlignDownToBlock(const Md5BlockState* s, std::uint64_t offset) {
    return offset - offset % s->blockSize;
}

ArchiveFileRecord* CreateMD5Record(const ArchiveFileRecord* file, ArchiveFileRecord* underlying,
                                   std::uint64_t base, std::uint32_t blockSize, std::uint32_t openFlags,
                                   bool repair) {
    ArchiveFileRecord* m = AllocateBareFileRecord();
    if (m == nullptr)
        return nullptr;
    m->stack = System_Dunvex::IOStackManager::GetStack(System_Dunvex::kLayerMd5Block);
    IOParams open = MakeIORequest(IOOp::kOpen, m);
    open.blockEntry = file;
    open.openFlags = openFlags;
    open.count = blockSize;
    // The open runs before the handlers exist and creates the state used below. On failure the
    // record is freed directly, as no reference has been taken yet.
    if (m->stack == nullptr || !RunIO(m, &open)) {
        FreeArchiveFileRecord(m);
        return nullptr;
    }
    m->ioHandler = new System_Dunvex::IOHandler(m, underlying, base);
    m->errorHandler = repair ? new DvxRepairOnDemandErrorHandler(m) : new DvxErrorHandler(m);
    m->archive = file->archive;
    m->name = file->name;
    if (m->fileHandle == nullptr && underlying != nullptr)
        m->fileHandle = underlying->fileHandle;
    // The open request does not carry the base, so it is set here; it must be in place before the
    // first read or write.
    Md5StateOf(m)->base = base;
    AddArchiveFileRecordRef(m);
    return m;
}

bool AttachMD5Record(ArchiveFileRecord* file, std::uint32_t blockSize, std::uint32_t openFlags,
                     ArchiveFileRecord** createdFor) {
    if (createdFor != nullptr)
        *createdFor = nullptr;
    const std::uint64_t base = file->entry.position;
    if (file->ioHandler == nullptr) {
        // Made first, because the MD5 record takes over whatever record this handler reads from.
        file->ioHandler = new System_Dunvex::IOHandler(file, GetArchiveFileRecord(file->archive), base);
        // Reported before the steps that can fail, so the caller learns of the new handler even
        // when this function returns false.
        if (createdFor != nullptr)
            *createdFor = file;
    }
    ArchiveFileRecord* m = CreateMD5Record(file, file->ioHandler->backingRecord(), base, blockSize, openFlags,
                                           !IsRepairDisabled());
    if (m == nullptr)
        return false;
    // The file's handler must take the record before the creation reference is released, or that
    // release would be the last and close it.
    file->ioHandler->SetBackingRecord(m);
    ReleaseArchiveFileRecord(m);  // the file's handler holds it now
    return true;
}

}  // namespace Corvanth::Dunvex
