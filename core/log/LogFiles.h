// Setting the application log up for one run: one new, time-stamped file per
// run in the product's log folder, and pruning of that folder.
//
// Called by the bootstrap worker when it starts: `Initialize`, then
// `RemoveOldLogFiles` with the same folder, so that the removal lines go into
// the new file. The file sink registered by `Initialize` belongs to the log
// registry until `Shutdown` (Log.h). Nothing here reports an error: a file that
// cannot be created leaves a sink that drops every record.
#pragma once

#include <string>
#include <vector>

namespace zntv::log {

// Enables logging and registers a replace-mode FileSink on
// StampLogFileName(folder joined with fileName).
void Initialize(const std::string& folder, const std::string& fileName);

// The path with the current UTC time inserted before its last '.', as
// "-YYYYMMDDThhmmss" plus ".uuuuuu" when the microseconds are not 0; a path
// without '.' gets the stamp appended.
std::string StampLogFileName(const std::string& path);

// Deletes, from `folder`, the files named "<prefix>...log" (both compared
// without regard to case; the first matching prefix wins, "" matches all) that
// are older than 14 days, and of each prefix all but the 15 newest. Each
// deletion is logged under MainSource first. A folder that cannot be listed
// completely is left untouched.
void RemoveOldLogFiles(const std::string& folder, const std::vector<std::string>& prefixes);

}  // namespace zntv::log
