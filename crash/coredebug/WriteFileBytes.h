// The core debug code's file writing, which every report writer of the program
// uses: the application's crash report and the core's own error reports.
//
// One call writes the given bytes through the file API at the handle's
// position. Any thread may call it for a handle it owns.
#pragma once

#include <cstdint>

#include "core/file/FileHandle.h"

namespace Corvanth::Debug {

// True when the file API wrote all `length` bytes.
bool WriteFileBytes(Corvanth::File::FileHandle* handle, const void* data, uint32_t length);

}  // namespace Corvanth::Debug
