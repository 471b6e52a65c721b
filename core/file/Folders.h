// The system's own folders (preferences, the product family's shared data
// folder) and the permission checks and repairs the bootstrap controller runs on
// them. Folder locations come from platform/Folders.h (ZENTROVE_PLATFORM_ROOT
// roots them for tests).
//
// Permissions: nothing is ever made world-writable and no symbolic link is ever
// followed by a change. The target mode of a repair is 0777 (folders) or 0666
// (files) reduced by the process umask and always without other-write; the
// access checks ask for what that target keeps. Any thread may call these.
#pragma once

#include <string>

namespace Corvanth::File {

// The preferences folder, created when missing; "" when it cannot be named.
std::string GetPreferencesFolder();
// The users folder + "/Shared/Corvanth"; "" when it cannot be named.
std::string GetSharedDataFolder();
// The preferences folder when `preferences`, else the shared data folder.
std::string GetFolder(bool preferences);
// Repairs an existing folder's permissions (folder mode), else creates it with
// its missing parents.
bool EnsureFolder(bool preferences);
// True when the folder is a directory its owner may read.
bool IsFolderReadable(bool preferences);

// Access flags.
inline constexpr int kAccessRead = 1;
inline constexpr int kAccessWrite = 2;
inline constexpr int kAccessExecute = 4;

// True when the owner bits grant all of `flags` (write also needs the entry not
// to be immutable).
bool HasOwnerAccess(const char* path, int flags);
// True when the mode grants `flags` as the repair target keeps them: read and
// execute for owner, group and others, write for owner and group, each where
// the umask leaves it, never other-write; write also needs no immutable flag.
bool HasModeAccess(const char* path, int flags);
// True when the entry exists and its immutable flag is clear afterwards.
bool ClearImmutableFlags(const char* path);
// True when HasModeAccess holds and the entry is not world-writable; otherwise
// clears the immutable flag, sets the repair target of `mode` (0777 or 0666
// reduced as above) without following a link, and checks again.
bool EnsureAccess(const char* path, int mode, int flags);
// Repairs the path itself and the entries below it down to 11 levels (folders
// and regular files only; links are neither followed nor changed; ".DS_Store"
// is skipped). Goes on after failures; false when anything could not be fixed.
bool RepairPermissionsRecursive(const char* path, bool directoryMode);

}  // namespace Corvanth::File

namespace Corvanth::Process {

// True when the effective user id is 0.
bool IsRoot();

}  // namespace Corvanth::Process
