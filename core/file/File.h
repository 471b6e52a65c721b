// The file API: the flat functions through which the core's file operations
// open, read, write, inspect, move and delete files and folders. Each fills one
// OpParams record, runs it through the global file stack (FileStack.h), or
// through a given one for the ...OnStack forms, and answers the dispatcher's
// boolean; what happens is decided by the layers (by default the Posix layer,
// PosixLayer.h). Outputs are written back only on success; in/out counts of
// reads are zeroed first. Failures leave their reason in the calling thread's
// error code (FileError.h) and error trace: that per-thread state is the
// boundary of this API.
//
// Not every file access of the program goes through it: the core log's files
// (core/log: CoreLog.cpp with fopen, the log sinks with std::fstream), the
// assertion log (core/system/ProcessFolders.cpp, fopen), the system version
// (core/system/SystemVersion.cpp, fopen), the folder permission checks and
// repairs (Folders.cpp) and platform/ call the system directly, so no layer of
// the stack sees them.
//
// Ownership: a FileHandle from Open is the caller's until Close (on the Posix
// layer the handle is gone after Close whatever it answers). ReadWholeFile's
// buffer is the caller's to free(). Threads: any thread may call any function;
// one handle is used by one thread at a time.
#pragma once

#include <cstdint>

#include "core/file/FileError.h"
#include "core/file/FileHandle.h"
#include "core/file/FileStack.h"

namespace Corvanth::File {

bool Open(const char* path, uint32_t flags, FileHandle** handle);
bool Close(FileHandle* handle);
// `*count`: bytes asked for; set to 0 first, the bytes read on success (fewer at
// the end of the file, which is still a success).
bool Read(FileHandle* handle, void* buffer, uint32_t* count);
bool ReadExact(FileHandle* handle, void* buffer, uint32_t count);
bool ReadAt(FileHandle* handle, void* buffer, uint64_t offset, uint32_t* count, uint32_t ioFlags = 0);
bool ReadAtExact(FileHandle* handle, void* buffer, uint64_t offset, uint32_t count, uint32_t ioFlags = 0);
// `*count`: bytes to write; the bytes written on success. Write writes at the
// current position.
bool Write(FileHandle* handle, const void* data, uint32_t* count);
bool WriteAt(FileHandle* handle, const void* data, uint64_t offset, uint32_t* count, uint32_t ioFlags = 0);
bool Flush(FileHandle* handle);

bool GetFileInfo(FileHandle* handle, FileInfo* info);
bool GetPathInfo(const char* path, FileInfo* info);
// The handle's own information record; never null: on failure a static record
// whose size is all ones and whose other fields are 0 (kind 0).
const FileInfo* GetHandleInfo(FileHandle* handle);
// The same, preferring the information of the handle's extension record.
const FileInfo* GetHandleExtensionInfo(FileHandle* handle);
// A PathKind: absent also for null or a failed dispatch.
uint32_t GetPathType(const char* path);
bool IsFile(const char* path);
bool IsDirectory(const char* path);

bool Delete(const char* path);
// Refuses an existing target; across file systems it copies and deletes.
bool Move(const char* from, const char* to);
bool Copy(const char* from, const char* to, bool overwrite);
// `clearUmask` is carried to the layers; the Posix layer never changes the
// process umask (folders are made 0777 as reduced by it).
bool CreateDirectory(const char* path, bool recursive, bool clearUmask = false);
bool RemoveDirectory(const char* path);
// `origin`: an Origin (Start, Current; any other value counts from the End).
bool SetFileSize(FileHandle* handle, uint64_t size, uint32_t origin);
bool Seek(FileHandle* handle, int64_t offset, uint32_t origin);
bool GetPosition(FileHandle* handle, uint64_t* position);
// `time`: nanoseconds since 2000-01-01 UTC.
bool SetFileTime(FileHandle* handle, int64_t time);
// `attributes`: Attribute::ReadOnly, or not (Attribute::Normal). With
// `doNotFollowLinks` the entry itself is changed, never what a symbolic link
// leads to: a link fails (code 8) and keeps its target as it was.
bool SetAttributes(const char* path, uint32_t attributes, bool doNotFollowLinks = false);
bool SetHandleFlags(FileHandle* handle, uint32_t flags);
// The buffer is emptied first.
bool GetWorkingDirectory(char* buffer, int size);
bool SetWorkingDirectory(const char* path);
// Calls `callback` for every entry but "." and ".."; true when all were visited.
bool ProcessDirFast(const char* path, void* context, DirCallback callback, bool doNotFollowLinks);
// Free bytes on the path's file system (nearest existing ancestor); 0 on failure.
uint64_t GetFreeSpace(const char* path);
uint64_t GetRootLength(const char* path);
bool IsAbsolutePath(const char* path);
bool IsFileLocked(const char* path);
// The canonical path: made absolute, '\\' to '/', "." and ".." folded (a ".."
// removes the name before it and stays at the root), links resolved when asked.
// A result that does not fit the buffer, or a relative path whose working
// folder does not, fails with FileErrorFromErrno(ENAMETOOLONG) and an empty
// buffer; a working folder that cannot be had fails with kFileFailed.
bool GetRealPath(const char* path, char* buffer, uint32_t size, bool resolveLinks);
// Operations no layer of the core handles (false on the default stack).
bool QueryLayer(const char* path);
bool Operation104(FileHandle* handle, bool enable);
bool Operation108(FileHandle* handle, uint64_t offset, uint64_t length);

// Closes the handle and opens its path again with the same flags into `*handle`.
bool Reopen(FileHandle** handle);
// Reads the whole file into a malloc'ed buffer with a NUL after the data. Fails
// (nothing allocated) for an empty file and for 4 GiB or more (code 8).
bool ReadWholeFile(FileHandle* handle, char** buffer, uint32_t* length);

// Forms that run on a given stack (for example the one below the streaming
// layer, or the one a layer's operation came in on: EntryStack). A null stack
// fails (0 for GetPathTypeOnStack).
uint32_t GetPathTypeOnStack(FileStackLayer** stack, const char* path);
bool OpenOnStack(FileStackLayer** stack, const char* path, uint32_t flags, FileHandle** handle);
bool CloseOnStack(FileStackLayer** stack, FileHandle* handle);
bool FlushOnStack(FileStackLayer** stack, FileHandle* handle);
bool GetFileInfoOnStack(FileStackLayer** stack, FileHandle* handle, FileInfo* info);
bool GetPathInfoOnStack(FileStackLayer** stack, const char* path, FileInfo* info);
bool SetFileSizeOnStack(FileStackLayer** stack, FileHandle* handle, uint64_t size, uint32_t origin);
bool DeleteOnStack(FileStackLayer** stack, const char* path);
bool CopyOnStack(FileStackLayer** stack, const char* from, const char* to, bool overwrite);
bool MoveOnStack(FileStackLayer** stack, const char* from, const char* to);
bool IsAbsolutePathOnStack(FileStackLayer** stack, const char* path);
bool GetWorkingDirectoryOnStack(FileStackLayer** stack, char* buffer, int size);
bool ReadAtOnStack(FileStackLayer** stack, FileHandle* handle, void* buffer, uint64_t offset, uint32_t* count,
                   uint32_t ioFlags = 0);
bool ReadAtOnStack(FileStackLayer** stack, FileHandle* handle, void* buffer, uint64_t offset, uint32_t count,
                   uint32_t ioFlags = 0);
bool WriteAtOnStack(FileStackLayer** stack, FileHandle* handle, const void* data, uint64_t offset,
                    uint32_t* count, uint32_t ioFlags = 0);
bool WriteAtOnStack(FileStackLayer** stack, FileHandle* handle, const void* data, uint64_t offset,
                    uint32_t count, uint32_t ioFlags = 0);

}  // namespace Corvanth::File
