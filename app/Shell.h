// The program's run, shared by the program and its scripted build: picks the
// window layer (the desktop, or the headless one when a record or a user
// script is set; ZENTROVE_UI_BACKEND overrides the rule), attaches the
// scripted user and the record when either is set, and runs the application
// delegate to its end. Main thread; called once, from main.
#pragma once

namespace Bootstrapper {

class ShellHooks;

// `hooks` (the scripted build's record) are told of the run as well. The exit status: 0 after a run that
// ended through the quit protocol, 1 without a display, 2 for a user script that cannot be read.
int RunApplication(ShellHooks* hooks = nullptr);

}  // namespace Bootstrapper
