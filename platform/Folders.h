// The platform folders the system writes into, by Linux conventions: the users
// folder (its "Shared" is the shared users folder), the preferences folder, the
// user Library, and the private temporary and scratch folders.
//
// ZENTROVE_PLATFORM_ROOT=R roots them all under R (R/Users, R/Library/Preferences,
// R/Library, R/tmp, R/scratch, R/Desktop, R/Documents); with it set, nothing looks at HOME or the XDG
// variables. Without it the users folder is per user unless
// ZENTROVE_SHARED_USERS_FOLDER names a system-wide one. platform/README.md lists
// every location. Desktop and documents come from the XDG user dirs
// ($XDG_CONFIG_HOME/user-dirs.dirs), else ~/Desktop and ~/Documents. The private folders are always created
// 0700, must be owned by the effective user and are never a shared, predictable /tmp name.
//
// Answers are fresh strings; any thread may call these.
#pragma once

#include <string>

namespace zn::platform {

enum class Folder {
    Users,        // per-user data "Users" folder
    Preferences,  // one property-list file per domain
    UserLibrary,  // the user's Library
    Temporary,    // private temporary folder (0700)
    Scratch,      // private scratch for items removed at restart (0700)
    Desktop,      // the user's desktop (XDG user dirs)
    Documents,    // the user's documents (XDG user dirs)
};

// The folder's path without a trailing separator; "" when it cannot be named
// (no root, no XDG variable and no HOME) or, when `create` is set (always for
// the private folders), cannot be made or fails the owner and mode check.
std::string GetFolder(Folder folder, bool create);

}  // namespace zn::platform
