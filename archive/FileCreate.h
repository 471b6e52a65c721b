// Creating files: a loose file on disk (also the form a directory archive
// gives), made with its missing folders, and the record open for writing
// that backs it.
//
// The library writes where it is told: a caller that builds the path from an
// archive name refuses unsafe names itself. Folders are created 0777 and
// files 0666, both as reduced by the process umask, which the library never
// changes. Every handle returned is closed once with SFileCloseFile (or
// SFileDiscardAndCloseFile). Any thread may call; a handle is used by one
// thread at a time unless it was opened with the mutex layer (flag 0x20).
#pragma once

#include <cstdint>

#include "archive/IOStack.h"

namespace Corvanth::Dunvex {

// Bits of the creation word that are not block flags.
enum CreateFlag : std::uint32_t {
    kCreateReplace = 0x1,  // loose files: create-always instead of create-new
    kCreateLoose = 0x2,
    kCreateWithMutex = 0x20,
};

// A name holding CR or LF fails without an error code. Flag 2 makes a loose
// file (a relative name below the base path); a directory archive (or a view
// of one) makes one below its folder. Entries inside an archive file are not
// made here: that call fails.
bool SFileCreateFile(ArchiveHandle handle, const char* name, std::uint32_t size, std::uint32_t flags,
                     HSFILE* out);
// Makes the path's missing folders, then the file (flag 1: emptied when it
// exists; else refused when it exists). Failure sets 1006 without a post.
bool CreateLooseFile(std::uint32_t flags, const char* path, HSFILE* out);
// The file at `path` created for reading and writing (flag 1 create-always,
// else create-new; flag 0x20 adds the mutex layer); null on failure.
HSFILE OpenArchiveFileForCreate(const char* path, std::uint32_t createFlags);

}  // namespace Corvanth::Dunvex
