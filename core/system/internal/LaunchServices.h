// Private to the process unit: whether the plain launch passes arguments
// (set once by InitLaunchServices), the folder of launch-arguments files, and
// the temporary-name generator's test seam.
#pragma once

#include <cstdint>
#include <string>

namespace Corvanth::Process::internal {

bool LaunchServicesAvailable();

// The private temporary folder that holds launch-arguments files; "" when unknown.
std::string LaunchArgumentsFolder();

// Reseeds the generator of temporary folder names (tests only).
void SeedTempNameGenerator(uint32_t seed);

}  // namespace Corvanth::Process::internal
