/*
 * Reads the settings, loads the user script if one is named, opens a window layer and runs the
 * delegate on it, returning the delegate's status. A bad script or a missing display ends the run
 * before the delegate exists. The layer, the scripted user, the record and the hooks are all made
 * before the delegate, which works with them, and so outlive it.
 */
#include "app/Shell.h"

#include <cstdio>
#include <memory>
#include <string>

#include "app/AppDelegate.h"
#include "core/base/Time.h"
#include "platform/Environment.h"
#include "platform/HeadlessWindowLayer.h"
#include "platform/gtk/GtkWindowLayer.h"
#include "tools/headless-driver/ControllerRecord.h"
#include "tools/headless-driver/ScriptedUser.h"
#include "tools/headless-driver/ShellUser.h"

namespace Bootstrapper {

int RunApplication(ShellHooks* hooks) {
    using zn::platform::GetSetting;
    using zn::platform::Setting;
    const std::string recordPath = GetSetting(Setting::kControllerRecord);
    const std::string scriptPath = GetSetting(Setting::kUserScript);
    const bool scripted = !recordPath.empty() || !scriptPath.empty();
    const std::string backend = GetSetting(Setting::kUiBackend);
    // An explicit "headless" or "gtk" wins, so "gtk" opens the desktop even for a scripted run.
    // With another value, or none, a record or script path decides.
    const bool headless = backend == "headless" || (backend != "gtk" && scripted);

    zn::headless::UserScript script;
    std::string error;
    if (!scriptPath.empty() && !zn::headless::LoadUserScript(scriptPath, &script, &error)) {
        std::fprintf(stderr, "zentrove-setup: %s\n", error.c_str());
        return 2;
    }

    std::unique_ptr<zn::platform::WindowLayer> layer;
    if (headless) {
        layer = std::make_unique<zn::platform::HeadlessWindowLayer>(
            std::function<uint32_t()>([] { return Corvanth::Time::MillisecondsSinceBoot(); }));
    } else {
        layer = zn::platform::GtkWindowLayer::Open();
        if (!layer) {
            std::fprintf(
                stderr,
                "zentrove-setup: cannot open the display (is DISPLAY set, and the X server running?); "
                "set ZENTROVE_UI_BACKEND=headless to run without one\n");
            return 1;
        }
    }

    zn::headless::ScriptedUser user(script);
    zn::headless::ControllerRecord record(recordPath);
    zn::headless::ShellUser shellUser(record, user);
    int status;
    {
        std::vector<ShellHooks*> all;
        // The scripted user comes before the caller's hooks in the list.
        if (scripted)
            all.push_back(&shellUser);
        if (hooks)
            all.push_back(hooks);
        BootstrapperAppDelegate delegate(*layer, std::move(all));
        status = delegate.Run();
    }
    // The inner scope has destroyed the delegate by now, so the exit status is recorded after
    // anything its teardown records.
    record.Exit(status);
    return status;
}

}  // namespace Bootstrapper
