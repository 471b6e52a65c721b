// The Posix layer's handlers and the POSIX steps of its compound operations,
// for the unit that builds the Posix table (CompoundOps.cpp). Everything here is
// a leaf: it calls the system, never a stack.
#pragma once

#include <cstdint>
#include <string>

#include "core/file/FileHandle.h"
#include "core/file/FileStack.h"

namespace Corvanth::File::internal {

// Slot handlers that need no other operation.
bool PosixQueryLayer(FileStackLayer** self, OpParams* p);
bool PosixSetWorkingDirectory(FileStackLayer** self, OpParams* p);
bool PosixClose(FileStackLayer** self, OpParams* p);
bool PosixUnsupported(FileStackLayer** self, OpParams* p);
bool PosixGetWorkingDirectory(FileStackLayer** self, OpParams* p);
bool PosixGetPathType(FileStackLayer** self, OpParams* p);
bool PosixFlush(FileStackLayer** self, OpParams* p);
bool PosixGetInfo(FileStackLayer** self, OpParams* p);
bool PosixGetFreeSpace(FileStackLayer** self, OpParams* p);
bool PosixGetPosition(FileStackLayer** self, OpParams* p);
bool PosixGetRootLength(FileStackLayer** self, OpParams* p);
bool PosixIsAbsolutePath(FileStackLayer** self, OpParams* p);
bool PosixCreateDirectory(FileStackLayer** self, OpParams* p);
bool PosixOpen(FileStackLayer** self, OpParams* p);
bool PosixRead(FileStackLayer** self, OpParams* p);
bool PosixReadAt(FileStackLayer** self, OpParams* p);
bool PosixRemoveDirectory(FileStackLayer** self, OpParams* p);
bool PosixSetFileSize(FileStackLayer** self, OpParams* p);
bool PosixSetInfo(FileStackLayer** self, OpParams* p);
bool PosixSeek(FileStackLayer** self, OpParams* p);
bool PosixFalse(FileStackLayer** self, OpParams* p);
bool PosixDelete(FileStackLayer** self, OpParams* p);
bool PosixWrite(FileStackLayer** self, OpParams* p);
bool PosixWriteAt(FileStackLayer** self, OpParams* p);
bool PosixShutdown(FileStackLayer** self, OpParams* p);

// Move's own step: refuses an existing target (code 8) and renames. True when
// renamed; false otherwise, with `*crossDevice` set and no code when the paths
// lie on different file systems (the caller copies and deletes), code 8 for any
// other failure.
bool PosixRename(const OpParams* p, bool* crossDevice);

// ProcessDirFast's walk. `linkKind` answers the PathKind of a followed link's
// resolved target (PathKind::Absent skips the entry).
using LinkKindOf = uint32_t (*)(const char* resolvedTarget, void* context);
bool PosixWalkDirectory(const OpParams* p, LinkKindOf linkKind, void* linkContext);

// GetRealPath's text work: `prefix` (the working folder with a trailing '/',
// or "" for an absolute path) and the path, separators made '/', "." and ".."
// folded, links resolved when asked, into p->outBuffer; a result that does not
// fit fails with the name-too-long code and an empty buffer. The caller
// checked the record's arguments.
bool PosixCanonicalPath(const std::string& prefix, const OpParams* p);

// SetHandleFlags' own step, after the flush: applies OpenFlag::Uncached.
bool PosixApplyHandleFlags(FileHandle* handle, uint32_t flags);

}  // namespace Corvanth::File::internal
