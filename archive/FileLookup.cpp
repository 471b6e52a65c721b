/*
 * Finds where a named file lives: loose on disk, below a directory archive, or as a block entry in
 * an archive's tables. GetFileBlockEntry does the work for the other name lookups. It tries loose
 * files if the flags ask for them, then searches the given archive or the open ones in order, and
 * stops at the first kind other than kLookupNotFound. An archive it hands out carries a reference
 * that the caller releases. A separate index, built on first use under the archive mutex, finds
 * blocks by MD5.
 */
#include "archive/FileLookup.h"

#include <algorithm>
#include <cstring>

#include "archive/ArchiveGlobals.h"
#include "archive/HashTable.h"
#include "archive/HetBet.h"
#include "core/debug/ThreadErrorState.h"
#include "core/file/File.h"
#include "core/file/Paths.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {
namespace {

// Lives for one GetFileBlockEntry call and is passed from archive to archive. `found` and `block`
// are set only on a match, so they stay null and -1 through a search that fails.
struct LookupState {
    bool looseNameTried = false;
    DvxArchive* found = nullptr;  // not referenced
    std::int32_t block = -1;
    char* path = nullptr;
};

// Null and 16 zero bytes both mean that the caller expects no particular digest.
bool IsZeroMd5(const std::uint8_t* md5) {
    if (md5 == nullptr)
        return true;
    return std::all_of(md5, md5 + 16, [](std::uint8_t b) { return b == 0; });
}

// Every used handle, in search order.
int CollectSearchList(ArchiveHandle* out) {
    ArchiveGlobals* globals = GetArchiveGlobals();
    int count = 0;
    // The handles are read without a lock, so an archive may close after it was listed. Users of
    // the list must resolve each handle again and skip those that fail. `out` needs room for
    // kHandleSlots handles.
    for (HandleSlot& slot : globals->slots) {
        const ArchiveHandle h = slot.handle.load();
        if (h != 0)
            out[count++] = h;
    }
    // The highest handle is searched first: 3, 9 and 5 become 9, 5, 3.
    std::sort(out, out + count, [](ArchiveHandle a, ArchiveHandle b) { return a > b; });
    return count;
}

bool IsRegularFile(const char* path) {
    return File::GetPathType(path) == File::PathKind::File;
}

void JoinBasePath(const char* name, char* path) {
    ArchiveGlobals* globals = GetArchiveGlobals();
    // The base path is a shared setting, so it is read under the settings lock. `path` must hold
    // kLookupPathSize bytes.
    Lock::ScopedLock lock(&globals->settingsMutex);
    File::PathJoin(path, kLookupPathSize, globals->settings.basePath, name);
}

// prefix + name within the lookup's buffer; true when a prefix was used.
bool JoinViewPrefix(const DvxArchive* archive, const char* name, char* joined) {
    if (archive->prefix.empty()) {
        Util::StrCopy(joined, name, kLookupPathSize);
        return false;
    }
    Util::StrCopy(joined, archive->prefix.c_str(), kLookupPathSize);
    const std::size_t used = std::strlen(joined);
    // Plain concatenation without a separator: "sub/" and "a.txt" give "sub/a.txt", but "sub"
    // would give "suba.txt", so the prefix must bring its own slash. The size passed is what the
    // prefix left of the buffer.
    Util::StrCopy(joined + used, name, kLookupPathSize - used);
    return true;
}

// Looks in one archive. A directory archive is answered from disk alone; one with a file is
// answered from its tables, after an optional loose file under a view's prefix. The caller must
// keep `archive` referenced during the call.
int FindFileInArchive(DvxArchive* archive, const char* name, std::uint64_t hetHash, const std::uint8_t* md5,
                      std::uint32_t flags, std::int64_t expectedSize, LookupState* state) {
    if (!(flags & kLookupIgnoreCounts) &&
        (archive->openCount.load() <= 0 || archive->searchDisableCount.load() > 0))
        return kLookupNotFound;
    char joined[kLookupPathSize];
    bool prefixed = false;
    if (name != nullptr && state->block < 0) {
        prefixed = JoinViewPrefix(archive, name, joined);
        if (archive->file != nullptr) {
            // Only a prefixed name is probed here. With this flag the plain name was already tried
            // on disk by GetFileBlockEntry before any archive was searched.
            if ((flags & kLookupLooseFullPath) && prefixed &&
                FindLooseFile(kLookupLooseFullPath, joined, state->path))
                return kLookupLooseFile;
        } else {
            // Without a prefix, each directory archive would probe the same path below the base
            // folder, so one miss answers for the rest. A prefixed name is a different path and is
            // still tried.
            if (state->looseNameTried && !prefixed)
                return kLookupNotFound;
            if (FindLooseFile(kLookupLooseFullPath, joined, state->path)) {
                state->found = archive;
                return kLookupInDirectoryArchive;
            }
            if (!prefixed)
                state->looseNameTried = true;
            return kLookupNotFound;
        }
    }
    if (name == nullptr)
        return kLookupNotFound;
    DvxArchive* tables = archive;
    // A view is searched in its parent's tables under the prefixed name. From here on `tables`,
    // not `archive`, is the one to lock, read and report.
    if (archive->parent != 0) {
        tables = GetArchivePtr(archive->parent, false);
        if (tables == nullptr)
            return kLookupNotFound;
    }
    if (!InitializeTables(tables))
        return kLookupNotFound;
    Lock::ScopedLock lock(tables->mutex);
    std::int64_t block = -1;
    if (tables->hashes.empty() && tables->het != nullptr) {
        // The HET table is used only when there is no hash table. `hetHash` was computed once from
        // the plain name, so a prefixed name has to be hashed again.
        block = tables->het->Find(prefixed ? HetHashName(joined) : hetHash, tables->bet.get());
    } else {
        const std::int64_t index = FindHashIndex(tables, prefixed ? joined : name, true);
        if (index >= 0)
            block = tables->hashes[static_cast<std::size_t>(index)].blockIndex;
    }
    // Covers both a name that was not found (-1) and an index that points past the block table:
    // with 10 entries only 0 to 9 go on to GetBlockEntry.
    if (block < 0 || block >= static_cast<std::int64_t>(BlockEntryCount(tables)))
        return kLookupNotFound;
    const FileBlockEntry entry = GetBlockEntry(tables, static_cast<std::uint32_t>(block));
    if (!IsZeroMd5(md5) && std::memcmp(md5, entry.md5, 16) != 0)
        return kLookupNotFound;
    if (!(entry.flags & kBlockExists))
        return kLookupNotFound;
    // Compared with the stored size. A negative value turns the test off, while 0 accepts only an
    // entry that stores nothing.
    if (expectedSize >= 0 && static_cast<std::uint64_t>(expectedSize) != entry.storedSize)
        return kLookupNotFound;
    state->found = tables;
    state->block = static_cast<std::int32_t>(block);
    // A delete marker is a result of its own, not a miss. It ends the caller's walk, so a marker
    // in an archive searched earlier hides a file of that name in a later one.
    return (entry.flags & kBlockDeleteMarker) ? kLookupDeleted : kLookupInArchive;
}

}  // namespace

int GetArchiveSearchList(ArchiveHandle* handles, int capacity) {
    if (handles == nullptr || capacity <= 0)
        return kHandleSlots;
    ArchiveHandle all[kHandleSlots];
    const int count = CollectSearchList(all);
    std::copy_n(all, std::min(count, capacity), handles);
    // kHandleSlots also reports that the list did not fit: with 5 archives open and a capacity of
    // 3, the first 3 handles are copied and kHandleSlots comes back. The result is the number
    // written only when it is no greater than `capacity`.
    return count > capacity ? kHandleSlots : count;
}

ArchiveHandle GetNextArchiveHandle(ArchiveHandle handle) {
    ArchiveHandle best = 0;
    for (HandleSlot& slot : GetArchiveGlobals()->slots) {
        const ArchiveHandle h = slot.handle.load();
        // Picks the largest handle below the given one, which steps through the search order
        // without a list. With 9, 5 and 3 open, 0 gives 9, 9 gives 5 and 3 gives 0. The given
        // handle need not be open any more.
        if (h != 0 && (handle == 0 || h < handle) && h > best)
            best = h;
    }
    return best;
}

ArchiveHandle FindOpenArchive(const char* name, const char* prefix) {
    if (name == nullptr)
        return 0;
    const char* wanted = prefix != nullptr ? prefix : "";
    for (HandleSlot& slot : GetArchiveGlobals()->slots) {
        const ArchiveHandle h = slot.handle.load();
        if (h == 0)
            continue;
        DvxArchive* archive = GetArchivePtr(h, true);
        if (archive == nullptr)
            continue;
        // Case is ignored. The prefix counts only for a view; for any other archive it compares as
        // empty, so a directory archive matches by its name alone. If several match, the first in
        // slot order is given, not the first in search order.
        const bool match = strcasecmp(archive->name, name) == 0 &&
                           strcasecmp(archive->parent != 0 ? archive->prefix.c_str() : "", wanted) == 0;
        ReleaseArchivePtr(archive);
        if (match)
            return h;
    }
    return 0;
}

ArchiveHandle FindOpenArchiveByName(const char* name) {
    return FindOpenArchive(name, nullptr);
}

const char* GetPathFileName(const char* path) {
    if (path == nullptr)
        return "";
    const char* last = path;
    // Both slash kinds separate, so "a\b/c.txt" gives "c.txt". A path that ends in a slash gives
    // an empty string, and the result points into `path`.
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            last = p + 1;
    return last;
}

void MakeBasePath(const char* name, char* path) {
    JoinBasePath(GetPathFileName(name), path);
}

// The base name is tried before the full name: with both flags, "a/b.txt" is looked for as "b.txt"
// and then as "a/b.txt" below the base folder. Each try writes to `path`, so after a false answer
// it may hold a candidate that does not exist.
bool FindLooseFile(std::uint32_t flags, const char* name, char* path) {
    if (!(flags & (kLookupLooseFullPath | kLookupLooseBaseName)) || name == nullptr)
        return false;
    char local[kLookupPathSize];
    char* out = path != nullptr ? path : local;
    if (flags & kLookupLooseBaseName) {
        MakeBasePath(name, out);
        if (IsRegularFile(out))
            return true;
    }
    if (flags & kLookupLooseFullPath) {
        if (File::IsAbsolutePath(name))
            Util::StrCopy(out, name, kLookupPathSize);
        else
            JoinBasePath(name, out);
        if (IsRegularFile(out))
            return true;
    }
    return false;
}

// For a view, `*foundHandle` is the view's own handle but `*foundArchive` is the parent whose
// tables hold the entry, and `*blockIndex` counts in those tables. The index is set only for
// kLookupInArchive; a delete marker gives the archive alone.
int GetFileBlockEntry(ArchiveHandle handle, const char* name, const std::uint8_t* expectedMd5,
                      std::uint32_t flags, ArchiveHandle* foundHandle, DvxArchive** foundArchive,
                      std::int32_t* blockIndex, char* path, std::int64_t expectedSize) {
    if (foundHandle != nullptr)
        *foundHandle = 0;
    if (foundArchive != nullptr)
        *foundArchive = nullptr;
    if (blockIndex != nullptr)
        *blockIndex = -1;
    DvxArchive* given = nullptr;
    if (handle != 0) {
        given = GetArchivePtr(handle, true);
        if (given == nullptr) {
            char message[128];
            Util::StrPrintf(message, sizeof message, "%s - Null archive handle", "GetFileBlockEntry");
            Debug::PostError(0, message, kPostSeverity);
            return kLookupNotFound;
        }
    }
    // The given writable archive stays locked so that no writer changes it mid-lookup.
    const bool locked = given != nullptr && (given->openFlags & kOpenWrite);
    // FindFileInArchive locks this mutex again on the same thread when the archive uses its own
    // tables, so it must stay a mutex that its holder can lock twice.
    if (locked)
        given->mutex.Lock();
    char localPath[kLookupPathSize];
    LookupState state;
    state.path = path != nullptr ? path : localPath;
    int result = kLookupNotFound;
    ArchiveHandle where = 0;
    if (flags & (kLookupLooseFullPath | kLookupLooseBaseName)) {
        state.looseNameTried = true;
        // Disk comes before the archives, so a loose file wins over a packed one when the flags
        // allow it.
        if (FindLooseFile(flags, name, state.path))
            result = kLookupLooseFile;
    }
    if (result == kLookupNotFound && !(flags & kLookupLooseOnly)) {
        const std::uint64_t hetHash = name != nullptr ? HetHashName(name) : 0;
        if ((flags & kLookupAfterHandle) || handle == 0) {
            ArchiveHandle list[kHandleSlots];
            const int count = CollectSearchList(list);
            int start = 0;
            if (flags & kLookupAfterHandle) {
                const ArchiveHandle* at = std::find(list, list + count, handle);
                // Resumes behind the given handle: in 9, 5, 3 the handle 5 starts at index 2,
                // which is 3. A handle missing from the list starts at `count`, so nothing is
                // searched.
                start = at == list + count ? count : static_cast<int>(at - list) + 1;
            }
            for (int i = start; i < count && result == kLookupNotFound; ++i) {
                DvxArchive* archive = GetArchivePtr(list[i], true);
                if (archive == nullptr)
                    continue;
                result = FindFileInArchive(archive, name, hetHash, expectedMd5, flags, expectedSize, &state);
                if (result != kLookupNotFound)
                    where = list[i];
                ReleaseArchivePtr(archive);
            }
        } else {
            result = FindFileInArchive(given, name, hetHash, expectedMd5, flags, expectedSize, &state);
            where = handle;
        }
    }
    if (result == kLookupInArchive || result == kLookupInDirectoryArchive || result == kLookupDeleted) {
        if (foundHandle != nullptr)
            *foundHandle = where;
        if (foundArchive != nullptr && state.found != nullptr) {
            AddArchiveRef(state.found);
            *foundArchive = state.found;
        }
        if (result == kLookupInArchive && blockIndex != nullptr)
            *blockIndex = state.block;
    }
    // The mutex lives in the archive, so it is unlocked before the reference that keeps the
    // archive alive is dropped.
    if (locked)
        given->mutex.Unlock();
    if (given != nullptr)
        ReleaseArchivePtr(given);
    return result;
}

int FindFileEntry(ArchiveHandle handle, const char* name, const std::uint8_t* expectedMd5,
                  std::uint32_t flags, ArchiveHandle* foundHandle, std::int32_t* blockIndex, char* path,
                  std::int64_t expectedSize) {
    DvxArchive* archive = nullptr;
    const int result = GetFileBlockEntry(handle, name, expectedMd5, flags, foundHandle, &archive, blockIndex,
                                         path, expectedSize);
    if (archive != nullptr)
        ReleaseArchivePtr(archive);
    // A delete marker reads as not found, though `*foundHandle` was filled for it. Callers must go
    // by the return value, not by the handle.
    return result == kLookupDeleted ? kLookupNotFound : result;
}

bool LookupFileBlockEntry(ArchiveHandle handle, const char* name, const std::uint8_t* expectedMd5,
                          std::uint32_t flags, ArchiveHandle* foundHandle, DvxArchive** archive,
                          FileBlockEntry* entry) {
    DvxArchive* found = nullptr;
    std::int32_t block = -1;
    const int result =
        GetFileBlockEntry(handle, name, expectedMd5, flags, foundHandle, &found, &block, nullptr, -1);
    // Only a block entry counts here; a loose file or one below a directory archive fails as well.
    // `*entry` is then left as it was.
    if (result != kLookupInArchive) {
        if (found != nullptr)
            ReleaseArchivePtr(found);
        if (archive != nullptr)
            *archive = nullptr;
        return false;
    }
    if (entry != nullptr) {
        Lock::ScopedLock lock(found->mutex);
        *entry = GetBlockEntry(found, static_cast<std::uint32_t>(block));
    }
    // On success the lookup's reference passes to the caller with the pointer; without an out it
    // is dropped here.
    if (archive != nullptr)
        *archive = found;
    else
        ReleaseArchivePtr(found);
    return true;
}

bool SFileIsFileDeleted(ArchiveHandle handle, const char* name, std::uint32_t flags) {
    DvxArchive* archive = nullptr;
    const int result =
        GetFileBlockEntry(handle, name, nullptr, flags, nullptr, &archive, nullptr, nullptr, -1);
    if (archive != nullptr)
        ReleaseArchivePtr(archive);
    // True only when the marker is the first hit: if an archive searched earlier has the file
    // itself, the answer is false.
    return result == kLookupDeleted;
}

// Both names are searched through all open archives without loose files. A missing A loses even
// when B is missing too, while a delete marker counts as found. Otherwise the higher priority wins
// and the serial breaks ties: at priority 5 on both sides, serial 8 beats 7. Two names in one
// archive give false.
bool SFileFileTakesPrecedence(const char* nameA, const char* nameB) {
    DvxArchive* a = nullptr;
    DvxArchive* b = nullptr;
    const int ra = GetFileBlockEntry(0, nameA, nullptr, 0, nullptr, &a, nullptr, nullptr, -1);
    const int rb = GetFileBlockEntry(0, nameB, nullptr, 0, nullptr, &b, nullptr, nullptr, -1);
    bool result;
    if (ra == kLookupNotFound)
        result = false;
    else if (rb == kLookupNotFound)
        result = true;
    else if (a == nullptr || b == nullptr)
        result = a != nullptr;
    else
        result = a->priority > b->priority || (a->priority == b->priority && a->serial > b->serial);
    if (a != nullptr)
        ReleaseArchivePtr(a);
    if (b != nullptr)
        ReleaseArchivePtr(b);
    return result;
}

void BuildMD5Index(DvxArchive* archive) {
    if (!InitializeTables(archive))
        return;
    Lock::ScopedLock lock(archive->mutex);
    // Tested under the lock, so two threads cannot both fill the index. The flag is separate from
    // the map because an archive without blocks has an empty index that is still built.
    if (archive->md5IndexBuilt)
        return;
    if (archive->md5Index.empty()) {
        const std::uint32_t count = BlockEntryCount(archive);
        for (std::uint32_t i = 0; i < count; ++i) {
            const FileBlockEntry entry = GetBlockEntry(archive, i);
            std::array<std::uint8_t, 16> key;
            std::memcpy(key.data(), entry.md5, 16);
            // Each block is entered whatever its flags, and blocks without a digest go in under
            // the zero key.
            archive->md5Index.emplace(key, i);
        }
    }
    archive->md5IndexBuilt = true;
}

std::int32_t FindBlockByMD5(DvxArchive* archive, const std::uint8_t md5[16], std::int32_t start) {
    if (archive == nullptr || md5 == nullptr)
        return -1;
    BuildMD5Index(archive);
    std::array<std::uint8_t, 16> key;
    std::memcpy(key.data(), md5, 16);
    Lock::ScopedLock lock(archive->mutex);
    const auto [first, last] = archive->md5Index.equal_range(key);
    std::int32_t best = -1;
    for (auto it = first; it != last; ++it) {
        const auto index = static_cast<std::int32_t>(it->second);
        // With -1 whichever match comes first will do. Otherwise the whole range is scanned for
        // the smallest index not below `start`: for blocks 2, 7 and 4, a start of 3 gives 4, 5
        // gives 7 and 8 gives -1. Passing the last result plus 1 walks through the duplicates.
        if (start == -1)
            return index;
        if (index >= start && (best == -1 || index < best))
            best = index;
    }
    return best;
}

}  // namespace Corvanth::Dunvex
