// Runs a program with its arguments (no shell) and waits for it. Private to the
// download layer until the platform process layer offers the same.
#pragma once

#include <string>
#include <vector>

namespace Corvanth::URL::internal {

// argv[0] is looked up on PATH; true when the program started and exited 0.
bool RunAndWait(const std::vector<std::string>& argv);

}  // namespace Corvanth::URL::internal
