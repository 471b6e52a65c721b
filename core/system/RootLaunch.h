// What a process running as root (or elevated) may start: only a program that
// lies inside its own bundle or inside a folder the caller names (the product
// family folder), reached without symbolic links and safe from other users.
//
// A program another user could replace would run with our rights, so before a
// root or elevated launch the caller checks the target here and then launches
// the resolved executable it hands back, never the path it asked about. The
// check only answers; the caller reports a refusal (nothing is logged here).
// Stateless; any thread may call it.
#pragma once

#include <string>
#include <vector>

namespace Corvanth::Process {

struct RootLaunchCheck {
    std::string executable;  // allowed: the executable's real path, the one to launch
    std::string path;        // refused: the path the failed check looked at
    std::string failure;     // refused: what was wrong with it, as a short phrase
};

// Checks `target`, an executable or a bundle folder (whose executable its
// Info.plist names). Allowed when the executable's real path lies inside one
// of the roots: the program's own bundle or one of `roots`. From that root
// down to the executable, no component may be a symbolic link or writable by
// group or others, and each must be owned by root, the effective user, the
// real user or the user who asked for the elevation (the elevation helper's
// PKEXEC_UID). Nothing above the root is looked at. A root given as a
// symbolic link, and a link at or below a root on the path as given, refuse.
bool CheckRootLaunchTarget(const char* target, const std::vector<std::string>& roots, RootLaunchCheck* out);

// The product family folders, as the roots above: "Apps/Zentrove" in the
// folder that holds the program's bundle, and "Zentrove" in the shared data
// folder; each only when its parent can be named.
std::vector<std::string> ProductFamilyFolders();

}  // namespace Corvanth::Process
