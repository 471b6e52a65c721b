// The user-data area of an archive, opened as a file.
#include "archive/ArchiveGlobals.h"
#include "archive/FileCreate.h"
#include "archive/FileOpen.h"
#include "core/debug/ThreadErrorState.h"

namespace Corvanth::Dunvex {
namespace {

constexpr char kUserDataName[] = "(user data)";
constexpr std::uint32_t kUserDataMask = System_Dunvex::kLayerNoArchiveOffset | System_Dunvex::kLayerArchive;

// Records one failure in two places, as the last error code and as a posted message, so every
// error path in this file reports both ways.
void Fail(std::uint32_t code, const char* message) {
    SFileSetLastError(code);
    Debug::PostError(static_cast<std::int32_t>(code), message, kPostSeverity);
}

std::uint32_t WriteFlag(const DvxArchive* archive) {
    return (archive->openFlags & kOpenWrite) ? std::uint32_t{kFileOpenWrite} : 0u;
}

// True when the record has no archive file of its own or has a parent. Both public calls then
// handle the user data as an ordinary file of that name, through SFileOpenFileEx or
// SFileCreateFile.
bool IsPlainFolderOrView(const DvxArchive* archive) {
    return archive->file == nullptr || archive->parent != 0;
}

}  // namespace

// Describes the area with a block entry built on the spot, so no table lookup is involved. A zero
// position or a zero size counts as no area and fails with the file IO error.
bool OpenUserDataFile(DvxArchive* archive, HSFILE* out) {
    *out = nullptr;
    if (archive->userDataPosition == 0 || archive->userDataSize == 0) {
        Fail(kErrorFileIO, "OpenUserDataFile - SFILE_ERROR_FILE_IO_ERROR");
        return false;
    }
    const std::uint32_t flags = WriteFlag(archive);
    FileBlockEntry entry{};
    // The area lies before the header: relative to the archive it is a negative position.
    entry.position = archive->userDataPosition - archive->archiveOffset;
    // Both sizes are the full area size, whatever size the caller asked for.
    entry.storedSize = archive->userDataSize;
    entry.fileSize = archive->userDataSize;
    entry.flags = flags;
    *out = OpenRecordOnStack(kUserDataName, 0, archive, entry, -2, flags, kUserDataMask);
    return *out != nullptr;
}

// The archive pointer taken here must be released on every later path, so failures set an error
// and fall through instead of returning early.
bool SFileOpenArchiveUserData(ArchiveHandle handle, HSFILE* out) {
    *out = nullptr;
    DvxArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr)
        return false;
    bool opened = false;
    if (IsPlainFolderOrView(archive)) {
        const std::uint8_t zeroLocale[24] = {};
        opened = SFileOpenFileEx(handle, kUserDataName, zeroLocale, WriteFlag(archive), out, nullptr, -1) !=
                 kFileOpenFailed;
    } else if (archive->userDataSize != 0) {
        opened = OpenUserDataFile(archive, out);
    } else {
        Fail(kErrorFileNotFound, "SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND");
    }
    ReleaseArchivePtr(archive);
    return opened;
}

// An archive with its own file gets no new area, only the existing one opened: with 1024 bytes
// present, asking for 512 opens all 1024 and asking for 2048 is an invalid parameter. Size 0
// without an area passes that comparison and fails inside OpenUserDataFile.
bool SFileCreateArchiveUserData(ArchiveHandle handle, std::uint32_t size, HSFILE* out) {
    *out = nullptr;
    DvxArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr)
        return false;
    bool made = false;
    if (IsPlainFolderOrView(archive))
        made = SFileCreateFile(handle, kUserDataName, size, WriteFlag(archive), out);
    else if (archive->userDataSize < size)
        Fail(kErrorInvalidParameter, "SFileCreateArchiveUserData - SFILE_ERROR_INVALID_PARAMETER");
    else
        made = OpenUserDataFile(archive, out);
    ReleaseArchivePtr(archive);
    return made;
}

}  // namespace Corvanth::Dunvex
