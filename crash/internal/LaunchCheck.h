// For crash/ only: the check a root process makes before it starts a program
// it found on disk (the error reporter). The least form of the project's
// root-launch rule, until the core's own check lands.
//
// Any thread may call these; they read the file system and the process ids.
#pragma once

#include <string>

namespace crash::internal {

// True when the process runs with effective uid 0, so that a found program
// must pass IsTrustedLaunchTarget before it is remembered or started.
bool LaunchNeedsCheck();

// True when `target` (an application bundle or an executable) leads to an
// executable inside the running bundle or a product family folder (beside the
// program as "Apps/Zentrove", or "Zentrove" in the shared users folder), with
// no symbolic link, no ".." and nothing group- or other-writable from that
// root down, and every component owned by root, the effective user or the
// user who asked for the elevation (the real user, or PKEXEC_UID). On success
// `*executable` is the checked executable's path.
bool IsTrustedLaunchTarget(const std::string& target, std::string* executable);

}  // namespace crash::internal
