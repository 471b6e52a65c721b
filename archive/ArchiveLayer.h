// The base layers of the IO stacks over a file stored inside an archive (the
// archive layer, "dunvex_read" in its messages) and over a byte buffer in
// memory (the memory layer), and the opener of memory files.
//
// The archive layer's Open copies the file's block entry into the record,
// takes references on the archives it belongs to, and builds the file's IO
// handler (IOHandler.h) and error handler (ErrorHandler.h) in the record's
// rooms; Close destroys both in place and gives the references back. The
// memory layer reads and writes a `MemoryBuffer`, its own (owned, freed at
// Close) or the opener's (never freed). Templates are constant; a record's
// state lives in the record. Threads: as for any record (IOStack.h).
#pragma once

#include <cstdint>
#include <vector>

#include "archive/IOStack.h"

namespace Corvanth::Dunvex {

// The bytes of a memory file. Bytes never written read as zeros.
struct MemoryBuffer {
    std::vector<std::uint8_t> bytes;
};

// The size a memory file starts with when the opener gives no buffer.
inline constexpr std::uint32_t kMemoryFileInitialSize = 32768;

const System_Dunvex::IOLayer* ArchiveLayerTemplate();
const System_Dunvex::IOLayer* MemoryLayerTemplate();

// A new handle on a memory file over `buffer` (kept by the caller, who keeps
// it alive longer than the file), or over a new zeroed buffer of 32768 bytes
// when null. False, with *out null, when the open fails.
bool OpenMemoryFile(HSFILE* out, MemoryBuffer* buffer);

}  // namespace Corvanth::Dunvex
