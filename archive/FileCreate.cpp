/*
 * Creates files on disk and hands them out as open handles. SFileCreateFile turns a name and an
 * archive handle into a path for CreateLooseFile, which makes the missing folder and has
 * OpenArchiveFileForCreate build a record and open it for writing. Out pointers are cleared before
 * anything can fail, so a false answer leaves no handle to close.
 */
#include "archive/FileCreate.h"

#include <cstring>

#include "archive/ArchiveGlobals.h"
#include "archive/FileLookup.h"
#include "core/file/File.h"
#include "core/file/FileHandle.h"
#include "core/file/Paths.h"
#include "core/util/StringUtil.h"

namespace Corvanth::Dunvex {

HSFILE OpenArchiveFileForCreate(const char* path, std::uint32_t createFlags) {
    // The two modes differ by 0x800, which kCreateReplace leaves out so that an existing file does
    // not stop the open.
    const std::uint32_t mode = (createFlags & kCreateReplace) ? 0x407u : 0xC07u;
    const std::uint32_t mask =
        (createFlags & kCreateWithMutex)
            ? std::uint32_t{System_Dunvex::kLayerLocalFile | System_Dunvex::kLayerMutex}
            : std::uint32_t{System_Dunvex::kLayerLocalFile};
    ArchiveFileRecord* record = AllocateBareFileRecord();
    if (record == nullptr)
        return nullptr;
    // Until NewHSFile wraps it the record belongs to this function, so a failed open has to free
    // it.
    if (!OpenFileRecord(record, mask, path, nullptr, mode)) {
        FreeArchiveFileRecord(record);
        return nullptr;
    }
    return NewHSFile(record);
}

bool CreateLooseFile(std::uint32_t flags, const char* path, HSFILE* out) {
    if (out != nullptr)
        *out = nullptr;
    char directory[kLookupPathSize];
    File::SplitPath(path, directory, sizeof directory, nullptr, 0);
    // The core keeps the umask whatever this asks: folders end up 0777 reduced by it.
    if (directory[0] != '\0' && !File::IsDirectory(directory))
        File::CreateDirectory(directory, true, true);
    HSFILE file = OpenArchiveFileForCreate(path, flags);
    if (file == nullptr) {
        SFileSetLastError(kErrorRepairVerify);
        return false;
    }
    // Without an out pointer nobody could close the handle, so the file is created and closed at
    // once.
    if (out != nullptr)
        *out = file;
    else
        CloseHSFile(file);
    return true;
}

bool SFileCreateFile(ArchiveHandle handle, const char* name, std::uint32_t, std::uint32_t flags,
                     HSFILE* out) {
    if (out != nullptr)
        *out = nullptr;
    if (name == nullptr || std::strpbrk(name, "\r\n") != nullptr)
        return false;
    ArchiveLock guard;
    DvxArchive* archive = handle != 0 ? guard.Acquire(handle) : nullptr;
    char path[kLookupPathSize];
    // Tested before the archive pointer, so a loose file needs no valid archive handle.
    if (flags & kCreateLoose) {
        if (File::IsAbsolutePath(name)) {
            Util::StrCopy(path, name, sizeof path);
        } else {
            ArchiveGlobals* globals = GetArchiveGlobals();
            Lock::ScopedLock lock(&globals->settingsMutex);
            File::PathJoin(path, sizeof path, globals->settings.basePath, name);
        }
        return CreateLooseFile(flags, path, out);
    }
    if (archive == nullptr)
        return false;
    // Joined before `archive` moves to the parent, because the path needs the view's own prefix.
    if (!archive->prefix.empty())
        File::PathJoin(path, sizeof path, archive->prefix.c_str(), name);
    else
        Util::StrCopy(path, name, sizeof path);
    if (archive->parent != 0)
        archive = guard.Reset(archive->parent);
    if (archive != nullptr && archive->file == nullptr)
        return CreateLooseFile(flags, path, out);
    // Entries inside an archive file need the modification of the archive,
    // which the writers bring.
    return false;
}

}  // namespace Corvanth::Dunvex
