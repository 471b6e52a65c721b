/*
 * Carries out the IO requests that reach the bottom of a stack, either on a file stored in an
 * archive or on a byte vector. For an archived file, open picks an IO handler and an error handler
 * and builds them in storage the record provides; the later operations go through those two, so a
 * successful open must come first. Reads set the record's position and writes continue from it. A
 * memory file hangs a small state object on its record from open to close. Both sets of operations
 * are published as constant tables, and the opener at the end ties a bare record to the memory
 * one.
 */
#include "archive/ArchiveLayer.h"

#include <cstring>
#include <new>

#include "archive/ArchiveGlobals.h"
#include "archive/ErrorHandler.h"
#include "archive/IOHandler.h"
#include "archive/IOLayers.h"
#include "archive/Repair.h"
#include "archive/RepairHandlers.h"
#include "core/debug/ThreadErrorState.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {
namespace {

using System_Dunvex::IOLayer;
using System_Dunvex::IOOp;
using System_Dunvex::IOParams;

// The code posted for a bad offset or size and for a failed repair; it is not one of the
// ArchiveError values.
constexpr std::int32_t kErrorRange = 87;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
constexpr const char* kLayerName = "dunvex_read";

// Handlers are built with placement new in fixed rooms of the record, so a class that outgrows its
// room would overwrite whatever follows. A new handler class used below needs its own check here.
static_assert(sizeof(System_Dunvex::SectorInPlaceReadWriteHandler) <= kIOHandlerRoom);
static_assert(sizeof(System_Dunvex::SectorReadWriteHandler) <= kIOHandlerRoom);
static_assert(sizeof(System_Dunvex::DunvexInPlaceReadWriteHandler) <= kIOHandlerRoom);
static_assert(sizeof(DvxErrorHandler) <= kErrorHandlerRoom);
static_assert(sizeof(DvxRepairOnDemandErrorHandler) <= kErrorHandlerRoom);
static_assert(sizeof(DvxStandaloneRepairErrorHandler) <= kStandaloneErrorHandlerRoom);

// --- archive layer ------------------------------------------------------------------

// Copies the request's name into the record's own name room, cut to fit.
void CopyName(ArchiveFileRecord* r, const char* name) {
    // A request may carry the record's own name pointer; printing a string onto itself is
    // undefined, so that case leaves the name as it is.
    if (name == nullptr || r->name == nullptr || name == r->name)
        return;
    // The name room has no stored length. It ends where the next part of the record begins, the
    // sector offsets when there are some, else the IO handler's room, so this relies on the name
    // lying directly before them.
    auto* end = static_cast<char*>(r->sectorOffsets != nullptr ? static_cast<void*>(r->sectorOffsets)
                                                               : r->ioHandlerRoom);
    const std::size_t room = static_cast<std::size_t>(end - r->name);
    Util::StrPrintf(r->name, static_cast<int>(room), "%s", name);
}

// Takes the references that DetachArchiveReferences gives back. The archive the file was found in
// gets its own reference when it differs from the record's archive. That lookup is the step that
// can fail and it comes first, so a failure leaves nothing to undo.
bool BindArchives(ArchiveFileRecord* r) {
    if (r->foundIn != 0 && r->foundIn != r->archive->handle) {
        if (GetArchivePtr(r->foundIn, true) == nullptr)
            return false;
    }
    AddArchiveRef(r->archive);
    return true;
}

// A file with compression flags still counts as plain when the request asks for the raw delta,
// because its stored bytes are then handed out undecoded.
bool IsPlain(std::uint32_t blockFlags, std::uint32_t openFlags) {
    return (blockFlags & kBlockCompressionMask) == 0 || (openFlags & System_Dunvex::kRequestDeltaRaw);
}

// Falls back to the single type 2, the same value OpenArchive puts in the list of an archive it
// opens.
std::vector<std::uint16_t> WriterCompression(const DvxArchive* archive) {
    if (archive->compressionTypes.empty())
        return {2};
    return archive->compressionTypes;
}

// Chooses by three questions: in place, writable, plain. In place is tested first and gets a
// read-write handler whatever the access flags say. Otherwise a write request on an archive opened
// without kOpenWrite quietly gets a read handler. The result lives in the record's room, so it
// must be destroyed in place and not deleted.
System_Dunvex::IOHandler* BuildHandler(ArchiveFileRecord* r, std::uint32_t openFlags) {
    using namespace System_Dunvex;
    void* room = r->ioHandlerRoom;
    const bool plain = IsPlain(r->entry.flags, openFlags);
    const bool writable = (openFlags & kRequestWrite) && (r->archive->openFlags & kOpenWrite);
    auto* area = reinterpret_cast<std::uint32_t*>(r->sectorOffsets);
    // A size of 0 tells the sector handlers that the offsets area has room but no contents yet.
    const bool areaEmpty = r->sectorOffsetsSize == 0;
    if (openFlags & kRequestInPlace) {
        if (plain)
            return new (room) DunvexInPlaceReadWriteHandler(r);
        return new (room) SectorInPlaceReadWriteHandler(r, area, areaEmpty, WriterCompression(r->archive));
    }
    if (!writable)
        return plain ? static_cast<IOHandler*>(new (room) DunvexReadHandler(r))
                     : new (room) SectorReadHandler(r, area, areaEmpty);
    if (plain)
        return new (room) DunvexReadWriteHandler(r);
    return new (room) SectorReadWriteHandler(r, area, areaEmpty, WriterCompression(r->archive));
}

bool ArchiveOpen(const IOLayer*, IOParams* p) {
    ArchiveFileRecord* r = p->record;
    if (r->archive == nullptr || r->ioHandlerRoom == nullptr)
        return false;
    // A reopen keeps the entry, position, name and references of the first open and goes on to
    // rebuild just the two handlers.
    if (!(p->openFlags & System_Dunvex::kRequestReopenSetUp)) {
        if (p->blockEntry != nullptr)
            std::memcpy(&r->entry, p->blockEntry, sizeof r->entry);
        r->blockIndex = p->blockIndex;
        r->position = 0;
        CopyName(r, p->name);
        if (!BindArchives(r))
            return false;
    }
    // Plain files skip this test, since they are read without sector arithmetic.
    if (!IsPlain(r->entry.flags, p->openFlags) && !System_Dunvex::SectorReadHandler::SizesFit(r->entry)) {
        // Sector arithmetic is 32-bit: such a file would be read wrongly.
        char message[1200];
        Util::StrPrintf(message, sizeof message, "%s - sizes beyond 32 bits for sectors %llu %llu (%s)",
                        kLayerName, static_cast<unsigned long long>(r->entry.fileSize),
                        static_cast<unsigned long long>(r->entry.storedSize), r->name);
        Debug::PostError(kErrorRange, message, kPostSeverity);
        // Gives back the references this call took. On a reopen they belong to the earlier open
        // and must stay.
        if (!(p->openFlags & System_Dunvex::kRequestReopenSetUp))
            DetachArchiveReferences(r);
        return false;
    }
    r->ioHandler = BuildHandler(r, p->openFlags);
    // A standalone repair request wins over the rest. Repair on demand needs chunk checksums, so
    // an archive whose md5ChunkSize is 0, as CheckHeader sets it for versions below 3, gets the
    // basic handler, and so does any archive while repair is disabled.
    if (p->openFlags & System_Dunvex::kRequestStandaloneRepair)
        r->errorHandler = new (r->errorHandlerRoom) DvxStandaloneRepairErrorHandler(r);
    else if (r->archive->header.md5ChunkSize > 0 && !IsRepairDisabled())
        r->errorHandler = new (r->errorHandlerRoom) DvxRepairOnDemandErrorHandler(r);
    else
        r->errorHandler = new (r->errorHandlerRoom) DvxErrorHandler(r);
    return true;
}

// Finish runs before the handler is destroyed, and its result becomes the result of the close.
// Teardown goes on even when it fails. The references go last, because the handlers work on a
// record that points to the archive.
bool ArchiveClose(const IOLayer*, IOParams* p) {
    ArchiveFileRecord* r = p->record;
    bool result = true;
    if (r->ioHandler != nullptr) {
        result = r->ioHandler->Finish();
        r->ioHandler->~IOHandler();
        r->ioHandler = nullptr;
    }
    if (r->errorHandler != nullptr) {
        r->errorHandler->~DvxErrorHandler();
        r->errorHandler = nullptr;
    }
    DetachArchiveReferences(r);
    return result;
}

bool ArchiveRead(const IOLayer*, IOParams* p) {
    ArchiveFileRecord* r = p->record;
    const std::uint64_t size = r->entry.fileSize;
    // An offset equal to the size is valid: with 100 bytes, offset 100 passes this test and offset
    // 101 is refused.
    if (p->offset < 0 || static_cast<std::uint64_t>(p->offset) > size) {
        char message[256];
        Util::StrPrintf(message, sizeof message, "%s - offset:%lld out of range (0, %llu)", kLayerName,
                        static_cast<long long>(p->offset), static_cast<unsigned long long>(size));
        Debug::PostError(kErrorRange, message, kPostSeverity);
        return false;
    }
    r->position = static_cast<std::uint64_t>(p->offset);
    p->count = r->ioHandler->ClampReadCount(p->count, r, r->position);
    if (p->count == 0)
        return true;
    // The raw read gets a copy of the count, so p->count still holds the clamped request when the
    // error handler needs it.
    std::uint32_t count = p->count;
    if (r->rawRead(r->ioHandler, p->buffer, r->position, &count)) {
        p->count = count;
        r->position += count;
        return true;
    }
    if (!r->errorHandler->HandleReadDVXFileError(r, p->buffer, r->position, p->count)) {
        char message[256];
        Util::StrPrintf(message, sizeof message, "%s - fail to repair offset %lld amount %d", kLayerName,
                        static_cast<long long>(r->position), static_cast<int>(p->count));
        Debug::PostError(kErrorRange, message, kPostSeverity);
    }
    return false;
}

// Writes at the record's position, not at the request's offset, and moves the position on only
// after success. A failed write is reported to the error handler and stays a failure.
bool ArchiveWrite(const IOLayer*, IOParams* p) {
    ArchiveFileRecord* r = p->record;
    if (r->rawWrite(r->ioHandler, p->buffer, r->position, p->count)) {
        r->position += p->count;
        return true;
    }
    r->errorHandler->HandleWriteFileError(r, p->buffer, r->position);
    return false;
}

// Close calls Finish again, so a handler must accept more than one call.
bool ArchiveFlush(const IOLayer*, IOParams* p) {
    return p->record->ioHandler->Finish();
}

bool ArchiveGetSize(const IOLayer*, IOParams* p) {
    p->offset = static_cast<std::int64_t>(p->record->entry.fileSize);
    return true;
}

// The new size is stored before Grow runs, so the handler sees it. Going from 100 to 300 calls
// Grow; going from 300 to 100 changes just the entry.
bool ArchiveSetSize(const IOLayer*, IOParams* p) {
    ArchiveFileRecord* r = p->record;
    const std::uint64_t old = r->entry.fileSize;
    r->entry.fileSize = static_cast<std::uint64_t>(p->offset);
    return r->entry.fileSize > old ? r->ioHandler->Grow() : true;
}

// The offset goes in and comes back through the same request field, and the low 8 bits of
// openFlags travel to the handler as its third argument.
bool ArchiveSpan(const IOLayer*, IOParams* p) {
    std::uint64_t offset = static_cast<std::uint64_t>(p->offset);
    const bool ok = p->record->ioHandler->GetPhysicalAddressSpan(&offset, &p->count,
                                                                 static_cast<std::uint8_t>(p->openFlags));
    p->offset = static_cast<std::int64_t>(offset);
    return ok;
}

// --- memory layer ---------------------------------------------------------------------

struct MemoryState {
    MemoryBuffer* buffer;
    // True when MemoryOpen created the buffer; close then deletes it.
    bool owned;
};

MemoryState* StateOf(const IOParams* p) {
    return static_cast<MemoryState*>(p->record->memoryState);
}

// In an open request p->buffer carries a MemoryBuffer pointer, not data bytes; null asks for an
// owned buffer.
bool MemoryOpen(const IOLayer*, IOParams* p) {
    auto* given = static_cast<MemoryBuffer*>(p->buffer);
    MemoryBuffer* buffer = given;
    if (buffer == nullptr)
        buffer = new MemoryBuffer{std::vector<std::uint8_t>(kMemoryFileInitialSize)};
    p->record->memoryState = new MemoryState{buffer, given == nullptr};
    p->record->position = 0;
    return true;
}

// Clearing memoryState makes a second close harmless, since a null state is accepted.
bool MemoryClose(const IOLayer*, IOParams* p) {
    MemoryState* state = StateOf(p);
    if (state != nullptr && state->owned)
        delete state->buffer;
    delete state;
    p->record->memoryState = nullptr;
    return true;
}

// Reads are cut at the end of the buffer: with 10 bytes, offset 8 and count 5 give 2 bytes, offset
// 10 succeeds with 0, and offset 11 fails. A zero length skips memcpy because an empty vector may
// have a null data pointer.
bool MemoryRead(const IOLayer*, IOParams* p) {
    const std::vector<std::uint8_t>& bytes = StateOf(p)->buffer->bytes;
    if (p->offset < 0 || static_cast<std::uint64_t>(p->offset) > bytes.size())
        return false;
    const std::size_t at = static_cast<std::size_t>(p->offset);
    const std::size_t n = std::min<std::size_t>(p->count, bytes.size() - at);
    if (n != 0)
        std::memcpy(p->buffer, bytes.data() + at, n);
    p->count = static_cast<std::uint32_t>(n);
    return true;
}

bool MemoryWrite(const IOLayer*, IOParams* p) {
    std::vector<std::uint8_t>& bytes = StateOf(p)->buffer->bytes;
    // The end of the write must fit 32 bits. The sum cannot wrap, as a non-negative signed offset
    // plus a 32-bit count stays far below 2^64.
    if (p->offset < 0 || static_cast<std::uint64_t>(p->offset) + p->count > kMax32)
        return false;
    // Writing 4 bytes at offset 20 of a 10-byte buffer makes it 24 bytes long, with bytes 10 to 19
    // zero.
    const std::size_t end = static_cast<std::size_t>(p->offset) + p->count;
    if (bytes.size() < end)
        bytes.resize(end);  // the gap reads as zeros
    if (p->count != 0)
        std::memcpy(bytes.data() + p->offset, p->buffer, p->count);
    return true;
}

// Flush has nothing to do, because writes go straight into the vector.
bool MemorySucceed(const IOLayer*, IOParams*) {
    return true;
}

bool MemoryGetSize(const IOLayer*, IOParams* p) {
    p->offset = static_cast<std::int64_t>(StateOf(p)->buffer->bytes.size());
    return true;
}

bool MemorySetSize(const IOLayer*, IOParams* p) {
    if (p->offset < 0 || static_cast<std::uint64_t>(p->offset) > kMax32)
        return false;
    // Shrinking drops the bytes for good; growing again later yields zeros in their place.
    StateOf(p)->buffer->bytes.resize(static_cast<std::size_t>(p->offset));
    return true;
}

constexpr IOLayer kArchiveLayer =
    MakeLayerTemplate(System_Dunvex::kLayerArchive, {{IOOp::kOpen, ArchiveOpen},
                                                     {IOOp::kClose, ArchiveClose},
                                                     {IOOp::kRead, ArchiveRead},
                                                     {IOOp::kWrite, ArchiveWrite},
                                                     {IOOp::kFlush, ArchiveFlush},
                                                     {IOOp::kGetSize, ArchiveGetSize},
                                                     {IOOp::kSetSize, ArchiveSetSize},
                                                     {IOOp::kGetPhysicalAddressSpan, ArchiveSpan}});

// There is no physical span operation here, as these bytes have no place in an archive file.
constexpr IOLayer kMemoryLayer =
    MakeLayerTemplate(System_Dunvex::kLayerMemory, {{IOOp::kOpen, MemoryOpen},
                                                    {IOOp::kClose, MemoryClose},
                                                    {IOOp::kRead, MemoryRead},
                                                    {IOOp::kWrite, MemoryWrite},
                                                    {IOOp::kFlush, MemorySucceed},
                                                    {IOOp::kGetSize, MemoryGetSize},
                                                    {IOOp::kSetSize, MemorySetSize}});

}  // namespace

const IOLayer* ArchiveLayerTemplate() {
    return &kArchiveLayer;
}

const IOLayer* MemoryLayerTemplate() {
    return &kMemoryLayer;
}

// The handle is made after the open request has succeeded, so each failure before that just frees
// the bare record.
bool OpenMemoryFile(HSFILE* out, MemoryBuffer* buffer) {
    *out = nullptr;
    ArchiveFileRecord* record = AllocateBareFileRecord();
    if (record == nullptr)
        return false;
    const IOLayer* stack = System_Dunvex::IOStackManager::GetStack(System_Dunvex::kLayerMemory);
    if (stack == nullptr) {
        FreeArchiveFileRecord(record);
        return false;
    }
    // RunIO gets nothing but the record and the request, so the stack must be in place first.
    record->stack = stack;
    IOParams open = MakeIORequest(IOOp::kOpen, record);
    open.buffer = buffer;
    if (!RunIO(record, &open)) {
        FreeArchiveFileRecord(record);
        return false;
    }
    *out = NewHSFile(record);
    return true;
}

}  // namespace Corvanth::Dunvex
