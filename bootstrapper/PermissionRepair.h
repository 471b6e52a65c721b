// The permission repair of the environment check: walks a folder tree, gives
// the owner full access (read, write, execute, not immutable) where it is
// missing, or everywhere when forced, clears the read-only attribute of
// files, and answers whether everything was fixed.
//
// The walk never follows a symbolic link: a link is neither repaired nor
// entered and counts as nothing to fix. The repair itself (core/file/Folders.h)
// never makes an entry writable for others; each entry is repaired on its own
// and what lies below a repaired folder is visited by the walk. Results go to
// the "Main" log. While content streaming runs, only what lies on disk below
// the streaming layer counts: files and folders that exist only in a
// streaming manifest are listed by the walk but left alone.
//
// Any thread may call these; a walk runs on the calling thread.
#pragma once

#include <functional>
#include <string>

namespace Bootstrapper {

// Files for which it answers true are left alone.
using SkipFileFunction = std::function<bool(const std::string& name)>;

// `depth`: folders to descend below the root, -1 for no limit. An empty `skip`
// means SkipDefaultFiles. A missing root answers true.
bool RepairPermissions(const std::string& root, int depth, bool force, const SkipFileFunction& skip = {});

// True for names whose extension is "DS_Store" or "log" (any case), and
// "lock" while content streaming runs.
bool SkipDefaultFiles(const std::string& name);

}  // namespace Bootstrapper
