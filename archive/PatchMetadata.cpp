// The "(patch_metadata)" special file, read through the lookup on demand.
#include "archive/ArchiveGlobals.h"
#include "archive/FileLookup.h"
#include "archive/FileOpen.h"
#include "archive/HashTable.h"
#include "archive/ListfileNames.h"

namespace Corvanth::Dunvex {

bool LoadPatchMetadata(DvxArchive* archive) {
    Lock::ScopedLock lock(archive->patchMetadataMutex);
    if (archive->patchMetadataLoaded)
        return true;
    InitializeTables(archive);
    const std::uint8_t zeroLocale[24] = {};
    HSFILE file = nullptr;
    if (SFileOpenFileEx(archive->handle, kPatchMetadataName, zeroLocale, kLookupIgnoreCounts, &file, nullptr,
                        -1) == kFileOpenFailed)
        return false;
    const auto size = static_cast<std::uint32_t>(static_cast<std::uint64_t>(GetHSFileSize(file)));
    archive->patchMetadata.assign(static_cast<std::size_t>(size) + 1, 0);
    std::uint32_t got = 0;
    const bool read =
        size == 0 || (SFileReadFile(file, archive->patchMetadata.data(), size, &got) && got == size);
    SFileCloseFile(file);
    if (!read) {
        archive->patchMetadata.clear();
        archive->patchMetadata.shrink_to_fit();
        return false;
    }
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
        Lock::ScopedLock lock(archive->patchMetadataMutex);
        *out = archive->patchMetadata;
    }
    ReleaseArchivePtr(archive);
    return loaded;
}

}  // namespace Corvanth::Dunvex
