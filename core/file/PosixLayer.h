// The Posix layer: the bottom working layer of the file stack, and a leaf. Its
// table (`FileStack_Posix`, declared in FileStack.h) turns each operation record
// into POSIX calls; it owns the open-file record (FileHandle.h), converts between
// core time (nanoseconds since 2000-01-01 UTC) and POSIX seconds, and reports
// failures through the thread's error code (FileError.h), system error and error
// post (severity 1).
//
// The layer's own code (PosixLayer.cpp) never runs an operation on a stack. The
// slots that need other operations (Copy; Move across file systems;
// GetRealPath's working folder; ProcessDirFast's link targets; SetHandleFlags'
// flush; IsFileLocked) sit above it (CompoundOps.cpp), written on the public
// file API and run on the stack the operation came in on.
//
// Ownership: Open allocates a FileHandle (one block: the record, then the path);
// Close frees it. Threads: the layer keeps no lock; separate handles may be used
// from separate threads, one handle from one thread at a time.
#pragma once

#include <cstdint>

namespace Corvanth::File {

// The process-wide exclusive-lock switch (off at start): while on, an open for
// write through OpenFlag::Write without OpenFlag::Shared takes an exclusive lock
// that other processes' such opens are refused. Answers the old value. The
// switch is seen by every thread; OpenFlag::LockExclusive asks the same of one
// open only.
bool SetExclusiveLockOnOpen(bool on);

// Core time <-> POSIX seconds (signed 32-bit, clamped).
int64_t PosixSecondsToCoreTime(int32_t seconds);
int32_t CoreTimeToPosixSeconds(int64_t coreTime);

// The Posix layer's GetPathType without the stack: a PathKind.
uint32_t PosixPathType(const char* path);

}  // namespace Corvanth::File
