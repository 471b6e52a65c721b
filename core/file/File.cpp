/*
 * Packs the arguments of a call into an OpParams record, dispatches it and copies results out of
 * the record. The helpers that take a stack treat null as the global one: the plain functions pass
 * null on purpose, while the OnStack forms turn null away first so that they never fall through to
 * the global stack. A few functions, such as Reopen and ReadWholeFile, are built from the others
 * and add their own checks and error codes.
 */
#include "core/file/File.h"

#include <cstdlib>
#include <cstring>

#include "core/file/internal/Errors.h"
#include "core/file/internal/GlobalTop.h"

namespace Corvanth::File {
namespace {

// A reference to the global top for one call, released also when the
// dispatch ends by an exception.
class GlobalStack {
  public:
    bool Run(OpParams* params) { return DispatchFileStackOp(top_.get(), params); }

  private:
    GlobalTopReference top_;
};

bool Run(OpParams* params) {
    // The temporary lives until the end of the full expression, so the reference to the top is
    // held during the whole dispatch and dropped before the caller goes on.
    return GlobalStack().Run(params);
}

// On `stack`, or on the global stack when it is null.
bool RunOn(FileStackLayer** stack, OpParams* params) {
    return stack != nullptr ? DispatchFileStackOp(stack, params) : Run(params);
}

// Starts from a value-initialized record, so a field that the caller does not fill never holds
// leftover stack contents. Callers set only what their operation needs.
OpParams Record(uint32_t op) {
    OpParams p{};
    p.op = op;
    p.infoIndex = -1;
    return p;
}

// Its address also serves as a marker: GetHandleExtensionInfo compares against it to tell a failed
// query from a real record.
const FileInfo kNoInfo = {nullptr, ~0ull, 0, 0, 0, 0, 0, PathKind::Absent, false};

// On failure *handle keeps its old value, so callers must go by the boolean and not by the
// pointer. Reopen clears the pointer beforehand for this reason.
bool OpenWith(FileStackLayer** stack, const char* path, uint32_t flags, FileHandle** handle) {
    OpParams p = Record(Op::Open);
    p.path = path;
    p.flags = flags;
    p.handle = nullptr;
    bool ok = RunOn(stack, &p);
    if (ok && handle != nullptr) {
        *handle = p.handle;
    }
    return ok;
}

// The requested count has to be copied into the record before *count is zeroed, or the layers
// would be asked for 0 bytes. With *count at 100 and 40 bytes left in the file, a successful call
// leaves 40, a failed one 0. A null count asks for 0 bytes.
bool ReadAtWith(FileStackLayer** stack, FileHandle* handle, void* buffer, uint64_t offset, uint32_t* count,
                uint32_t ioFlags) {
    OpParams p = Record(Op::ReadAt);
    p.handle = handle;
    p.buffer = buffer;
    p.value = offset;
    p.count = count != nullptr ? *count : 0;
    p.ioFlags = ioFlags;
    if (count != nullptr) {
        *count = 0;
    }
    bool ok = RunOn(stack, &p);
    if (ok && count != nullptr) {
        *count = p.count;
    }
    return ok;
}

// Unlike a read, a failed write leaves *count at the number asked for, so it says nothing about
// bytes written unless the result is true.
bool WriteAtWith(FileStackLayer** stack, FileHandle* handle, const void* data, uint64_t offset,
                 uint32_t* count, uint32_t ioFlags) {
    OpParams p = Record(Op::WriteAt);
    p.handle = handle;
    // The record has one buffer pointer for both directions, hence the cast.
    p.buffer = const_cast<void*>(data);
    p.value = offset;
    p.count = count != nullptr ? *count : 0;
    p.ioFlags = ioFlags;
    bool ok = RunOn(stack, &p);
    if (ok && count != nullptr) {
        *count = p.count;
    }
    return ok;
}

// The layers fill the record's own buffer, and the caller's info is touched only on success, so it
// never holds a half-filled answer.
bool GetPathInfoWith(FileStackLayer** stack, const char* path, FileInfo* info) {
    OpParams p = Record(Op::GetInfo);
    p.path = path;
    p.handle = nullptr;
    p.infoMask = 0;
    p.info = &p.infoBuffer;
    bool ok = RunOn(stack, &p);
    if (ok && info != nullptr) {
        *info = p.infoBuffer;
    }
    return ok;
}

uint32_t PathTypeWith(FileStackLayer** stack, const char* path) {
    // Null is answered without a dispatch, so no layer sees it.
    if (path == nullptr) {
        return 0;
    }
    OpParams p = Record(Op::GetPathType);
    p.path = path;
    p.info = &p.infoBuffer;
    bool ok = RunOn(stack, &p);
    return ok ? p.infoBuffer.kind : 0;
}

// Serves operations whose only argument is the handle, here Close and Flush.
bool HandleOp(FileStackLayer** stack, uint32_t op, FileHandle* handle) {
    OpParams p = Record(op);
    p.handle = handle;
    return RunOn(stack, &p);
}

// Serves operations whose only argument is a path. For questions such as IsAbsolutePath and
// IsFileLocked the dispatch result is itself the answer, so false can mean "no" as well as "could
// not be determined".
bool PathOp(FileStackLayer** stack, uint32_t op, const char* path) {
    OpParams p = Record(op);
    p.path = path;
    return RunOn(stack, &p);
}

// Here info starts null and the dispatch is expected to point it at a record, which is then copied
// for the caller. If the dispatch succeeds but leaves it null, the result is true and *info is
// unchanged; ReadWholeFile zeroes its record first, so it would see size 0 and fail.
bool GetFileInfoWith(FileStackLayer** stack, FileHandle* handle, FileInfo* info) {
    OpParams p = Record(Op::GetInfo);
    p.path = nullptr;
    p.handle = handle;
    p.info = nullptr;
    bool ok = RunOn(stack, &p);
    if (ok && info != nullptr && p.info != nullptr) {
        *info = *p.info;
    }
    return ok;
}

bool SetFileSizeWith(FileStackLayer** stack, FileHandle* handle, uint64_t size, uint32_t origin) {
    OpParams p = Record(Op::SetFileSize);
    p.handle = handle;
    p.value = size;
    p.origin = origin;
    return RunOn(stack, &p);
}

bool MoveWith(FileStackLayer** stack, const char* from, const char* to) {
    OpParams p = Record(Op::Move);
    p.path = from;
    p.newPath = to;
    return RunOn(stack, &p);
}

bool CopyWith(FileStackLayer** stack, const char* from, const char* to, bool overwrite) {
    OpParams p = Record(Op::Copy);
    p.path = from;
    p.newPath = to;
    p.overwrite = overwrite;
    return RunOn(stack, &p);
}

bool GetWorkingDirectoryWith(FileStackLayer** stack, char* buffer, int size) {
    // Emptied before the dispatch, so a caller that ignores a failure finds an empty string and
    // not old contents.
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
    OpParams p = Record(Op::GetWorkingDirectory);
    p.outBuffer = buffer;
    p.outSize = static_cast<uint32_t>(size);
    return RunOn(stack, &p);
}

}  // namespace

bool Open(const char* path, uint32_t flags, FileHandle** handle) {
    return OpenWith(nullptr, path, flags, handle);
}

bool Close(FileHandle* handle) {
    return HandleOp(nullptr, Op::Close, handle);
}

// Follows the same count rules as ReadAtWith, but passes no offset.
bool Read(FileHandle* handle, void* buffer, uint32_t* count) {
    OpParams p = Record(Op::Read);
    p.handle = handle;
    p.buffer = buffer;
    p.count = count != nullptr ? *count : 0;
    p.ioFlags = 0;
    if (count != nullptr) {
        *count = 0;
    }
    bool ok = Run(&p);
    if (ok && count != nullptr) {
        *count = p.count;
    }
    return ok;
}

// A short read counts as failure here: asked for 16 with 10 left, Read succeeds with n at 10 and
// the answer is false. The bytes that did arrive stay in the buffer.
bool ReadExact(FileHandle* handle, void* buffer, uint32_t count) {
    uint32_t n = count;
    return Read(handle, buffer, &n) && n == count;
}

bool ReadAt(FileHandle* handle, void* buffer, uint64_t offset, uint32_t* count, uint32_t ioFlags) {
    return ReadAtWith(nullptr, handle, buffer, offset, count, ioFlags);
}

// As ReadExact, for a given offset. The default ioFlags of 0 come from the header.
bool ReadAtExact(FileHandle* handle, void* buffer, uint64_t offset, uint32_t count, uint32_t ioFlags) {
    uint32_t n = count;
    return ReadAt(handle, buffer, offset, &n, ioFlags) && n == count;
}

// As in WriteAtWith, *count is left alone on failure.
bool Write(FileHandle* handle, const void* data, uint32_t* count) {
    OpParams p = Record(Op::Write);
    p.handle = handle;
    p.buffer = const_cast<void*>(data);
    p.count = count != nullptr ? *count : 0;
    p.value = ~0ull;  // the current position
    bool ok = Run(&p);
    if (ok && count != nullptr) {
        *count = p.count;
    }
    return ok;
}

bool WriteAt(FileHandle* handle, const void* data, uint64_t offset, uint32_t* count, uint32_t ioFlags) {
    return WriteAtWith(nullptr, handle, data, offset, count, ioFlags);
}

bool Flush(FileHandle* handle) {
    return HandleOp(nullptr, Op::Flush, handle);
}

bool GetFileInfo(FileHandle* handle, FileInfo* info) {
    return GetFileInfoWith(nullptr, handle, info);
}

bool GetPathInfo(const char* path, FileInfo* info) {
    return GetPathInfoWith(nullptr, path, info);
}

// Returns the pointer the dispatch put into the record, not a copy. It must not be pointed at
// p.infoBuffer, which dies with this call. The result depends on the handle and should not be used
// after Close.
const FileInfo* GetHandleInfo(FileHandle* handle) {
    OpParams p = Record(Op::GetInfo);
    p.path = nullptr;
    p.handle = handle;
    p.info = nullptr;
    p.infoMask = 0;
    if (!Run(&p) || p.info == nullptr) {
        return &kNoInfo;
    }
    return p.info;
}

const FileInfo* GetHandleExtensionInfo(FileHandle* handle) {
    const FileInfo* info = GetHandleInfo(handle);
    // The checks run before the extension is read, so a null handle gives the plain record back. A
    // failed query also returns early, which means an extension is consulted only when the
    // handle's own information could be had.
    if (info == &kNoInfo || handle == nullptr || handle->extension == nullptr) {
        return info;
    }
    return &handle->extension->info;
}

uint32_t GetPathType(const char* path) {
    return PathTypeWith(nullptr, path);
}

// False covers a folder, a missing path and a failed dispatch alike, so it does not prove that the
// path is absent. The same holds for IsDirectory.
bool IsFile(const char* path) {
    return GetPathType(path) == PathKind::File;
}

bool IsDirectory(const char* path) {
    return GetPathType(path) == PathKind::Directory;
}

bool Delete(const char* path) {
    return PathOp(nullptr, Op::Delete, path);
}

bool Move(const char* from, const char* to) {
    return MoveWith(nullptr, from, to);
}

bool Copy(const char* from, const char* to, bool overwrite) {
    return CopyWith(nullptr, from, to, overwrite);
}

bool CreateDirectory(const char* path, bool recursive, bool clearUmask) {
    OpParams p = Record(Op::CreateDirectory);
    p.path = path;
    p.recursive = recursive;
    p.clearUmask = clearUmask;
    return Run(&p);
}

bool RemoveDirectory(const char* path) {
    OpParams p = Record(Op::RemoveDirectory);
    p.path = path;
    // Contents are not removed along with the folder; RemoveDirectoryTree empties it first and
    // then calls this.
    p.recursive = false;
    return Run(&p);
}

bool SetFileSize(FileHandle* handle, uint64_t size, uint32_t origin) {
    return SetFileSizeWith(nullptr, handle, size, origin);
}

bool Seek(FileHandle* handle, int64_t offset, uint32_t origin) {
    OpParams p = Record(Op::Seek);
    p.handle = handle;
    // The record's value is unsigned, so a negative offset travels as its two's complement: -1
    // becomes all ones, and casting back to int64_t restores it.
    p.value = static_cast<uint64_t>(offset);
    p.origin = origin;
    return Run(&p);
}

// Passes an offset of 0 from the current position and takes the answer from the same value field.
// *position is unchanged on failure.
bool GetPosition(FileHandle* handle, uint64_t* position) {
    OpParams p = Record(Op::GetPosition);
    p.handle = handle;
    p.value = 0;
    p.origin = Origin::Current;
    bool ok = Run(&p);
    if (ok && position != nullptr) {
        *position = p.value;
    }
    return ok;
}

bool SetFileTime(FileHandle* handle, int64_t time) {
    OpParams p = Record(Op::SetInfo);
    p.handle = handle;
    p.info = &p.infoBuffer;
    p.infoBuffer.modificationTime = time;
    // The rest of infoBuffer is just its initial state. The mask names the one field that carries
    // a request, so leaving it out or widening it would misstate what is to change.
    p.infoMask = InfoMask::ModificationTime;
    return Run(&p);
}

bool SetAttributes(const char* path, uint32_t attributes, bool doNotFollowLinks) {
    OpParams p = Record(Op::SetInfo);
    p.path = path;
    // Bit 1 in flags carries "do not follow links", the same encoding that ProcessDirFast uses.
    p.flags = doNotFollowLinks ? 1 : 0;
    p.info = &p.infoBuffer;
    p.infoBuffer.attributes = attributes;
    p.infoMask = InfoMask::Attributes;
    return Run(&p);
}

bool SetHandleFlags(FileHandle* handle, uint32_t flags) {
    OpParams p = Record(Op::SetHandleFlags);
    p.handle = handle;
    p.flags = flags;
    return Run(&p);
}

bool GetWorkingDirectory(char* buffer, int size) {
    return GetWorkingDirectoryWith(nullptr, buffer, size);
}

bool SetWorkingDirectory(const char* path) {
    return PathOp(nullptr, Op::SetWorkingDirectory, path);
}

// Runs the callback on the calling thread before returning, which is why the context may be a
// local variable of the caller, as in the directory walks.
bool ProcessDirFast(const char* path, void* context, DirCallback callback, bool doNotFollowLinks) {
    OpParams p = Record(Op::ProcessDirFast);
    p.path = path;
    p.context = context;
    p.callback = callback;
    p.flags = doNotFollowLinks ? 1 : 0;
    return Run(&p);
}

// A result of 0 can mean a full file system or a failure; the two cannot be told apart by the
// value.
uint64_t GetFreeSpace(const char* path) {
    OpParams p = Record(Op::GetFreeSpace);
    p.path = path;
    p.value = 0;
    return Run(&p) ? p.value : 0;
}

uint64_t GetRootLength(const char* path) {
    OpParams p = Record(Op::GetRootLength);
    p.path = path;
    p.value = 0;
    return Run(&p) ? p.value : 0;
}

bool IsAbsolutePath(const char* path) {
    return PathOp(nullptr, Op::IsAbsolutePath, path);
}

bool IsFileLocked(const char* path) {
    return PathOp(nullptr, Op::IsFileLocked, path);
}

bool GetRealPath(const char* path, char* buffer, uint32_t size, bool resolveLinks) {
    OpParams p = Record(Op::GetRealPath);
    p.path = path;
    p.outBuffer = buffer;
    p.outSize = size;
    p.resolveLinks = resolveLinks;
    return Run(&p);
}

bool QueryLayer(const char* path) {
    OpParams p = Record(Op::QueryLayer);
    p.path = path;
    p.answer = false;
    // Needs both a successful dispatch and a positive answer, so an operation that fails in
    // dispatch reads as "no".
    return Run(&p) && p.answer;
}

bool Operation104(FileHandle* handle, bool enable) {
    OpParams p = Record(Op::Operation104);
    p.handle = handle;
    p.enable = enable;
    return Run(&p);
}

bool Operation108(FileHandle* handle, uint64_t offset, uint64_t length) {
    OpParams p = Record(Op::Operation108);
    p.handle = handle;
    p.value = offset;
    p.length = length;
    return Run(&p);
}

// Failures before the Close leave the old handle open and in place. Once Close has run the old
// handle is gone, and a failed Open leaves *handle null.
bool Reopen(FileHandle** handle) {
    if (handle == nullptr || *handle == nullptr) {
        internal::SetCode(kFileFailed);
        return false;
    }
    // Path and flags are taken first because the handle they are read from does not survive Close.
    char* path = strdup((*handle)->path);
    uint32_t flags = (*handle)->openFlags;
    if (path == nullptr) {
        internal::SetCode(kFileFailed);
        return false;
    }
    // The answer is ignored, as the handle cannot be used again either way. Clearing the pointer
    // next keeps a failed Open from leaving the caller with a dangling one.
    Close(*handle);
    *handle = nullptr;
    bool ok = Open(path, flags, handle);
    std::free(path);
    return ok;
}

bool ReadWholeFile(FileHandle* handle, char** buffer, uint32_t* length) {
    FileInfo info{};
    if (buffer == nullptr || !GetFileInfo(handle, &info)) {
        return false;
    }
    uint64_t size = info.size;
    // Sizes with the top bit set are refused together with empty files; the all-ones size in
    // kNoInfo is one such value. No error code is set on this path.
    if (size == 0 || (size >> 63) != 0) {
        return false;
    }
    // Reads carry 32-bit counts: 4 GiB or more cannot be read in one piece.
    if (size >= 0x100000000ull) {
        internal::SetCode(kFileFailed);
        return false;
    }
    // One byte more than the file holds, for the NUL: a file of 10 bytes gets 11, with the NUL at
    // data[10].
    auto* data = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (data == nullptr) {
        internal::SetCode(kFileFailed);
        return false;
    }
    // Reads from offset 0 whatever the current position is. If the file has shrunk since its size
    // was taken, the read comes up short, the buffer is freed and the caller's pointers stay
    // untouched.
    if (!ReadAtExact(handle, data, 0, static_cast<uint32_t>(size))) {
        std::free(data);
        return false;
    }
    data[size] = '\0';
    *buffer = data;
    if (length != nullptr) {
        *length = static_cast<uint32_t>(size);
    }
    return true;
}

uint32_t GetPathTypeOnStack(FileStackLayer** stack, const char* path) {
    // PathTypeWith would take a null stack for the global one, so it is stopped here. The other
    // OnStack forms do the same with a short-circuiting &&.
    if (stack == nullptr) {
        return 0;
    }
    return PathTypeWith(stack, path);
}

bool OpenOnStack(FileStackLayer** stack, const char* path, uint32_t flags, FileHandle** handle) {
    return stack != nullptr && OpenWith(stack, path, flags, handle);
}

bool CloseOnStack(FileStackLayer** stack, FileHandle* handle) {
    return stack != nullptr && HandleOp(stack, Op::Close, handle);
}

bool FlushOnStack(FileStackLayer** stack, FileHandle* handle) {
    return stack != nullptr && HandleOp(stack, Op::Flush, handle);
}

bool GetFileInfoOnStack(FileStackLayer** stack, FileHandle* handle, FileInfo* info) {
    return stack != nullptr && GetFileInfoWith(stack, handle, info);
}

bool GetPathInfoOnStack(FileStackLayer** stack, const char* path, FileInfo* info) {
    return stack != nullptr && GetPathInfoWith(stack, path, info);
}

bool SetFileSizeOnStack(FileStackLayer** stack, FileHandle* handle, uint64_t size, uint32_t origin) {
    return stack != nullptr && SetFileSizeWith(stack, handle, size, origin);
}

bool DeleteOnStack(FileStackLayer** stack, const char* path) {
    return stack != nullptr && PathOp(stack, Op::Delete, path);
}

bool CopyOnStack(FileStackLayer** stack, const char* from, const char* to, bool overwrite) {
    return stack != nullptr && CopyWith(stack, from, to, overwrite);
}

bool MoveOnStack(FileStackLayer** stack, const char* from, const char* to) {
    return stack != nullptr && MoveWith(stack, from, to);
}

bool IsAbsolutePathOnStack(FileStackLayer** stack, const char* path) {
    return stack != nullptr && PathOp(stack, Op::IsAbsolutePath, path);
}

// With a null stack the helper is never entered, so the buffer is not emptied either.
bool GetWorkingDirectoryOnStack(FileStackLayer** stack, char* buffer, int size) {
    return stack != nullptr && GetWorkingDirectoryWith(stack, buffer, size);
}

// The zeroing of *count happens in ReadAtWith, so a null stack returns false with *count still at
// the number asked for.
bool ReadAtOnStack(FileStackLayer** stack, FileHandle* handle, void* buffer, uint64_t offset, uint32_t* count,
                   uint32_t ioFlags) {
    return stack != nullptr && ReadAtWith(stack, handle, buffer, offset, count, ioFlags);
}

// Takes the count by value, so the number of bytes read is lost: true does not mean that all of
// them arrived. Use the pointer form where a short read matters.
bool ReadAtOnStack(FileStackLayer** stack, FileHandle* handle, void* buffer, uint64_t offset, uint32_t count,
                   uint32_t ioFlags) {
    // Passing &count selects the pointer overload, so this does not call itself.
    return ReadAtOnStack(stack, handle, buffer, offset, &count, ioFlags);
}

bool WriteAtOnStack(FileStackLayer** stack, FileHandle* handle, const void* data, uint64_t offset,
                    uint32_t* count, uint32_t ioFlags) {
    return stack != nullptr && WriteAtWith(stack, handle, data, offset, count, ioFlags);
}

// The written count is dropped here as well, so a caller that must know it needs the pointer form.
bool WriteAtOnStack(FileStackLayer** stack, FileHandle* handle, const void* data, uint64_t offset,
                    uint32_t count, uint32_t ioFlags) {
    return WriteAtOnStack(stack, handle, data, offset, &count, ioFlags);
}

}  // namespace Corvanth::File
