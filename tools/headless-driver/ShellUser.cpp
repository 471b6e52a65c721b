/*
 * Connects the application shell's hooks to the scripted user and the record. Times come from the
 * shell's own window layer, so showings and turns share one clock.
 */
#include "tools/headless-driver/ShellUser.h"

#include "app/MacApp.h"

namespace zn::headless {

void ShellUser::ControllerMade(Bootstrapper::MacApp& app) {
    app.SetObserver(this);
}

void ShellUser::OnCall(const std::string& call, json::Object fields) {
    // Comes first because the record takes the fields by move.
    user_.WorkerCalled(call, fields);
    record_.Call(call.c_str(), std::move(fields));
}

void ShellUser::AfterTick(Bootstrapper::MacApp& app) {
    user_.TakeTurn(app, app.owner().layer().Now());
}

void ShellUser::ScreenShown(Bootstrapper::MacApp& app) {
    if (app.currentScreenName() == "language")
        user_.LanguageScreenShown(app.owner().layer().Now());
}

void ShellUser::UpdateFormShown(Bootstrapper::MacApp& app) {
    user_.UpdateFormShown(app.owner().layer().Now());
}

}  // namespace zn::headless
