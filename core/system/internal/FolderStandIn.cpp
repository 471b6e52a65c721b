// Stand-in until the platform folders are available: no private temporary
// folder is known, so launch-arguments files are neither written nor read.
#include "core/system/internal/LaunchServices.h"

namespace Corvanth::Process::internal {

std::string LaunchArgumentsFolder() {
    return {};
}

}  // namespace Corvanth::Process::internal
