// One property of an open file or of an archive: names, sizes, positions,
// flags and digests of an HSFILE, writes, seeks and flushes through its
// layers, the handle-record release, the fast-copy test, and the archive
// accessors that callers read by handle.
//
// A null handle or one without a record gives the value each call names.
// File calls touch only their own record and are used by one thread at a
// time per handle; archive calls take a reference on the archive for their
// duration (an invalid handle gives the failure value and error 6).
#pragma once

#include <cstdint>

#include "archive/IOStack.h"

namespace Corvanth::Dunvex {

const char* SFileGetFileName(HSFILE file);
bool SFileCopyFileName(HSFILE file, char* buffer, int size);
std::int64_t SFileGetFileSize(HSFILE file);
// True when the entry has an MD5 (not all zero); the out is zero otherwise.
bool SFileGetFileMD5(HSFILE file, std::uint8_t md5[16]);
std::uint32_t SFileGetFileFlags(HSFILE file);
// Writes at the position and moves it by `length` on success.
bool SFileWriteFile(HSFILE file, const void* buffer, std::uint32_t length);
// Writes at `offset`; the position stays.
bool SFileWriteFileAt(HSFILE file, const void* buffer, std::uint64_t offset, std::uint32_t length);
std::int64_t SFileGetFilePointer(HSFILE file);
void SFileSetFilePointer(HSFILE file, std::uint64_t position);
// `origin` 0 start, 1 position, 2 size; a negative result becomes 0. Stores
// and gives the new position.
std::int64_t SFileSeekFile(HSFILE file, std::int64_t offset, int origin);
bool SFileSetFileSize(HSFILE file, std::uint64_t size);
bool SFileFlushFile(HSFILE file);
bool SFileDiscardFile(HSFILE file);
bool SFileDiscardAndCloseFile(HSFILE file);
// The handle of the archive the file belongs to; 0 for a loose file.
ArchiveHandle SFileGetFileArchive(HSFILE file);

// Drops the handle's record reference; the holder forgets the record when it
// was the last. Gives the references left.
std::int32_t ReleaseHandleRecord(HSFILE file);
// Whether a file's stored bytes can be copied as they are into the target
// archive: no range, no open flag 0x100000, not enciphered, both archives
// backed by files with one sector size.
bool CanCopyFileFast(HSFILE source, ArchiveHandle target, std::uint32_t openFlags, std::uint64_t range);
// GetFileBlockEntry's kind (0 to 3, a delete marker as 0) with `*entry` the
// block entry found in an archive.
int GetFileBlockEntryResult(ArchiveHandle handle, const char* name, std::uint32_t openFlags,
                            FileBlockEntry* entry);

// 4096 for an invalid handle.
std::uint32_t SFileGetSectorSize(ArchiveHandle handle);
// The header's MD5 chunk size when the header is 208 bytes long, else 0.
std::uint32_t SFileGetRawChunkSize(ArchiveHandle handle);
std::uint32_t SFileGetHeaderSize(ArchiveHandle handle);
bool SFileGetArchiveName(ArchiveHandle handle, char* buffer, int size);
// The name; "name#prefix" for a view; the folder for a directory archive.
bool SFileGetArchiveFullName(ArchiveHandle handle, char* buffer, int size);
bool SFileGetArchivePriority(ArchiveHandle handle, std::uint32_t* priority);
bool SFileIsArchiveView(ArchiveHandle handle, bool* isView);
// `*isFile` = the handle is valid and backed by an archive file; always true.
bool SFileIsArchiveFile(ArchiveHandle handle, bool* isFile);
bool SFileGetArchiveOffset(ArchiveHandle handle, std::uint64_t* offset);
// The MD5 chunk size given at creation; 0 when invalid.
std::uint32_t SFileGetCreateChunkSize(ArchiveHandle handle);
// The lookup locale and platform (under the archive lock).
std::uint16_t SFileGetLocale(ArchiveHandle handle);
void SFileSetLocale(ArchiveHandle handle, std::uint16_t locale);
void SFileSetPlatform(ArchiveHandle handle, std::uint8_t platform);
std::uint32_t SFileGetSearchFlags(ArchiveHandle handle);
void SFileSetSearchFlags(ArchiveHandle handle, std::uint32_t flags);
// Counts disables: the lookup skips the archive while the count is above 0.
bool SFileEnableArchiveSearch(ArchiveHandle handle, bool enable);
bool SFileGetChecksumFlags(ArchiveHandle handle, std::uint32_t* flags);
bool SFileSetChecksumFlags(ArchiveHandle handle, std::uint32_t flags);
// The compression types of new sectors.
void SFileSetCompressionTypes(ArchiveHandle handle, std::uint32_t count, const std::uint16_t* types);
// Flush on the archive file; true for a directory archive.
bool SFileFlushArchive(ArchiveHandle handle);
// Reopens the archive file by its name, under the archive lock.
void SFileReopenArchive(ArchiveHandle handle);
// Closes without writing changes: the close hook is dropped and the archive
// file told to discard.
void SFileCloseArchiveDiscard(ArchiveHandle handle);
// A new handle on the archive's file record; false for a directory archive.
bool SFileDuplicateArchiveFile(ArchiveHandle handle, HSFILE* out);
// The file-stack file under an open file (its archive's for an archived file).
File::FileHandle* SFileGetFileHandle(HSFILE file);
// Reopens a file record by its name; nothing without a stack.
void SFileReopenFile(ArchiveFileRecord* record);

}  // namespace Corvanth::Dunvex
