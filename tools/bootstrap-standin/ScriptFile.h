// The scripted worker's script as a file, for the scripted build of the
// program: a JSON object {"setup_mode": bool, "steps": [...]}, each step one
// of
//   {"call": "SetProgress", "zone": Z, "fraction": F}
//   {"call": "RequestUIState", "state": S}
//   {"call": "ShowError", "code": C, "message": M, "native": B}
//   {"call": "SetUpdateWaiting", "waiting": B}
//   {"wait_for": "<setter>"}   (waits as BootstrapScript::WaitFor does)
// Any thread; the file is read once.
#pragma once

#include <string>

#include "tools/bootstrap-standin/BootstrapStandin.h"

namespace zn::standin {

// False with `error` set for a file that cannot be read or a step it does not
// know; `setupMode` defaults to true.
bool LoadBootstrapScript(const std::string& path, BootstrapScript* script, bool* setupMode,
                         std::string* error);

}  // namespace zn::standin
