// The Posix layer's compound operations, and its table. A compound operation
// needs other operations: Copy opens, reads, writes, closes and on failure
// deletes (the kernel moves the bytes when no layer sits above the Posix layer
// on its stack); Move across file systems copies and deletes; GetRealPath asks
// whether the path is absolute and for the working folder; ProcessDirFast asks
// for the kind of each followed link's target; SetHandleFlags flushes first;
// IsFileLocked asks for the path's kind and tries an open below the streaming
// layer. They sit above the leaf (PosixLayer.cpp), written on the public file
// API, and run every nested operation on the stack the operation came in on
// (EntryStack), never on the global top: so on a private stack (CloneFileStack,
// OpenOnStack) the whole operation stays there, and every layer of that stack
// sees the nested operations.
//
// Preallocate and PreallocateSlow live here too: they run operations on the
// global stack below the streaming layer.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "core/file/File.h"
#include "core/file/FileError.h"
#include "core/file/FileHandle.h"
#include "core/file/FileStack.h"
#include "core/file/Paths.h"
#include "core/file/Preallocate.h"
#include "core/file/StreamingHook.h"
#include "core/file/internal/Errors.h"
#include "core/file/internal/PosixPrimitives.h"
#include "platform/FileSystem.h"

namespace Corvanth::File {
namespace {

using internal::Post;
using internal::SetCode;

// Copy's buffer: the whole file when smaller, else this many bytes per round.
constexpr uint64_t kCopyBufferBytes = 10485760;
// At most this many bytes per kernel-side round of Copy.
constexpr uint64_t kKernelCopyBytes = 1ull << 30;

FileStackOp SlotOf(FileStackLayer* layer, uint32_t op) {
    return std::atomic_ref<FileStackOp>(layer->slots[op / 4]).load(std::memory_order_relaxed);
}

// Whether Copy may move the bytes inside the kernel: only where no layer would
// have seen its reads and writes, that is where the running layer is the top of
// the stack the copy came in on and still reads and writes with the Posix
// layer's own handlers, and both files are that layer's plain handles.
bool CopiesInKernel(FileStackLayer** self, FileStackLayer** stack, const FileHandle* source,
                    const FileHandle* target) {
    return IsTopOfFileStack(stack, *self) && SlotOf(*self, Op::ReadAt) == internal::PosixReadAt &&
           SlotOf(*self, Op::WriteAt) == internal::PosixWriteAt && source->extension == nullptr &&
           target->extension == nullptr;
}

// Copies from `*offset` towards `size` inside the kernel and moves `*offset` on.
// Stops early, leaving the rest to the read/write loop, where the kernel or the
// file systems refuse, fail or copy nothing: the loop then tells a source that
// shrank from an error, with the codes and messages of a read or a write.
void CopyInKernel(FileHandle* source, FileHandle* target, uint64_t size, uint64_t* offset) {
    while (*offset < size) {
        uint64_t left = size - *offset;
        size_t copied = 0;
        if (zn::platform::CopyFileRange(
                source->descriptor, static_cast<off_t>(*offset), target->descriptor,
                static_cast<off_t>(*offset),
                static_cast<size_t>(left < kKernelCopyBytes ? left : kKernelCopyBytes), &copied) != 0 ||
            copied == 0) {
            break;
        }
        *offset += copied;
    }
    target->infoValid = false;  // written behind the handle
}

// A counted reference for one scope.
class StackReference {
  public:
    StackReference() = default;
    ~StackReference() { ReleaseFileStackLayer(layer_); }
    StackReference(const StackReference&) = delete;
    StackReference& operator=(const StackReference&) = delete;
    FileStackLayer** get() { return &layer_; }

  private:
    FileStackLayer* layer_ = nullptr;
};

bool CompoundProcessDirFast(FileStackLayer** self, OpParams* p) {
    auto linkKind = [](const char* resolved, void* stack) {
        return GetPathTypeOnStack(static_cast<FileStackLayer**>(stack), resolved);
    };
    return internal::PosixWalkDirectory(p, linkKind, EntryStack(self, p));
}

bool CompoundIsFileLocked(FileStackLayer** self, OpParams* p) {
    FileStackLayer** stack = EntryStack(self, p);
    if (p->path == nullptr || GetPathTypeOnStack(stack, p->path) != PathKind::File) {
        SetCode(kFileFailed);
        return false;
    }
    StackReference below;
    GetStackBelowStreaming(stack, below.get());
    FileHandle* handle = nullptr;
    bool opened = OpenOnStack(below.get(), p->path, OpenFlag::WriteExisting, &handle);
    if (opened) {
        CloseOnStack(below.get(), handle);
        SetCode(kFileFailed);
        return false;
    }
    return true;
}

bool CompoundGetRealPath(FileStackLayer** self, OpParams* p) {
    if (p->path == nullptr || p->outBuffer == nullptr || p->outSize == 0) {
        SetCode(kFileFailed);
        return false;
    }
    FileStackLayer** stack = EntryStack(self, p);
    std::string prefix;
    if (!IsAbsolutePathOnStack(stack, p->path)) {
        std::string cwd(p->outSize, '\0');  // every work buffer has outSize bytes
        if (!GetWorkingDirectoryOnStack(stack, cwd.data(), static_cast<int>(p->outSize))) {
            // The bare relative text would name another place. When the folder
            // comes with room to spare, it did not fit.
            std::string wide(PATH_MAX, '\0');
            bool tooLong = GetWorkingDirectoryOnStack(stack, wide.data(), PATH_MAX);
            p->outBuffer[0] = '\0';
            if (tooLong) {
                internal::SetSystemError(ENAMETOOLONG);
                SetCode(FileErrorFromErrno(ENAMETOOLONG));
            } else {
                SetCode(kFileFailed);
            }
            return false;
        }
        prefix = cwd.c_str();
        if (prefix.empty() || prefix.back() != '/') {
            prefix += '/';
        }
    }
    return internal::PosixCanonicalPath(prefix, p);
}

bool CompoundMove(FileStackLayer** self, OpParams* p) {
    bool crossDevice = false;
    if (internal::PosixRename(p, &crossDevice)) {
        return true;
    }
    if (!crossDevice) {
        return false;
    }
    FileStackLayer** stack = EntryStack(self, p);
    std::string from = NormalizedPath(p->path);
    std::string to = NormalizedPath(p->newPath);
    if (!CopyOnStack(stack, from.c_str(), to.c_str(), false)) {
        return false;
    }
    DeleteOnStack(stack, from.c_str());  // its answer does not matter
    return true;
}

bool CompoundCopy(FileStackLayer** self, OpParams* p) {
    FileStackLayer** stack = EntryStack(self, p);
    FileHandle* source = nullptr;
    if (p->path == nullptr || p->newPath == nullptr ||
        !OpenOnStack(stack, p->path, OpenFlag::ReadExisting, &source)) {
        SetCode(kFileNotFound);
        return false;
    }
    FileHandle* target = nullptr;
    uint32_t targetFlags = p->overwrite ? OpenFlag::CreateOrTruncate : OpenFlag::CreateNewOnly;
    if (!OpenOnStack(stack, p->newPath, targetFlags, &target)) {
        CloseOnStack(stack, source);
        SetCode(kFileOpenFailed);
        return false;
    }
    FileInfo info{};
    uint64_t size = GetFileInfoOnStack(stack, source, &info) ? info.size : 0;
    if (size == 0) {
        CloseOnStack(stack, source);
        CloseOnStack(stack, target);
        return true;
    }
    uint64_t offset = 0;
    if (CopiesInKernel(self, stack, source, target)) {
        CopyInKernel(source, target, size, &offset);
    }
    uint64_t rest = size - offset;
    uint64_t bufferSize = rest < kCopyBufferBytes ? rest : kCopyBufferBytes;
    void* buffer = rest > 0 ? std::malloc(bufferSize) : nullptr;
    bool ok = rest == 0 || buffer != nullptr;
    while (ok && offset < size) {
        uint64_t left = size - offset;
        uint32_t count = static_cast<uint32_t>(left < bufferSize ? left : bufferSize);
        if (!ReadAtOnStack(stack, source, buffer, offset, &count)) {
            ok = false;
            break;
        }
        if (count == 0) {
            // The source ended before its size: it shrank while being copied.
            ok = false;
            break;
        }
        if (!WriteAtOnStack(stack, target, buffer, offset, &count)) {
            ok = false;
            break;
        }
        offset += count;
    }
    std::free(buffer);
    CloseOnStack(stack, source);
    CloseOnStack(stack, target);
    if (!ok) {
        DeleteOnStack(stack, p->newPath);
        return false;
    }
    return true;
}

bool CompoundSetHandleFlags(FileStackLayer** self, OpParams* p) {
    if (p->handle == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    FlushOnStack(EntryStack(self, p), p->handle);  // its answer does not matter
    return internal::PosixApplyHandleFlags(p->handle, p->flags);
}

}  // namespace

constinit const FileStackTable FileStack_Posix = MakeFileStackTable({
    {Op::QueryLayer, internal::PosixQueryLayer},
    {Op::SetWorkingDirectory, internal::PosixSetWorkingDirectory},
    {Op::Close, internal::PosixClose},
    {Op::Unused12, internal::PosixUnsupported},
    {Op::GetWorkingDirectory, internal::PosixGetWorkingDirectory},
    {Op::ProcessDirFast, CompoundProcessDirFast},
    {Op::GetPathType, internal::PosixGetPathType},
    {Op::Flush, internal::PosixFlush},
    {Op::GetInfo, internal::PosixGetInfo},
    {Op::GetFreeSpace, internal::PosixGetFreeSpace},
    {Op::GetPosition, internal::PosixGetPosition},
    {Op::GetRootLength, internal::PosixGetRootLength},
    {Op::IsAbsolutePath, internal::PosixIsAbsolutePath},
    {Op::IsFileLocked, CompoundIsFileLocked},
    {Op::GetRealPath, CompoundGetRealPath},
    {Op::CreateDirectory, internal::PosixCreateDirectory},
    {Op::Move, CompoundMove},
    {Op::Copy, CompoundCopy},
    {Op::Open, internal::PosixOpen},
    {Op::Read, internal::PosixRead},
    {Op::ReadAt, internal::PosixReadAt},
    {Op::RemoveDirectory, internal::PosixRemoveDirectory},
    {Op::SetHandleFlags, CompoundSetHandleFlags},
    {Op::SetFileSize, internal::PosixSetFileSize},
    {Op::SetInfo, internal::PosixSetInfo},
    {Op::Seek, internal::PosixSeek},
    {Op::Operation104, internal::PosixFalse},
    {Op::Operation108, internal::PosixFalse},
    {Op::Delete, internal::PosixDelete},
    {Op::Write, internal::PosixWrite},
    {Op::WriteAt, internal::PosixWriteAt},
    {Op::Shutdown, internal::PosixShutdown},
});

bool PreallocateSlow(FileHandle* handle, PreallocateRequest* request) {
    if (handle == nullptr) {
        SetCode(kFileFailed);
        return false;
    }
    int32_t block = request != nullptr ? request->blockSize : 1000000;
    if (block < 1000000) {
        block = 1000000;
    } else if (block > 100000000) {
        block = 100000000;
    }
    StackReference below;
    GetFileStackBelowStreaming(below.get());
    FileInfo info{};
    uint64_t current = GetFileInfoOnStack(below.get(), handle, &info) ? info.size : 0;
    uint64_t target = request != nullptr ? request->size : current;
    bool result = true;
    if (target < current) {
        result = SetFileSizeOnStack(below.get(), handle, target, Origin::Start);
    } else {
        void* zeros = std::calloc(1, static_cast<size_t>(block));
        result = zeros != nullptr;
        while (result && current < target) {
            uint64_t left = target - current;
            uint32_t count = static_cast<uint32_t>(left < static_cast<uint64_t>(block) ? left : block);
            if (!WriteAtOnStack(below.get(), handle, zeros, current, &count)) {
                Post(kFileNotDone, "PreallocateSlow - filewrite - %s", 0, handle->path);
                result = false;
                break;
            }
            current += count;
            if (request->progress != nullptr && !request->progress(current, request->userData)) {
                request->status = PreallocateStatus::Cancelled;
                Post(kFileNotDone, "PreallocateSlow - canceled - %s", 0, handle->path);
                result = false;
            }
        }
        std::free(zeros);
    }
    if (result && request != nullptr) {
        request->status = PreallocateStatus::SizeReached;
    }
    return result;
}

bool Preallocate(const char* path, uint32_t flags, PreallocateRequest* request) {
    bool result = false;
    if (flags & OpenFlag::PreallocateFast) {
        FileHandle* handle = nullptr;
        if (Open(path, flags, &handle)) {
            result = PreallocateFast(handle, request);
            Close(handle);
        }
    }
    if ((flags & OpenFlag::PreallocateSlow) && !result) {
        StackReference below;
        GetFileStackBelowStreaming(below.get());
        FileHandle* handle = nullptr;
        result = false;
        if (OpenOnStack(below.get(), path, flags, &handle)) {
            result = PreallocateSlow(handle, request);
            CloseOnStack(below.get(), handle);
        }
    }
    return result;
}

}  // namespace Corvanth::File
