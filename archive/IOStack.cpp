/*
 * Builds the layer stacks, one for each distinct mask, and manages the file records that run on
 * them. OpenFileRecord fetches the stack for a mask, ties it to the record and sends the open
 * request; later requests start at the top node in RunIO and descend through ForwardIO. A
 * published stack is not changed again and is shared by the records opened with its mask until the
 * manager shuts down. Records are reference counted: handles and slots each hold a reference, and
 * the last release sends Close before the memory is freed.
 */
#include "archive/IOStack.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/ArchiveGlobals.h"
#include "archive/IOLayers.h"
#include "core/base/ModuleRegistry.h"
#include "core/thread/Lock.h"

namespace System_Dunvex {
namespace {

using Corvanth::Dunvex::LayerTemplate;

// The top node is part of the entry and the nodes below it are on the heap. Records keep a pointer
// to the top, so an entry must not move or be freed while a record uses it.
struct StackEntry {
    std::int32_t mask;
    IOLayer top;
    std::atomic<StackEntry*> next;
};

// The mutex guards appending only; lookups walk the list without it, which is why the links are
// atomic.
struct Manager {
    std::atomic<StackEntry*> first{nullptr};
    pthread_mutex_t mutex;
};

constexpr const char* kModuleName = "System_Dunvex::IOStackManager";

// Null before the holder is built and again after shutdown; GetStack returns null in the latter
// case.
constinit std::atomic<Manager*> g_manager{nullptr};

void FreeEntry(StackEntry* entry) {
    // Starts below the top, which is a member of the entry and goes with it.
    for (IOLayer* node = entry->top.next; node != nullptr;) {
        IOLayer* below = node->next;
        delete node;
        node = below;
    }
    delete entry;
}

void ShutdownManager() {
    // Taking the pointer out first makes later GetStack calls return null and a second shutdown do
    // nothing. Records must have let go of their stacks by now, since the entries are freed next.
    Manager* manager = g_manager.exchange(nullptr);
    if (manager == nullptr)
        return;
    for (StackEntry* entry = manager->first.load(); entry != nullptr;) {
        StackEntry* next = entry->next.load();
        FreeEntry(entry);
        entry = next;
    }
    Corvanth::Lock::DestroyMutex(&manager->mutex);
    delete manager;
    // Released last, after the deletes above; it pairs with the use taken in ManagerHolder.
    Corvanth::Using::ReleaseModule("Corvanth::Memory");
}

// Holds the manager's module use for the life of the program; its destructor
// lets the registry's shutdown pass free the stacks once nothing uses them.
struct ManagerHolder {
    ManagerHolder() {
        Corvanth::Using::UseModule(kModuleName);
        Corvanth::Using::SetModuleShutdown(kModuleName, ShutdownManager);
        auto* manager = new Manager;
        Corvanth::Lock::InitMutex(&manager->mutex);
        Corvanth::Using::UseModule("Corvanth::Memory");
        // Stored last, so whoever sees the manager finds its mutex initialized.
        g_manager.store(manager);
    }
    ~ManagerHolder() { Corvanth::Using::ReleaseModule(kModuleName); }
};

// The template becomes the top; every slot it leaves empty is pulled up one
// node along the chain, so each node's slot holds the next lower implementer.
void Push(IOLayer* top, const IOLayer& layerTemplate) {
    // The old top moves to a heap copy while the new layer takes its place, so the address of the
    // top stays the same through all pushes.
    auto* below = new IOLayer(*top);
    const std::uint32_t flag = below->flag | layerTemplate.flag;
    *top = layerTemplate;
    top->next = below;
    // The top node gathers the flags of the layers pushed so far.
    top->flag = flag;
    for (int slot = 0; slot < kIOSlotCount; ++slot) {
        if (top->slots[slot] != nullptr)
            continue;
        // Example: the offset layer has no flush. Pushed over the local-file layer, its slot gets
        // LocalFlush, the local-file node's slot gets the default Fail, and the default node's
        // slot becomes null. Filling only the top would leave LocalFlush in two nodes, and a layer
        // that forwards would then be called twice.
        for (IOLayer* node = top; node != nullptr; node = node->next)
            node->slots[slot] = node->next != nullptr ? node->next->slots[slot] : nullptr;
    }
}

void PushLayer(IOLayer* top, std::uint32_t layerBit) {
    if (const IOLayer* layerTemplate = LayerTemplate(layerBit))
        Push(top, *layerTemplate);
}

// Layers are pushed from the bottom up, so the order of the steps below is the reverse of the
// order in which a request meets them.
StackEntry* BuildStack(std::uint32_t mask) {
    auto* entry = new StackEntry{static_cast<std::int32_t>(mask), *LayerTemplate(0), {nullptr}};
    entry->top.next = nullptr;
    // A stack has one source at most: archive wins over memory, and memory over local file, when
    // several bits are set.
    if (mask & kLayerArchive)
        PushLayer(&entry->top, kLayerArchive);
    else if (mask & kLayerMemory)
        PushLayer(&entry->top, kLayerMemory);
    else if (mask & kLayerLocalFile)
        PushLayer(&entry->top, kLayerLocalFile);
    // This bit works the other way round: the offset layer is pushed when it is clear.
    if (!(mask & kLayerNoArchiveOffset))
        PushLayer(&entry->top, kLayerNoArchiveOffset);
    for (std::uint32_t bit : {kLayerDelta, kLayerChecksum, kLayerEmpty})
        if (mask & bit)
            PushLayer(&entry->top, bit);
    // One bit brings two layers. The align-unit layer is pushed second, so a request passes it
    // before reaching chunk verification.
    if (mask & kLayerChunkVerify) {
        PushLayer(&entry->top, kLayerChunkVerify);
        PushLayer(&entry->top, kLayerAlignUnit);
    }
    // The mutex comes last and ends up on top, so its lock covers the work of the layers beneath
    // it.
    for (std::uint32_t bit : {kLayerMetadata, kLayerMd5Block, kLayerMutex})
        if (mask & bit)
            PushLayer(&entry->top, bit);
    return entry;
}

StackEntry* Find(StackEntry* first, std::int32_t mask) {
    // The acquire load pairs with the release store in GetStack: a reader that sees an entry also
    // sees its finished nodes.
    for (StackEntry* entry = first; entry != nullptr; entry = entry->next.load(std::memory_order_acquire))
        if (entry->mask == mask)
            return entry;
    return nullptr;
}

}  // namespace

// One step down is enough, because Push left the next lower implementer in the next node's slot.
// Returns false at the bottom or when nothing below implements the operation.
bool ForwardIO(const IOLayer* node, IOParams* params) {
    const IOLayer* next = node->next;
    if (next == nullptr)
        return false;
    const IOOperation operation = next->slots[IOSlotOf(params->op)];
    return operation != nullptr && operation(next, params);
}

const IOLayer* IOStackManager::GetStack(std::uint32_t mask) {
    // The first call creates the manager; the language makes this initialization run once even
    // when threads race.
    static ManagerHolder holder;
    Manager* manager = g_manager.load();
    if (manager == nullptr)
        return nullptr;
    const auto key = static_cast<std::int32_t>(mask);
    if (StackEntry* entry = Find(manager->first.load(std::memory_order_acquire), key))
        return &entry->top;
    // Built before the lock is taken, so the mutex is not held during the allocations; the price
    // is a stack thrown away when two threads race for the same mask.
    StackEntry* built = BuildStack(mask);
    Corvanth::Lock::ScopedLock lock(&manager->mutex);
    StackEntry* first = manager->first.load();
    // Looks again under the lock, since another thread may have added this mask after the first
    // search.
    if (StackEntry* entry = Find(first, key)) {
        FreeEntry(built);
        return &entry->top;
    }
    if (first == nullptr) {
        manager->first.store(built, std::memory_order_release);
    } else {
        StackEntry* last = first;
        while (last->next.load() != nullptr)
            last = last->next.load();
        // Readers walk the list without the mutex: publish the finished entry.
        last->next.store(built, std::memory_order_release);
    }
    return &built->top;
}

}  // namespace System_Dunvex

namespace Corvanth::Dunvex {
namespace {

using System_Dunvex::IOOp;
using System_Dunvex::IOParams;

// Room for the sector table in bytes: none for an uncompressed file, three 32-bit entries for a
// single unit, otherwise by sector count. For 10000 bytes in sectors of 4096, (10000 - 1) / 4096
// is 2, giving 4 * 2 + 12 = 20 bytes, or five entries for three sectors.
std::size_t SectorOffsetAreaSize(const DvxArchive* archive, const FileBlockEntry* entry,
                                 std::uint32_t openFlags) {
    if (entry == nullptr || (entry->flags & kBlockCompressionMask) == 0)
        return 0;
    if (entry->flags & kBlockSingleUnit)
        return 12;
    // A missing archive or a zero sector size counts as 1, which keeps the division below defined.
    const std::uint64_t sector = archive != nullptr && archive->sectorSize != 0 ? archive->sectorSize : 1;
    const std::uint64_t sectors = entry->fileSize == 0 ? 0 : (entry->fileSize - 1) / sector;
    const std::uint64_t size = 4 * sectors + 12;
    // The request drops the room only when it exceeds the 12-byte minimum, so an empty or
    // one-sector file keeps its room.
    if ((openFlags & System_Dunvex::kRequestNoSectorTable) && size > 12)
        return 0;
    return static_cast<std::size_t>(size);
}

// With an alignment of 16, 17 becomes 32 and 32 stays 32.
constexpr std::size_t RoundUp(std::size_t n) {
    return (n + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
}

}  // namespace

// Lays out the record, its name, the sector table and the two handler rooms in one zeroed block,
// each part aligned for any ordinary type. A single free releases them all, so no part may be
// freed by itself. Returns null when memory runs out.
ArchiveFileRecord* AllocateArchiveFileRecord(const char* name, const DvxArchive* archive,
                                             const FileBlockEntry* blockEntry, std::uint32_t openFlags) {
    // Counts the terminator; for a null name the one zeroed byte serves as an empty string.
    const std::size_t nameSize = (name != nullptr ? std::strlen(name) : 0) + 1;
    const std::size_t sectorSize = SectorOffsetAreaSize(archive, blockEntry, openFlags);
    const std::size_t errorRoom = (openFlags & System_Dunvex::kRequestStandaloneRepair)
                                      ? kStandaloneErrorHandlerRoom
                                      : kErrorHandlerRoom;
    const std::size_t head = RoundUp(sizeof(ArchiveFileRecord));
    const std::size_t sectorAt = RoundUp(head + nameSize);
    const std::size_t handlerAt = RoundUp(sectorAt + sectorSize);
    const std::size_t errorAt = RoundUp(handlerAt + kIOHandlerRoom);
    auto* block = static_cast<std::uint8_t*>(std::calloc(1, errorAt + errorRoom));
    if (block == nullptr)
        return nullptr;
    auto* record = new (block) ArchiveFileRecord{};
    record->name = reinterpret_cast<char*>(block + head);
    if (name != nullptr)
        std::memcpy(record->name, name, nameSize);
    // Null rather than an empty area, which tells the sector handler that the record has no room
    // for a table.
    record->sectorOffsets = sectorSize != 0 ? block + sectorAt : nullptr;
    record->sectorOffsetsSize = static_cast<std::uint32_t>(sectorSize);
    record->ioHandlerRoom = block + handlerAt;
    record->errorHandlerRoom = block + errorAt;
    // Stored without taking a reference. DetachArchiveReferences releases one, so whoever sets up
    // the record must hold it.
    record->archive = const_cast<DvxArchive*>(archive);
    record->patchChainComplete = 1;
    return record;
}

// A record without name, sector table or handler rooms. Opened on a local file, it gets its name
// from LocalOpen.
ArchiveFileRecord* AllocateBareFileRecord() {
    void* block = std::calloc(1, sizeof(ArchiveFileRecord));
    if (block == nullptr)
        return nullptr;
    auto* record = new (block) ArchiveFileRecord{};
    record->patchChainComplete = 1;
    return record;
}

void InitArchiveFileRecord(ArchiveFileRecord* record) {
    record->startOffset = 0;
    // Overwrites the count without releasing anything, so this must not run on a record that
    // somebody still holds.
    record->references.store(0);
    record->repaired = 0;
    record->patchChainComplete = 1;
}

void FreeArchiveFileRecord(ArchiveFileRecord* record) {
    if (record == nullptr)
        return;
    // The record was built by placement new in calloc memory, hence the explicit destructor
    // followed by free. No Close is sent here; ReleaseArchiveFileRecord does that first.
    record->~ArchiveFileRecord();
    std::free(record);
}

std::int32_t AddArchiveFileRecordRef(ArchiveFileRecord* record) {
    return record->references.fetch_add(1) + 1;
}

std::int32_t ReleaseArchiveFileRecord(ArchiveFileRecord* record) {
    // fetch_sub returns the old value, so a count of 1 gives 0 here and exactly one thread sees
    // it. After a result of 0 the caller must not touch the record.
    const std::int32_t count = record->references.fetch_sub(1) - 1;
    if (count == 0) {
        // A record that was never opened, or whose open failed, has no stack and is freed without
        // Close.
        if (record->stack != nullptr) {
            IOParams close = MakeIORequest(IOOp::kClose, record);
            RunIO(record, &close);
        }
        FreeArchiveFileRecord(record);
    }
    return count;
}

// Overwrites the slot without releasing what it held, so it suits a fresh slot;
// AssignArchiveFileRecord handles one in use.
void CopyArchiveFileRecord(ArchiveFileRecord** slot, ArchiveFileRecord* source) {
    if (source != nullptr)
        AddArchiveFileRecordRef(source);
    *slot = source;
}

void AssignArchiveFileRecord(ArchiveFileRecord** slot, ArchiveFileRecord* const* source) {
    ArchiveFileRecord* old = *slot;
    // The new reference is taken before the old one is dropped. Assigning a record to itself with
    // a count of 1 thus goes to 2 and back to 1 instead of freeing it.
    CopyArchiveFileRecord(slot, *source);
    if (old != nullptr)
        ReleaseArchiveFileRecord(old);
}

void ReleaseAndClearArchiveFileRecord(ArchiveFileRecord** slot) {
    if (*slot != nullptr && ReleaseArchiveFileRecord(*slot) == 0)
        *slot = nullptr;
}

// Each handle holds its own reference. A null record still yields a handle, which the functions
// below accept.
HSFILE NewHSFile(ArchiveFileRecord* record) {
    auto* holder = new HSFILERecord{nullptr};
    CopyArchiveFileRecord(&holder->record, record);
    return holder;
}

// The copy shares the record with the original, including its position, and needs its own
// CloseHSFile.
HSFILE CopyFileRecordRef(HSFILE file) {
    return file != nullptr ? NewHSFile(file->record) : nullptr;
}

void CloseHSFile(HSFILE file) {
    if (file == nullptr)
        return;
    if (file->record != nullptr)
        ReleaseArchiveFileRecord(file->record);
    delete file;
}

IOParams MakeIORequest(IOOp op, ArchiveFileRecord* record) {
    // Zeroes the fields, so callers fill in just those their operation uses.
    IOParams params{};
    params.op = op;
    params.record = record;
    return params;
}

bool RunIO(ArchiveFileRecord* record, IOParams* params) {
    const System_Dunvex::IOLayer* top = record != nullptr ? record->stack : nullptr;
    if (top == nullptr)
        return false;
    // The operation receives the node it was found in, because ForwardIO continues from that node.
    const System_Dunvex::IOOperation operation = top->slots[System_Dunvex::IOSlotOf(params->op)];
    return operation != nullptr && operation(top, params);
}

bool OpenFileRecord(ArchiveFileRecord* record, std::uint32_t mask, const char* name,
                    const char* alternativeName, std::uint32_t mode) {
    const System_Dunvex::IOLayer* stack = System_Dunvex::IOStackManager::GetStack(mask);
    if (stack == nullptr)
        return false;
    // Set before the request is sent, since RunIO finds the stack through the record.
    record->stack = stack;
    IOParams open = MakeIORequest(IOOp::kOpen, record);
    open.name = name;
    open.alternativeName = alternativeName;
    open.openFlags = mode;
    if (RunIO(record, &open))
        return true;
    record->stack = nullptr;  // a failed open is freed without Close
    return false;
}

// The count field carries the wanted length in and the read length out. The result only says
// whether the layers succeeded, so a caller that needs the exact length has to look at bytesRead,
// which is 0 on failure.
bool ReadFileRecordAt(ArchiveFileRecord* record, void* buffer, std::uint64_t position, std::uint32_t count,
                      std::uint32_t* bytesRead) {
    IOParams read = MakeIORequest(IOOp::kRead, record);
    read.buffer = buffer;
    read.offset = static_cast<std::int64_t>(position);
    read.count = count;
    const bool ok = RunIO(record, &read);
    if (bytesRead != nullptr)
        *bytesRead = ok ? read.count : 0;
    return ok;
}

// Returns -1 for a missing file or a failed query, which keeps it apart from an empty file's 0.
std::int64_t GetHSFileSize(HSFILE file) {
    if (file == nullptr || file->record == nullptr)
        return -1;
    IOParams size = MakeIORequest(IOOp::kGetSize, file->record);
    return RunIO(file->record, &size) ? size.offset : -1;
}

// Offset and length go in as the wanted range and are overwritten only on success. The flag
// travels in the openFlags field.
bool SFileGetPhysicalAddressSpan(HSFILE file, std::uint64_t* offset, std::uint64_t* length,
                                 std::uint8_t flag) {
    if (file == nullptr || file->record == nullptr)
        return false;
    IOParams span = MakeIORequest(IOOp::kGetPhysicalAddressSpan, file->record);
    span.offset = static_cast<std::int64_t>(*offset);
    span.count = static_cast<std::uint32_t>(*length);
    span.openFlags = flag;
    if (!RunIO(file->record, &span))
        return false;
    *offset = static_cast<std::uint64_t>(span.offset);
    *length = span.count;
    return true;
}

void DetachArchiveReferences(ArchiveFileRecord* record) {
    // The release may free the archive: its handle is read first.
    const ArchiveHandle own = record->archive != nullptr ? record->archive->handle : 0;
    if (record->archive != nullptr)
        ReleaseArchivePtr(record->archive);
    // The second release is for a file found in a different archive. With own handle 5 and foundIn
    // 5 there is one release; with foundIn 7 the archive behind 7 is released too, if it can still
    // be looked up.
    if (record->foundIn != 0 && (record->archive == nullptr || record->foundIn != own)) {
        if (DvxArchive* other = GetArchivePtr(record->foundIn, false))
            ReleaseArchivePtr(other);
    }
    // Cleared so that a repeated call releases nothing twice.
    record->archive = nullptr;
    record->foundIn = 0;
}

// Returns a borrowed pointer: no reference is added, so it lasts only as long as the archive keeps
// its file.
ArchiveFileRecord* GetArchiveFileRecord(const DvxArchive* archive) {
    const auto* holder = archive != nullptr ? static_cast<const HSFILERecord*>(archive->file) : nullptr;
    return holder != nullptr ? holder->record : nullptr;
}

// Also borrowed: the handle belongs to the record and ends with its Close.
File::FileHandle* GetArchiveFileHandle(const DvxArchive* archive) {
    const ArchiveFileRecord* record = GetArchiveFileRecord(archive);
    return record != nullptr ? record->fileHandle : nullptr;
}

}  // namespace Corvanth::Dunvex
