// The "(patch_metadata)" special file, read through the lookup on demand.
#include "archive/ArchiveGlobals.h"
#include "archive/FileLookup.h"
#include "archive/FileOpen.h"
#include "archive/HashTable.h"
#include "archive/ListfileNames.h"
#include "archive/TableLoading.h"

namespace Corvanth::Dunvex {

// Holds patchMetadataMutex across the whole load, so two threads cannot both fill the vector. The
// loaded flag is set only after success, so a failed load is tried again on the next call.
bool LoadPatchMetadata(DvxArchive* archive) {
    Lock::ScopedLock lock(archive->patchMetadataMutex);
    if (archive->patchMetadataLoaded)
        return true;
    InitializeTables(archive);
    void* data = nullptr;
    std::uint32_t size = 0;
    // The extra byte comes back zeroed: the NUL after the bytes.
    if (!LoadSpecialFile(archive->handle, kPatchMetadataName, &data, &size, 1, kLookupIgnoreCounts,
                         kMaxTableBytes)) {
        archive->patchMetadata.clear();
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Copies size + 1 bytes so that the terminating NUL is kept: a 10-byte file gives an 11-byte
    // vector.
    archive->patchMetadata.assign(bytes, bytes + size + 1);
    SFileUnloadFile(data);
    archive->patchMetadataLoaded = true;
    return true;
}

bool SFileGetPatchMetadata(ArchiveHandle handle, std::vector<std::uint8_t>* out) {
    if (out != nullptr)
        out->clear();
    DvxArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr)
        return false;
    const bool loaded = LoadPatchMetadata(archive);
    if (loaded && out != nullptr) {
        // LoadPatchMetadata has dropped the lock by now, so the copy takes it again. The inner
        // scope unlocks before ReleaseArchivePtr, because the mutex belongs to the archive.
        Lock::ScopedLock lock(archive->patchMetadataMutex);
        *out = archive->patchMetadata;
    }
    ReleaseArchivePtr(archive);
    return loaded;
}

}  // namespace Corvanth::Dunvex
