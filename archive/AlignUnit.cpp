/*
 * Implements two layers of a file I/O stack. One turns reads and writes of any position and length
 * into requests on unit boundaries, holding partial units in four write-back slots; the other
 * reads each written chunk back and compares its Adler-32 with that of the data. Each layer is a
 * table of operations whose state hangs on the file record: open creates it once the layers below
 * have opened, and close deletes it. The unit layer tracks a logical size, which includes buffered
 * bytes, apart from the size stored below. The chunk layer marks a chunk before its read-back and
 * clears the mark on a match, so the marks left over name the chunks still unconfirmed.
 */
#include "archive/AlignUnit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/IOLayers.h"
#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/util/Hash.h"

namespace Corvanth::Dunvex {
namespace {

using System_Dunvex::ForwardIO;
using System_Dunvex::IOLayer;
using System_Dunvex::IOOp;
using System_Dunvex::IOParams;

constexpr std::int32_t kErrorRange = 10;
constexpr std::int32_t kRangeSeverity = 1;
// Marks a slot that holds no unit. As the largest possible value it also sorts after every real
// unit in WriteBackAll.
constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

// One request of `op` to the layers below, for `count` bytes at `offset`.
bool Below(const IOLayer* node, const IOParams* p, IOOp op, void* buffer, std::uint64_t offset,
           std::uint32_t count, std::uint32_t* done = nullptr) {
    // Works on a copy, so the caller's parameters keep their operation, buffer, offset and count,
    // while the record and the other fields carry over.
    IOParams sub = *p;
    sub.op = op;
    sub.buffer = buffer;
    sub.offset = static_cast<std::int64_t>(offset);
    sub.count = count;
    const bool ok = ForwardIO(node, &sub);
    // The layers below leave the number of bytes moved in `count`. A short transfer can still
    // return true, so a caller that must notice one passes `done`.
    if (done != nullptr)
        *done = ok ? sub.count : 0;
    return ok;
}

// Exactly `count` bytes from below.
bool ReadBelow(const IOLayer* node, const IOParams* p, void* buffer, std::uint64_t offset,
               std::uint32_t count) {
    std::uint32_t got = 0;
    // A short read counts as a failure here, and a count of zero succeeds without any request.
    return count == 0 || (Below(node, p, IOOp::kRead, buffer, offset, count, &got) && got == count);
}

// --- align unit -------------------------------------------------------------------------

AlignUnitState* UnitsOf(const IOParams* p) {
    return static_cast<AlignUnitState*>(p->record->alignUnitState);
}

// Units are counted from baseOffset, not from zero. With baseOffset 512 and unitSize 4096, offset
// 5000 gives (5000 - 512) % 4096 = 392 and so the unit at 4608. The offset must not be below
// baseOffset, or the unsigned subtraction wraps.
std::uint64_t UnitStart(const AlignUnitState* s, std::uint64_t offset) {
    return offset - (offset - s->baseOffset) % s->unitSize;
}

// Drops whatever the slots hold, dirty or not; a caller that needs the data writes it back first.
// With `memory` null again, the next Lookup allocates afresh.
void FreeUnits(AlignUnitState* s) {
    std::free(s->memory);
    s->memory = nullptr;
    for (AlignUnitSlot& slot : s->slots)
        slot = AlignUnitSlot{};
}

bool AllocateUnits(AlignUnitState* s) {
    // One block holds all four buffers, unitSize apart: with units of 4096 they start at 0, 4096,
    // 8192 and 12288. The buffers after the first are aligned only if unitSize is a multiple of
    // the alignment.
    const std::size_t size = s->alignment + 4 * std::size_t{s->unitSize} - 1;
    void* memory = nullptr;
    // Aligned itself, so the first aligned address is the allocation's start.
    if (posix_memalign(&memory, s->alignment, size) != 0)
        return false;
    std::memset(memory, 0, size);
    s->memory = memory;
    for (int i = 0; i < 4; ++i)
        s->slots[i] =
            AlignUnitSlot{kEmpty, false, static_cast<std::uint8_t*>(memory) + std::size_t{s->unitSize} * i};
    return true;
}

// Keeps the slots ordered by last use, so slot 3 is the one to reuse. For A B C D, index 2 gives C
// A B D. The buffer pointers travel with their slots, so a buffer's address stays valid, but a
// pointer to a slot may then name another unit.
void MoveToFront(AlignUnitState* s, int index) {
    std::rotate(s->slots, s->slots + index, s->slots + index + 1);
}

bool WriteBack(const IOLayer* node, const IOParams* p, AlignUnitState* s, AlignUnitSlot* slot) {
    if (!slot->dirty || slot->unit == kEmpty)
        return true;
    // The part of the unit inside the logical size. With unitSize 4096 and logicalSize 10000, the
    // unit at 8192 has 1808 such bytes. With tailDirect just those are written; otherwise the
    // other 2288 are zeroed and the full 4096 go down, which takes storedSize to 12288.
    const std::uint64_t below = s->logicalSize > slot->unit ? s->logicalSize - slot->unit : 0;
    std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(below, s->unitSize));
    if (!s->tailDirect) {
        std::memset(slot->buffer + length, 0, s->unitSize - length);
        length = s->unitSize;
    }
    if (length != 0 && !Below(node, p, IOOp::kWrite, slot->buffer, slot->unit, length))
        return false;
    // Reached only when nothing failed below. After a failed write the slot stays dirty, so a
    // later write-back tries it again.
    s->storedSize = std::max(s->storedSize, slot->unit + length);
    slot->dirty = false;
    return true;
}

bool WriteBackAll(const IOLayer* node, const IOParams* p, AlignUnitState* s) {
    AlignUnitSlot* order[4];
    for (int i = 0; i < 4; ++i)
        order[i] = &s->slots[i];
    // Sorts pointers, not slots: the units go down in ascending file order while the order of last
    // use stays as it was.
    std::sort(order, order + 4,
              [](const AlignUnitSlot* a, const AlignUnitSlot* b) { return a->unit < b->unit; });
    bool ok = true;
    for (AlignUnitSlot* slot : order)
        ok = WriteBack(node, p, s, slot) && ok;
    return ok;
}

// Writes back the dirty units that share a byte with [from, to), before a
// direct read of that range would miss what they hold.
bool WriteBackRange(const IOLayer* node, const IOParams* p, AlignUnitState* s, std::uint64_t from,
                    std::uint64_t to) {
    // Both ranges exclude their end. With units of 4096 and the range [4096, 8192), the unit at 0
    // ends at 4096 and is left alone, as is the one at 8192; only the unit at 4096 is written.
    for (AlignUnitSlot& slot : s->slots)
        if (slot.dirty && slot.unit != kEmpty && slot.unit < to && slot.unit + s->unitSize > from &&
            !WriteBack(node, p, s, &slot))
            return false;
    return true;
}

// A read straight from below. Units past the stored size exist only in this
// layer's logical size (a write further on left a gap): their bytes are zero.
bool ReadDirect(const IOLayer* node, const IOParams* p, AlignUnitState* s, std::uint8_t* buffer,
                std::uint64_t at, std::uint32_t count) {
    std::uint32_t got = 0;
    // A reported count above the request is refused, since `count - got` below would wrap.
    if (!Below(node, p, IOOp::kRead, buffer, at, count, &got) || got > count)
        return false;
    if (got == count)
        return true;
    // A short read is fine only if it reached the stored size. With storedSize 4096, a read of
    // 8192 bytes at 0 that yields 4096 has its second half zeroed; one that yields 1000 fails.
    if (at + got < s->storedSize)
        return false;
    std::memset(buffer + got, 0, count - got);
    return true;
}

// The buffer of the unit starting at `unit`, loaded when needed; null on failure.
std::uint8_t* Lookup(const IOLayer* node, const IOParams* p, AlignUnitState* s, std::uint64_t unit,
                     bool writing) {
    // The buffers are allocated on the first access that needs one, so a file read and written
    // only in whole units never has them.
    if (s->memory == nullptr && !AllocateUnits(s))
        return nullptr;
    for (int i = 0; i < 4; ++i) {
        if (s->slots[i].unit == unit) {
            MoveToFront(s, i);
            // A read hit must not clear the mark of an earlier write.
            s->slots[0].dirty = s->slots[0].dirty || writing;
            return s->slots[0].buffer;
        }
    }
    AlignUnitSlot& last = s->slots[3];
    // The old unit has to reach the file before its buffer is reused. If that fails, the slot
    // keeps its unit and its data.
    if (!WriteBack(node, p, s, &last))
        return nullptr;
    // Emptied before loading: if the load fails, the slot must not claim a unit whose bytes may be
    // partly overwritten.
    last.unit = kEmpty;
    // Loads only what is stored below. With unitSize 4096 and storedSize 10000, the unit at 4096
    // is read whole, the one at 12288 is all zero, and the one at 8192 is 1808 bytes read plus
    // 2288 zeros. The write-back above may have raised storedSize, so this test has to come after
    // it.
    if (unit + s->unitSize <= s->storedSize) {
        if (!ReadBelow(node, p, last.buffer, unit, s->unitSize))
            return nullptr;
    } else if (unit >= s->storedSize) {
        std::memset(last.buffer, 0, s->unitSize);
    } else {
        const auto present = static_cast<std::uint32_t>(s->storedSize - unit);
        if (!ReadBelow(node, p, last.buffer, unit, present))
            return nullptr;
        std::memset(last.buffer + present, 0, s->unitSize - present);
    }
    last.unit = unit;
    last.dirty = writing;
    MoveToFront(s, 3);
    // The pointer is good only until a later Lookup reuses the slot, so callers copy at once and
    // do not keep it.
    return s->slots[0].buffer;
}

bool AlignOpen(const IOLayer* node, IOParams* p) {
    if (!ForwardIO(node, p))
        return false;
    // Asks the layers below for the size through a copy, since this layer's own answer needs the
    // state that is not there yet.
    IOParams size = *p;
    size.op = IOOp::kGetSize;
    if (!ForwardIO(node, &size))
        return false;
    auto* s = new AlignUnitState;
    // Both sizes start equal. They part when a buffered write extends the file before its unit is
    // written back.
    s->logicalSize = s->storedSize = static_cast<std::uint64_t>(size.offset);
    p->record->alignUnitState = s;
    return true;
}

bool AlignClose(const IOLayer* node, IOParams* p) {
    AlignUnitState* s = UnitsOf(p);
    // Without a state there is nothing to write back, and the close simply goes on below.
    const bool written = s == nullptr || WriteBackAll(node, p, s);
    if (s != nullptr) {
        FreeUnits(s);
        delete s;
        p->record->alignUnitState = nullptr;
    }
    // Closing below after a failed write-back would lose the file's last state silently.
    return written && ForwardIO(node, p);
}

// Reads in up to three parts: a head from a slot up to the next unit boundary, whole units
// straight into the caller's buffer, and a tail. With units of 4096 from base 0, reading 10000
// bytes at 1000 takes 3096 for the head, 4096 directly at 4096, and 2808 at 8192.
bool AlignRead(const IOLayer* node, IOParams* p) {
    AlignUnitState* s = UnitsOf(p);
    const auto offset = static_cast<std::uint64_t>(p->offset);
    if (p->offset < 0 || offset < s->baseOffset || offset > s->logicalSize) {
        Debug::SetLastError(kErrorRange);
        Debug::PostError(kErrorRange, "IOAlignUnit::Read - Range Error", kRangeSeverity);
        return false;
    }
    // Reading exactly at the end is not an error: it succeeds with a count of zero. Only an offset
    // beyond the end fails.
    if (offset == s->logicalSize || p->count == 0) {
        p->count = 0;
        return true;
    }
    // Cut to the logical size, so no later step reads past it; the caller learns the shortened
    // length from p->count.
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(p->count, s->logicalSize - offset));
    auto* out = static_cast<std::uint8_t*>(p->buffer);
    std::uint64_t at = offset;
    std::uint32_t left = count;
    const std::uint64_t unitSize = s->unitSize;
    if (const std::uint64_t start = UnitStart(s, at); start != at) {
        std::uint8_t* unit = Lookup(node, p, s, start, false);
        if (unit == nullptr)
            return false;
        const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, start + unitSize - at));
        std::memcpy(out, unit + (at - start), take);
        out += take;
        at += take;
        left -= take;
    }
    // When the rest runs to the end of the file and both flags allow it, one request fetches it
    // all, including a partial last unit.
    if (left != 0 && s->tailDirect && s->wholeUnitTransfer && at + left == s->logicalSize) {
        if (!WriteBackRange(node, p, s, at, at + left) || !ReadDirect(node, p, s, out, at, left))
            return false;
        p->count = count;
        return true;
    }
    if (left >= unitSize) {
        if (!WriteBackRange(node, p, s, at, at + left / unitSize * unitSize))
            return false;
        while (left >= unitSize) {
            // With wholeUnitTransfer all whole units go in one request and the loop runs once;
            // otherwise each request carries one unit.
            const auto step =
                static_cast<std::uint32_t>(s->wholeUnitTransfer ? left / unitSize * unitSize : unitSize);
            if (!ReadDirect(node, p, s, out, at, step))
                return false;
            out += step;
            at += step;
            left -= step;
        }
    }
    if (left != 0) {
        // By now `at` lies on a unit boundary, so it can serve as the unit's start. The direct way
        // is open only to a tail that ends exactly at the logical size.
        if (s->tailDirect && at + left == s->logicalSize) {
            if (!WriteBackRange(node, p, s, at, at + left) || !ReadDirect(node, p, s, out, at, left))
                return false;
        } else {
            std::uint8_t* unit = Lookup(node, p, s, at, false);
            if (unit == nullptr)
                return false;
            std::memcpy(out, unit, left);
        }
    }
    p->count = count;
    return true;
}

bool AlignWrite(const IOLayer* node, IOParams* p) {
    AlignUnitState* s = UnitsOf(p);
    const auto offset = static_cast<std::uint64_t>(p->offset);
    // Unlike a read, a write may start beyond the logical size. Bytes in the gap that are not
    // stored below are later supplied as zeros by Lookup and ReadDirect.
    if (p->offset < 0 || offset < s->baseOffset)
        return false;
    const auto* data = static_cast<const std::uint8_t*>(p->buffer);
    std::uint64_t at = offset;
    std::uint32_t left = p->count;
    const std::uint64_t unitSize = s->unitSize;
    // The test on `left` keeps an empty write from loading a unit and marking it dirty.
    if (const std::uint64_t start = UnitStart(s, at); start != at && left != 0) {
        std::uint8_t* unit = Lookup(node, p, s, start, true);
        if (unit == nullptr)
            return false;
        const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, start + unitSize - at));
        std::memcpy(unit + (at - start), data, take);
        data += take;
        at += take;
        left -= take;
        // Raised as soon as the bytes are in the slot, because WriteBack keeps only what lies
        // inside the logical size, and the tail's Lookup may already evict this unit.
        s->logicalSize = std::max(s->logicalSize, at);
    }
    if (left >= unitSize) {
        const std::uint64_t directEnd = at + left / unitSize * unitSize;
        // These units are about to be overwritten whole. Left in place they would serve stale
        // data, and a dirty one would later be written over the new bytes. The buffer pointer is
        // kept, since it is the slot's share of the common block.
        for (AlignUnitSlot& slot : s->slots)
            if (slot.unit != kEmpty && slot.unit >= at && slot.unit < directEnd)
                slot = AlignUnitSlot{kEmpty, false, slot.buffer};
        // Unless the flag says otherwise, the remaining dirty units go down before the direct
        // data.
        if (!s->noFlushBeforeDirectWrite && !WriteBackAll(node, p, s))
            return false;
        while (left >= unitSize) {
            const auto step =
                static_cast<std::uint32_t>(s->wholeUnitTransfer ? left / unitSize * unitSize : unitSize);
            if (!Below(node, p, IOOp::kWrite, const_cast<std::uint8_t*>(data), at, step))
                return false;
            data += step;
            at += step;
            left -= step;
            // Both sizes grow with each step, so if a later request fails they still cover what
            // has already gone down.
            s->logicalSize = std::max(s->logicalSize, at);
            s->storedSize = std::max(s->storedSize, at);
        }
    }
    if (left != 0) {
        // Lookup loads the unit first, so the bytes after the new data keep their stored values.
        std::uint8_t* unit = Lookup(node, p, s, at, true);
        if (unit == nullptr)
            return false;
        std::memcpy(unit, data, left);
        s->logicalSize = std::max(s->logicalSize, at + left);
    }
    return true;
}

bool AlignFlush(const IOLayer* node, IOParams* p) {
    const bool written = WriteBackAll(node, p, UnitsOf(p));
    // The flush goes below even when a write-back failed, so what did get written is flushed; the
    // failure is still returned.
    return ForwardIO(node, p) && written;
}

bool AlignGetSize(const IOLayer*, IOParams* p) {
    // Answered from the state, because the layers below do not know about bytes still held in the
    // slots.
    p->offset = static_cast<std::int64_t>(UnitsOf(p)->logicalSize);
    return true;
}

bool AlignSetSize(const IOLayer* node, IOParams* p) {
    AlignUnitState* s = UnitsOf(p);
    const auto size = static_cast<std::uint64_t>(p->offset);
    if (s->memory != nullptr && size < s->logicalSize) {
        // The unit of the last byte that remains. For size 10000 and units of 4096 from base 0
        // that is 8192: its bytes from 1808 on are zeroed and later units are dropped. Using size
        // - 1 matters on a boundary: for 8192 the unit kept is 4096, with nothing to zero.
        const std::uint64_t keep = size != 0 ? UnitStart(s, size - 1) : kEmpty;
        for (AlignUnitSlot& slot : s->slots) {
            if (slot.unit == kEmpty)
                continue;
            // The cut bytes are cleared so that they do not reappear if the file grows again.
            if (slot.unit == keep)
                std::memset(slot.buffer + (size - keep), 0,
                            static_cast<std::size_t>(keep + s->unitSize - size));
            else if (size == 0 || slot.unit > keep)
                slot = AlignUnitSlot{kEmpty, false, slot.buffer};
        }
    }
    s->logicalSize = size;
    // What lay below the new end is gone; a later unit load must not expect it.
    s->storedSize = std::min(s->storedSize, size);
    return ForwardIO(node, p);
}

bool AlignDiscard(const IOLayer* node, IOParams* p) {
    // Buffered changes are dropped here without being written back.
    FreeUnits(UnitsOf(p));
    return ForwardIO(node, p);
}

constexpr IOLayer kAlignUnitLayer =
    MakeLayerTemplate(System_Dunvex::kLayerAlignUnit, {{IOOp::kOpen, AlignOpen},
                                                       {IOOp::kClose, AlignClose},
                                                       {IOOp::kRead, AlignRead},
                                                       {IOOp::kWrite, AlignWrite},
                                                       {IOOp::kFlush, AlignFlush},
                                                       {IOOp::kGetSize, AlignGetSize},
                                                       {IOOp::kSetSize, AlignSetSize},
                                                       {IOOp::kDiscard, AlignDiscard}});

// --- chunk verify -----------------------------------------------------------------------

constexpr std::size_t kGroupWords = 33;
// Compared with the chunk size plus 4095 bytes of slack, so chunks of up to 16384 bytes use the
// stack buffer (16384 + 4095 = 20479 = 0x4FFF) and larger ones the heap.
constexpr std::uint32_t kReadBackStackLimit = 0x4FFF;
constexpr std::size_t kReadBackAlignment = 4096;

ChunkVerifyState* ChunksOf(const IOParams* p) {
    return static_cast<ChunkVerifyState*>(p->record->chunkVerifyState);
}

// Records come in groups of 33 words: a word of marks, highest bit first, then 32 checksums. Chunk
// 37 is in group 1, which starts at word 33; its mark is bit 31 - 5 = 26 and its checksum is word
// 33 + 1 + 5 = 39.
void SetChunk(ChunkVerifyState* s, std::uint32_t chunk, std::uint32_t adler) {
    const std::size_t group = chunk / 32;
    if (s->records.size() < (group + 1) * kGroupWords) {
        // Grows by doubling, in whole groups. With 2 groups, chunk 200 needs group 6, so the count
        // goes 2, 4, 8 and the table becomes 264 words. The new words are zero, meaning unmarked.
        std::size_t groups = std::max<std::size_t>(1, s->records.size() / kGroupWords);
        while (groups < group + 1)
            groups *= 2;
        s->records.resize(groups * kGroupWords, 0);
    }
    s->records[group * kGroupWords] |= 1u << (31 - chunk % 32);
    s->records[group * kGroupWords + 1 + chunk % 32] = adler;
}

bool ChunkOpen(const IOLayer* node, IOParams* p) {
    if (!ForwardIO(node, p))
        return false;
    // The layers below are opened first, and the size is then taken from the record's file handle.
    // A size with all bits set is refused.
    const File::FileInfo* info = File::GetHandleInfo(p->record->fileHandle);
    if (info == nullptr || info->size == ~std::uint64_t{0})
        return false;
    auto* s = new ChunkVerifyState;
    s->end = info->size;
    p->record->chunkVerifyState = s;
    return true;
}

bool ChunkClose(const IOLayer* node, IOParams* p) {
    // This layer buffers no file data, so there is nothing to write first; the marks and checksums
    // end with the state.
    delete ChunksOf(p);
    p->record->chunkVerifyState = nullptr;
    return ForwardIO(node, p);
}

// Reads the chunk back into an aligned buffer and compares its Adler-32.
bool ConfirmChunk(const IOLayer* node, const IOParams* p, ChunkVerifyState* s, std::uint32_t chunk,
                  std::uint32_t expected) {
    const std::uint64_t at = s->dataStart + std::uint64_t{chunk} * s->chunkSize;
    // The last chunk may be short. With dataStart 0, chunks of 16384 and an end of 40000, chunk 2
    // starts at 32768 and has 7232 bytes. ChunkWrite updates `end` beforehand for this reason.
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(s->chunkSize, s->end - at));
    const std::size_t room = std::size_t{s->chunkSize} + kReadBackAlignment - 1;
    alignas(kReadBackAlignment) std::uint8_t local[kReadBackStackLimit + 1];
    std::unique_ptr<std::uint8_t[]> heap;
    std::uint8_t* buffer = local;
    if (room > kReadBackStackLimit) {
        heap.reset(new std::uint8_t[room]);
        void* aligned = heap.get();
        std::size_t space = room;
        // The slack of 4095 bytes guarantees a boundary of 4096 inside the block with a full chunk
        // still behind it.
        buffer = static_cast<std::uint8_t*>(std::align(kReadBackAlignment, s->chunkSize, aligned, space));
    }
    // This layer has no Read of its own: the node's slot already holds the
    // next implementer below.
    IOParams read = *p;
    read.op = IOOp::kRead;
    read.buffer = buffer;
    read.offset = static_cast<std::int64_t>(at);
    read.count = count;
    const System_Dunvex::IOOperation operation = node->slots[System_Dunvex::IOSlotOf(IOOp::kRead)];
    if (operation == nullptr || !operation(node, &read))
        return false;
    // The last argument has to match the one in ChunkWrite, or equal data would give different
    // sums.
    return Util::Adler32(buffer, read.count, 0) == expected;
}

bool ChunkWrite(const IOLayer* node, IOParams* p) {
    ChunkVerifyState* s = ChunksOf(p);
    const auto offset = static_cast<std::uint64_t>(p->offset);
    // A write must start on a chunk boundary counted from dataStart, since checksums exist only
    // for chunks as a whole.
    if (p->offset < 0 || offset < s->dataStart || (offset - s->dataStart) % s->chunkSize != 0)
        return false;
    const std::uint64_t end = offset + p->count;
    // Only a write that reaches the end may finish with a partial chunk. With chunks of 4096 and
    // an end of 10000, 1808 bytes at 8192 are accepted, but 1000 bytes at 4096 are refused,
    // because the chunk's remaining bytes would be missing from its checksum.
    if (end >= s->end)
        s->end = end;
    else if (p->count % s->chunkSize != 0)
        return false;
    // The whole request goes down before the first chunk is read back.
    if (!ForwardIO(node, p))
        return false;
    const auto* data = static_cast<const std::uint8_t*>(p->buffer);
    const auto first = static_cast<std::uint32_t>((offset - s->dataStart) / s->chunkSize);
    for (std::uint64_t done = 0; done < p->count; done += s->chunkSize) {
        const auto chunk = static_cast<std::uint32_t>(first + done / s->chunkSize);
        const auto length =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(s->chunkSize, p->count - done));
        const std::uint32_t adler = Util::Adler32(data + done, length, 0);
        // Marked before the read-back, so a failure leaves the chunk for NextUnconfirmedChunk to
        // find, together with the expected checksum.
        SetChunk(s, chunk, adler);
        if (!ConfirmChunk(node, p, s, chunk, adler))
            return false;  // the chunk's bit stays set
        ClearChunkBit(s, chunk);
    }
    return true;
}

bool ChunkFlush(const IOLayer* node, IOParams* p) {
    return ForwardIO(node, p);
}

bool ChunkGetSize(const IOLayer*, IOParams* p) {
    p->offset = static_cast<std::int64_t>(ChunksOf(p)->end);
    return true;
}

bool ChunkSetSize(const IOLayer* node, IOParams* p) {
    ChunkVerifyState* s = ChunksOf(p);
    const auto size = static_cast<std::uint64_t>(p->offset);
    // An unchanged size ends here and is not passed below.
    if (size == s->end)
        return true;
    // The first chunk not wholly below the new size. Cutting to 10000 with chunks of 4096 from 0
    // gives chunk 2, which keeps only part of its data, so its checksum is cleared along with all
    // later ones.
    const std::uint64_t from = size > s->dataStart ? (size - s->dataStart) / s->chunkSize : 0;
    for (std::uint64_t chunk = from; chunk / 32 * kGroupWords < s->records.size(); ++chunk) {
        const std::size_t group = static_cast<std::size_t>(chunk / 32) * kGroupWords;
        s->records[group] &= ~(1u << (31 - chunk % 32));
        s->records[group + 1 + chunk % 32] = 0;
    }
    s->end = size;
    return ForwardIO(node, p);
}

// There is no entry for kRead; ConfirmChunk relies on that when it calls the node's read slot
// directly.
constexpr IOLayer kChunkVerifyLayer =
    MakeLayerTemplate(System_Dunvex::kLayerChunkVerify, {{IOOp::kOpen, ChunkOpen},
                                                         {IOOp::kClose, ChunkClose},
                                                         {IOOp::kWrite, ChunkWrite},
                                                         {IOOp::kFlush, ChunkFlush},
                                                         {IOOp::kGetSize, ChunkGetSize},
                                                         {IOOp::kSetSize, ChunkSetSize}});

}  // namespace

// The table is a constant with static lifetime, as is the one below, so the caller must not free
// it.
const IOLayer* AlignUnitLayerTemplate() {
    return &kAlignUnitLayer;
}

const IOLayer* ChunkVerifyLayerTemplate() {
    return &kChunkVerifyLayer;
}

// The search includes `from` itself, so a caller that wants the following one passes the result
// plus one. The wider return type keeps -1 apart from every chunk number.
std::int64_t NextUnconfirmedChunk(const ChunkVerifyState* s, std::uint32_t from) {
    for (std::uint64_t chunk = from; chunk / 32 * kGroupWords < s->records.size(); ++chunk)
        if (s->records[static_cast<std::size_t>(chunk / 32) * kGroupWords] & (1u << (31 - chunk % 32)))
            return static_cast<std::int64_t>(chunk);
    return -1;
}

// Zero is returned beyond the table and also for a chunk inside it that was never recorded, so it
// does not prove that a checksum was stored.
std::uint32_t StoredChunkAdler(const ChunkVerifyState* s, std::uint32_t chunk) {
    const std::size_t at = std::size_t{chunk / 32} * kGroupWords + 1 + chunk % 32;
    return at < s->records.size() ? s->records[at] : 0;
}

// Clears the mark only: the checksum stays readable through StoredChunkAdler. A chunk beyond the
// table has no mark, and the table is not grown for it.
void ClearChunkBit(ChunkVerifyState* s, std::uint32_t chunk) {
    const std::size_t at = std::size_t{chunk / 32} * kGroupWords;
    if (at < s->records.size())
        s->records[at] &= ~(1u << (31 - chunk % 32));
}

}  // namespace Corvanth::Dunvex
