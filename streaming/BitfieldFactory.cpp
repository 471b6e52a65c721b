/*
 * Creates chunk bitfields either in process memory or in a named shared-memory segment, and keeps
 * the pointer to the installed factory. Each record carries its own owner and release function, so
 * freeing works the same way for both kinds. Sharing attaches to the segment of the file's
 * canonical path, copies the local bits in if this is the first user, and then drops the local
 * record. The segment's header holds a lock word, an attach count and a table of process ids;
 * attaching and detaching change the count and the table under the lock.
 */
#include "streaming/BitfieldFactory.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/file/File.h"
#include "core/thread/SharedMemory.h"
#include "core/util/Memory.h"
#include "platform/ProcessResources.h"

namespace Corvanth::Storage {
namespace {

void ReleaseBits(void* owner) {
    Corvanth::Memory::Free(owner);
}

ChunkBitfield* CreateInMemory(uint64_t bitCount) {
    uint32_t bits = static_cast<uint32_t>(bitCount);
    // Rounds up to whole bytes: 9 bits give (9 + 7) / 8 = 2. The sum is made in 64 bits so that it
    // cannot wrap for counts near the 32-bit limit.
    uint32_t bytes = static_cast<uint32_t>((static_cast<uint64_t>(bits) + 7) / 8);
    auto* record = new ChunkBitfield{};
    // An empty bitfield still gets one byte, so the allocation is never asked for size 0.
    record->bits =
        static_cast<uint8_t*>(Corvanth::Memory::Alloc(bytes ? bytes : 1, Corvanth::Memory::kAllocZeroFill));
    record->bitCount = bits;
    record->byteCount = bytes;
    record->owner = record->bits;
    record->release = ReleaseBits;
    return record;
}

// The bytes go first, since the pointer to their owner is in the record. Both factories free
// through here, and a record may outlive the factory that made it.
void FreeRecord(ChunkBitfield* bitfield) {
    if (!bitfield)
        return;
    if (bitfield->release)
        bitfield->release(bitfield->owner);
    delete bitfield;
}

int32_t* HeaderWords(Memory::SharedMemorySegment* segment) {
    return static_cast<int32_t*>(segment->Header());
}

}  // namespace
}  // namespace Corvanth::Storage

Corvanth::Storage::ChunkBitfield* LocalBitfieldFactory::Share(const char*, uint64_t,
                                                              Corvanth::Storage::ChunkBitfield* local) {
    return local;
}

Corvanth::Storage::ChunkBitfield* LocalBitfieldFactory::Create(uint64_t bitCount) {
    return Corvanth::Storage::CreateInMemory(bitCount);
}

void LocalBitfieldFactory::Free(Corvanth::Storage::ChunkBitfield* bitfield) {
    Corvanth::Storage::FreeRecord(bitfield);
}

namespace Corvanth::Storage {
namespace {

// Raw storage: the static factory outlives every static destructor.
alignas(
    LocalBitfieldFactory) constinit unsigned char g_localFactoryStorage[sizeof(LocalBitfieldFactory)] = {};
// Constant-initialised, so the pointers are valid before any dynamic initialiser runs and no later
// one resets what start-up has stored.
constinit IBitfieldFactory* g_factory = nullptr;
constinit LocalBitfieldFactory* g_localFactory = nullptr;

// The new pointer is stored before the old factory is deleted. The static factory lies in raw
// storage and must not reach delete, and installing the current factory again must not destroy it.
void Replace(IBitfieldFactory* factory) {
    IBitfieldFactory* old = g_factory;
    g_factory = factory;
    if (old && old != g_localFactory && old != factory)
        delete old;
}

}  // namespace

ChunkBitfield* SharedLocalityFactory::Create(uint64_t bitCount) {
    return CreateInMemory(bitCount);
}

void SharedLocalityFactory::Free(ChunkBitfield* bitfield) {
    FreeRecord(bitfield);
}

ChunkBitfield* SharedLocalityFactory::Share(const char* path, uint64_t bitCount, ChunkBitfield* local) {
    ChunkBitfield* result = nullptr;
    char canonical[1024];
    // Different spellings of one file's path have to lead to the same segment, hence the canonical
    // form.
    if (path && File::GetRealPath(path, canonical, sizeof canonical, true)) {
        uint32_t byteCount = static_cast<uint32_t>((bitCount + 7) / 8);
        Memory::SharedMemorySegment* segment = nullptr;
        int r = AttachSharedBitfield(canonical, byteCount, &segment);
        if (r != kAttachFailed) {
            // Only the first user brings its bits along; a later one takes what the segment
            // already holds. The smaller of the two byte counts keeps the copy inside both blocks.
            if (r == kAttachFirstUser && local)
                std::memmove(segment->Data(), local->bits, std::min(byteCount, local->byteCount));
            // The segment itself is the owner, so freeing this record detaches from it.
            result =
                new ChunkBitfield{static_cast<uint8_t*>(segment->Data()), static_cast<uint32_t>(bitCount),
                                  byteCount, segment, DetachSharedBitfield};
        }
    }
    // Reached on success and failure alike, and only after the copy. The caller must not touch
    // `local` again, even when the result is null.
    FreeRecord(local);
    return result;
}

int AttachSharedBitfield(const char* path, uint32_t byteCount, Memory::SharedMemorySegment** out) {
    *out = nullptr;
    if (!path)
        return kAttachFailed;
    char name[33];
    Memory::GetSharedMemoryName(path, static_cast<int>(byteCount), name);
    Memory::SharedMemorySegment* segment = Memory::SharedMemorySegment::Create(name, byteCount);
    if (!segment)
        return kAttachFailed;
    if (HeaderWords(segment)[kSharedLockWord] < 0) {
        // Damaged: start it again once.
        zn::platform::UnlinkSharedMemory(name);
        Memory::SharedMemorySegment::Destroy(segment);
        // The damaged segment's name was unlinked above, so Create does not find it again under
        // that name. A lock word that is negative once more ends the attempt.
        segment = Memory::SharedMemorySegment::Create(name, byteCount);
        if (!segment)
            return kAttachFailed;
        if (HeaderWords(segment)[kSharedLockWord] < 0) {
            Memory::SharedMemorySegment::Destroy(segment);
            return kAttachFailed;
        }
    }
    const pid_t self = zn::platform::CurrentProcessId();
    int result;
    {
        Memory::SharedMemoryLock lock(self, &segment);
        int32_t* words = HeaderWords(segment);
        int live = 0;
        bool selfPresent = false;
        int empty = 0;
        for (int s = 0; s < kSharedPidSlots; ++s) {
            int32_t& pid = words[kSharedFirstPidSlot + s];
            // A process that ended without detaching leaves its id behind; clearing it here keeps
            // it from counting as a live user.
            if (pid != 0 && pid != self && !zn::platform::ProcessExists(pid))
                pid = 0;
            if (pid == 0) {
                empty = s;
                continue;
            }
            ++live;
            if (pid == self)
                selfPresent = true;
        }
        if (!selfPresent) {
            words[kSharedFirstPidSlot + empty] = self;
            result = kAttachInUse;
            // No live process is listed, so any count still here was left by dead ones. It
            // restarts at 0 and the caller fills the data anew.
            if (live == 0) {
                words[kSharedAttachCount] = 0;
                result = kAttachFirstUser;
            }
        } else {
            // A process can be listed while the count is 0. Say A and B attach (2), A detaches (1)
            // and keeps its slot, then B detaches (0) and clears its own. If A attaches again, it
            // is alone and counts as the first user.
            result = (live == 1 && words[kSharedAttachCount] == 0) ? kAttachFirstUser : kAttachInUse;
        }
        words[kSharedAttachCount] += 1;
    }
    *out = segment;
    return result;
}

void DetachSharedBitfield(void* owner) {
    auto* segment = static_cast<Memory::SharedMemorySegment*>(owner);
    if (!segment)
        return;
    const pid_t self = zn::platform::CurrentProcessId();
    {
        Memory::SharedMemoryLock lock(self, &segment);
        int32_t* words = HeaderWords(segment);
        words[kSharedAttachCount] -= 1;
        // The count covers all attachments of all processes, so this process leaves its slot in
        // place until the total reaches zero.
        if (words[kSharedAttachCount] <= 0) {
            bool anyone = false;
            for (int s = 0; s < kSharedPidSlots; ++s) {
                int32_t& pid = words[kSharedFirstPidSlot + s];
                if (pid == self)
                    pid = 0;
                anyone = anyone || pid != 0;
            }
            // Removes just the name; the mapping stays usable until Destroy below.
            if (!anyone)
                zn::platform::UnlinkSharedMemory(segment->Name());
        }
    }
    // The lock word lies in the segment's header, so the lock's scope has to end before the
    // segment goes.
    Memory::SharedMemorySegment::Destroy(segment);
}

void* SegmentData(Memory::SharedMemorySegment* segment) {
    return segment ? segment->Data() : nullptr;
}

void InitLocalBitfieldFactory() {
    if (!g_localFactory)
        g_localFactory = new (g_localFactoryStorage) LocalBitfieldFactory();
    // Keeps a factory that is already installed; after ClearBitfieldFactory, a further call puts
    // the local one back.
    if (!g_factory)
        g_factory = g_localFactory;
}

IBitfieldFactory* GetBitfieldFactory() {
    return g_factory;
}

IBitfieldFactory* GetLocalBitfieldFactory() {
    return g_localFactory;
}

void SetBitfieldFactory(IBitfieldFactory* factory) {
    Replace(factory);
}

void ClearBitfieldFactory() {
    Replace(nullptr);
}

IBitfieldFactory* NewSharedLocalityFactory() {
    return new SharedLocalityFactory();
}

void SelectBitfieldFactory(int argument) {
    if (argument == 1)
        return;
    // The result is ignored: the shared factory is installed even if the limit could not be
    // raised.
    RaiseOpenFileLimit();
    Replace(new SharedLocalityFactory());
}

bool RaiseOpenFileLimit() {
    return zn::platform::RaiseOpenFileLimit(10240) == 0;
}

}  // namespace Corvanth::Storage
