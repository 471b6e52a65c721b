// The printable names of the worker's states and restart reasons, in the
// controller's library so that a program linking the scripted worker has them
// too.
#include <sstream>

#include "bootstrapper/Bootstrap.h"

namespace Bootstrapper {
namespace {

// Indexed directly by state number, so the names must stand in the order of the state values. A
// state added without a name here would leave a null pointer at the end, which the range check in
// PrintBootstrapState lets through.
const char* const kStateNames[kStateCount] = {
    "STATE_CHECK_ENVIRONMENT", "STATE_RUN_AS_TEMPORARY",
    "STATE_EXTRACT_AGENT",     "STATE_START_AGENT",
    "STATE_CHECK_AGENT",       "STATE_UPDATE_AGENT",
    "STATE_CHECK_CLIENT",      "STATE_UPDATE_CLIENT",
    "STATE_LAUNCH_CLIENT",     "STATE_CHECK_UNREGISTERED_CLIENT",
    "STATE_INSTALL_CLIENT",    "STATE_SELECT_LANGUAGE",
    "STATE_TRIGGER_RESTART",   "STATE_EXITING",
};

}  // namespace

std::ostream& PrintBootstrapState(std::ostream& out, int state) {
    // The range test comes before the indexing, so -1 or kStateCount prints "Unknown" and does not
    // read outside the table.
    return out << (state >= 0 && state < kStateCount ? kStateNames[state] : "Unknown");
}

// A switch by constant, so the text does not depend on how the reasons are numbered.
std::ostream& PrintRestartReason(std::ostream& out, int reason) {
    switch (reason) {
        case RESTART_RUN_SETUP:
            return out << "RESTART_RUN_SETUP";
        case RESTART_RUN_ORIGINAL:
            return out << "RESTART_RUN_ORIGINAL";
        case RESTART_ELEVATE:
            return out << "RESTART_ELEVATE";
        default:
            return out << "Unknown";
    }
}

std::string BootstrapStateName(int state) {
    std::ostringstream name;
    PrintBootstrapState(name, state);
    return name.str();
}

// Two arguments a and b print as {[0]=a, [1]=b}; an empty list prints as {}.
std::ostream& PrintArgumentList(std::ostream& out, const std::vector<std::string>& arguments) {
    out << "{";
    for (size_t i = 0; i < arguments.size(); ++i)
        out << (i > 0 ? ", " : "") << "[" << i << "]=" << arguments[i];
    return out << "}";
}

}  // namespace Bootstrapper
