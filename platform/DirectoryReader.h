// Reading a folder's entries with the type the listing gives each one. Some
// file systems give none (DT_UNKNOWN: XFS without the type feature, several
// network and FUSE mounts), and a caller must then look the entry up itself. A
// test switch makes every entry read as of unknown type, so that those callers'
// paths can be tried on a file system that reports types.
//
// Threads: one stream is read by one thread at a time; the switch is
// process-wide and may be flipped while no walk runs.
#pragma once

#include <dirent.h>

namespace zn::platform {

// The next entry of the stream (readdir), or null at the end or on failure.
// While the switch is on, the entry's d_type reads DT_UNKNOWN.
struct dirent* ReadDirectoryEntry(DIR* dir);

// Test switch: true makes ReadDirectoryEntry report every type as DT_UNKNOWN,
// false (the start) reports what the listing gives. Answers the old value.
bool SetEntryTypesUnknownForTesting(bool unknown);

}  // namespace zn::platform
