/*
 * Forwards storage and locality questions to a table of callbacks held in one atomic pointer, and
 * gives a fixed answer when the table or the callback is null. A forwarding call loads the pointer
 * once into a local, so its null tests and the call use the same table. AcquireStorageFile hands
 * out references as guards, whose Release returns them through ReleaseStorageFile; IsRangeLocal
 * combines the separate initialized flag, a guard and its partial file.
 */
#include "archive/StreamingSeam.h"

#include <atomic>

namespace Corvanth::Dunvex {
namespace {

constinit std::atomic<const StreamingSeam*> g_seam{nullptr};
constinit std::atomic<bool> g_initialized{false};

}  // namespace

void SetStreamingSeam(const StreamingSeam* seam) {
    g_seam.store(seam);
}

void SetStreamingInitialized(bool initialized) {
    g_initialized.store(initialized);
}

bool IsStreamingInitialized() {
    return g_initialized.load();
}

const char* StorageGuard::path() const {
    const StreamingSeam* seam = g_seam.load();
    const char* text =
        seam != nullptr && id_ != 0 && seam->storagePath != nullptr ? seam->storagePath(id_) : nullptr;
    return text != nullptr ? text : "";
}

// Zeroing the id makes a second call, such as the destructor's after an explicit Release, do
// nothing.
void StorageGuard::Release() {
    if (id_ != 0)
        ReleaseStorageFile(id_);
    id_ = 0;
    partial_ = nullptr;
}

StorageGuard AcquireStorageFile(File::FileHandle* handle) {
    StorageGuard guard;
    const StreamingSeam* seam = g_seam.load();
    if (handle != nullptr && seam != nullptr && seam->acquireStorageFile != nullptr) {
        StoragePartialFile* partial = nullptr;
        guard.id_ = seam->acquireStorageFile(handle, &partial);
        // The pointer is kept only with a nonzero id, so an empty guard carries no partial file.
        guard.partial_ = guard.id_ != 0 ? partial : nullptr;
    }
    return guard;
}

void ReleaseStorageFile(StorageId id) {
    const StreamingSeam* seam = g_seam.load();
    if (seam != nullptr && seam->releaseStorageFile != nullptr)
        seam->releaseStorageFile(id);
}

int IsArchiveFileLocal(ArchiveHandle archive, const char* name) {
    const StreamingSeam* seam = g_seam.load();
    return seam != nullptr && seam->isArchiveFileLocal != nullptr ? seam->isArchiveFileLocal(archive, name)
                                                                  : 1;
}

std::uint64_t ArchiveToStorageOffset(ArchiveHandle archive, std::uint64_t value) {
    const StreamingSeam* seam = g_seam.load();
    return seam != nullptr && seam->archiveToStorageOffset != nullptr
               ? seam->archiveToStorageOffset(archive, value)
               : value;
}

bool IsLogicalLocalHelper(HSFILE file, std::uint64_t offset, std::uint64_t length) {
    const StreamingSeam* seam = g_seam.load();
    return seam == nullptr || seam->isLogicalLocal == nullptr || seam->isLogicalLocal(file, offset, length);
}

int IsRangeLocal(File::FileHandle* file, std::uint64_t position, std::uint64_t length) {
    if (!IsStreamingInitialized())
        return 1;
    StorageGuard storage = AcquireStorageFile(file);
    if (length == 0 || storage.empty())
        return 1;
    // A streamed file without a partial file cannot be asked about its chunks, so the range counts
    // as not local.
    if (storage.partial() == nullptr)
        return 0;
    return storage.partial()->IsRangeLocal(position, length) ? 1 : 0;
}

}  // namespace Corvanth::Dunvex
