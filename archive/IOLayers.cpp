/*
 * Supplies the operation tables that IO stacks are assembled from and picks one by its layer bit.
 * A request enters at the top of a stack and moves down: the mutex layer locks the record, the
 * offset layer shifts the position by the record's start offset, and the local-file layer carries
 * it out on the open file handle. Layers pass a request on through ForwardIO and hand results back
 * in the same IOParams. The tables are constant and whatever changes lives in the
 * ArchiveFileRecord, so one table can serve many records at once.
 */
#include "archive/IOLayers.h"

#include "archive/AlignUnit.h"
#include "archive/ArchiveLayer.h"
#include "archive/Md5Block.h"

#include <cstdlib>

#include "core/file/File.h"
#include "core/thread/Lock.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {
namespace {

using System_Dunvex::ForwardIO;
using System_Dunvex::IOLayer;
using System_Dunvex::IOOp;
using System_Dunvex::IOParams;
using System_Dunvex::IOSlotOf;

bool Fail(const IOLayer*, IOParams*) {
    return false;
}
// Leaves offset and count as they came in, so a span request that gets down to the default layer
// returns the caller's own range.
bool Succeed(const IOLayer*, IOParams*) {
    return true;
}

// Bottom of each stack: an operation that no layer above implements ends here and fails, except
// the span query.
constexpr IOLayer kDefaultLayer = MakeLayerTemplate(0, {{IOOp::kOpen, Fail},
                                                        {IOOp::kClose, Fail},
                                                        {IOOp::kRead, Fail},
                                                        {IOOp::kWrite, Fail},
                                                        {IOOp::kFlush, Fail},
                                                        {IOOp::kGetSize, Fail},
                                                        {IOOp::kSetSize, Fail},
                                                        {IOOp::kSeek, Fail},
                                                        {IOOp::kReopen, Fail},
                                                        {IOOp::kDiscard, Fail},
                                                        {IOOp::kGetPhysicalAddressSpan, Succeed}});

// --- local file ----------------------------------------------------------------

bool LocalOpen(const IOLayer*, IOParams* p) {
    // An alternative name, when given, wins over the plain name and is also the one kept in the
    // record.
    ArchiveFileRecord* r = p->record;
    const char* path = p->alternativeName != nullptr ? p->alternativeName : p->name;
    if (!File::Open(path, p->openFlags, &r->fileHandle))
        return false;
    File::FileInfo info{};
    // A failed size query does not fail the open; the entry then keeps the sizes it had.
    if (File::GetFileInfo(r->fileHandle, &info)) {
        r->entry.storedSize = info.size;
        r->entry.fileSize = info.size;
    }
    // The record gets a heap copy because LocalClose passes the name to free, which would be
    // invalid for a name stored inside the record's own block.
    r->name = Util::StrDup(path);
    r->position = 0;
    return true;
}

// The name is released before the handle is closed, so it is gone even when File::Close fails; in
// that case the handle stays in the record.
bool LocalClose(const IOLayer*, IOParams* p) {
    ArchiveFileRecord* r = p->record;
    std::free(r->name);
    r->name = nullptr;
    if (!File::Close(r->fileHandle))
        return false;
    r->fileHandle = nullptr;
    return true;
}

bool LocalRead(const IOLayer*, IOParams* p) {
    // The count goes in by address: it carries the requested length down and the length read back
    // up, where ReadFileRecordAt picks it up.
    return File::ReadAt(p->record->fileHandle, p->buffer, static_cast<std::uint64_t>(p->offset), &p->count,
                        0);
}

bool LocalWrite(const IOLayer*, IOParams* p) {
    return File::WriteAt(p->record->fileHandle, p->buffer, static_cast<std::uint64_t>(p->offset), &p->count,
                         0);
}

bool LocalFlush(const IOLayer*, IOParams* p) {
    return File::Flush(p->record->fileHandle);
}

bool LocalGetSize(const IOLayer*, IOParams* p) {
    // A size travels in the offset field, which lets the offset layer correct it on the way up.
    p->offset = static_cast<std::int64_t>(File::GetHandleInfo(p->record->fileHandle)->size);
    return true;
}

bool LocalSetSize(const IOLayer*, IOParams* p) {
    // Here offset is the new length of the file, already made absolute by the offset layer if the
    // stack has one.
    return File::SetFileSize(p->record->fileHandle, static_cast<std::uint64_t>(p->offset),
                             File::Origin::Start);
}

bool LocalSeek(const IOLayer*, IOParams* p) {
    return File::Seek(p->record->fileHandle, p->offset, File::Origin::Start);
}

bool LocalReopen(const IOLayer*, IOParams* p) {
    // Passed by address so that the handle in the record can be replaced.
    return File::Reopen(&p->record->fileHandle);
}

// Discard and the span query have no entry here, so they fall through to the default layer, where
// discard fails and the span query succeeds.
constexpr IOLayer kLocalFileLayer =
    MakeLayerTemplate(System_Dunvex::kLayerLocalFile, {{IOOp::kOpen, LocalOpen},
                                                       {IOOp::kClose, LocalClose},
                                                       {IOOp::kRead, LocalRead},
                                                       {IOOp::kWrite, LocalWrite},
                                                       {IOOp::kFlush, LocalFlush},
                                                       {IOOp::kGetSize, LocalGetSize},
                                                       {IOOp::kSetSize, LocalSetSize},
                                                       {IOOp::kSeek, LocalSeek},
                                                       {IOOp::kReopen, LocalReopen}});

// --- archive offset --------------------------------------------------------------

bool OffsetShifted(const IOLayer* node, IOParams* p) {
    // With a start offset of 512, a read at 100 becomes 612 and a new size of 1000 becomes 1512.
    // The shift stays in the params after the call, so a request must be filled in afresh before
    // it is sent again.
    p->offset += static_cast<std::int64_t>(p->record->startOffset);
    return ForwardIO(node, p);
}

// The reverse of the shift, done after the layers below have answered: a file of 1512 bytes with a
// start offset of 512 reports 1000.
bool OffsetGetSize(const IOLayer* node, IOParams* p) {
    if (!ForwardIO(node, p))
        return false;
    p->offset -= static_cast<std::int64_t>(p->record->startOffset);
    return true;
}

constexpr IOLayer kArchiveOffsetLayer =
    MakeLayerTemplate(System_Dunvex::kLayerNoArchiveOffset, {{IOOp::kRead, OffsetShifted},
                                                             {IOOp::kWrite, OffsetShifted},
                                                             {IOOp::kSetSize, OffsetShifted},
                                                             {IOOp::kGetSize, OffsetGetSize}});

// --- mutex ------------------------------------------------------------------------

Lock::RMutex* RecordMutex(const IOParams* p) {
    return static_cast<Lock::RMutex*>(p->record->mutexState);
}

// The mutex is made only after the layers below have opened. A failed open gets no Close, so a
// mutex made earlier would never be deleted.
bool MutexOpen(const IOLayer* node, IOParams* p) {
    if (!ForwardIO(node, p))
        return false;
    p->record->mutexState = new Lock::RMutex;
    return true;
}

// The mutex is deleted whatever the lower layers return. Close does not take it, so no other
// operation may be running on the record by then.
bool MutexClose(const IOLayer* node, IOParams* p) {
    const bool result = ForwardIO(node, p);
    delete RecordMutex(p);
    p->record->mutexState = nullptr;
    return result;
}

bool MutexLocked(const IOLayer* node, IOParams* p) {
    Lock::RMutex* mutex = RecordMutex(p);
    // There is no mutex until the open has finished, so a request sent on the record while the
    // lower layers are still opening runs unlocked.
    if (mutex == nullptr)
        return ForwardIO(node, p);
    // Held until the layers below have returned, so the whole descent counts as one step for other
    // threads.
    Lock::ScopedLock lock(*mutex);
    return ForwardIO(node, p);
}

constexpr IOLayer kMutexLayer =
    MakeLayerTemplate(System_Dunvex::kLayerMutex, {{IOOp::kOpen, MutexOpen},
                                                   {IOOp::kClose, MutexClose},
                                                   {IOOp::kRead, MutexLocked},
                                                   {IOOp::kWrite, MutexLocked},
                                                   {IOOp::kFlush, MutexLocked},
                                                   {IOOp::kGetSize, MutexLocked},
                                                   {IOOp::kSetSize, MutexLocked},
                                                   {IOOp::kSeek, MutexLocked},
                                                   {IOOp::kReopen, MutexLocked},
                                                   {IOOp::kDiscard, MutexLocked}});

// With no slots filled, Push pulls each operation up from below, so this layer changes nothing in
// how requests run.
constexpr IOLayer kEmptyLayer = MakeLayerTemplate(0, {});

}  // namespace

const IOLayer* LayerTemplate(std::uint32_t layerBit) {
    switch (layerBit) {
        case 0:
            return &kDefaultLayer;
        case System_Dunvex::kLayerLocalFile:
            return &kLocalFileLayer;
        case System_Dunvex::kLayerArchive:
            return ArchiveLayerTemplate();
        case System_Dunvex::kLayerMemory:
            return MemoryLayerTemplate();
        case System_Dunvex::kLayerNoArchiveOffset:
            return &kArchiveOffsetLayer;
        case System_Dunvex::kLayerMutex:
            return &kMutexLayer;
        case System_Dunvex::kLayerEmpty:
            return &kEmptyLayer;
        case System_Dunvex::kLayerAlignUnit:
            return AlignUnitLayerTemplate();
        case System_Dunvex::kLayerChunkVerify:
            return ChunkVerifyLayerTemplate();
        case System_Dunvex::kLayerMd5Block:
            return Md5BlockLayerTemplate();
        default:
            // PushLayer takes null as nothing to push, so a mask with such a bit still gets a
            // stack, just without that layer.
            return nullptr;  // the delta, checksum and metadata layers
    }
}

}  // namespace Corvanth::Dunvex
