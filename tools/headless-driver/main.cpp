// The program's entry until the application shell lands: plays the
// application delegate without a window. It parses the installer command line
// first, makes the headless controller (which makes the Bootstrap), starts the
// worker and runs the controller's ticks until the run is over, then records
// its exit status. A script it cannot read ends it with status 2 before
// anything else runs.
#include <cstdio>
#include <string>

#include "bootstrapper/CommandLine.h"
#include "platform/Environment.h"
#include "tools/headless-driver/ControllerRecord.h"
#include "tools/headless-driver/HeadlessController.h"
#include "tools/headless-driver/ScriptedUser.h"

int main() {
    Bootstrapper::ParseInstallerCommandLine();

    zn::headless::UserScript script;
    const std::string scriptPath = zn::platform::GetSetting(zn::platform::Setting::kUserScript);
    std::string error;
    if (!scriptPath.empty() && !zn::headless::LoadUserScript(scriptPath, &script, &error)) {
        std::fprintf(stderr, "zentrove-setup: %s\n", error.c_str());
        return 2;
    }
    zn::headless::ScriptedUser user(script);
    zn::headless::ControllerRecord record(zn::platform::GetSetting(zn::platform::Setting::kControllerRecord));

    int status = 0;
    {
        zn::headless::HeadlessController controller(record, user);
        if (controller.Start())
            controller.Run();
        else
            status = 1;
    }
    record.Exit(status);
    return status;
}
