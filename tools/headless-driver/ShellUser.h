// The scripted user and the record at the application shell's window: the
// shell's hooks for a run without a person in front of it. It records every
// call the worker makes through the controller's observer and, after each
// tick, lets the scripted user answer what the controller shows; where the
// controller waits for the user and the script says nothing, the user answers
// as a new user would (on the error screen, and on a screen left waiting after
// the worker is done, it quits).
//
// Main thread, except the observer's calls, which come on the worker's
// thread. The record and the script outlive it; it outlives the controller.
#pragma once

#include "app/AppDelegate.h"
#include "bootstrapper/GuiController.h"
#include "tools/headless-driver/ControllerRecord.h"
#include "tools/headless-driver/ScriptedUser.h"

namespace zn::headless {

class ShellUser final : public Bootstrapper::ShellHooks, private Bootstrapper::GuiController::Observer {
  public:
    ShellUser(ControllerRecord& record, ScriptedUser& user) : record_(record), user_(user) {}

    void ControllerMade(Bootstrapper::MacApp& app) override;
    void AfterTick(Bootstrapper::MacApp& app) override;
    void ScreenShown(Bootstrapper::MacApp& app) override;
    void UpdateFormShown(Bootstrapper::MacApp& app) override;

  private:
    void OnCall(const std::string& call, json::Object fields) override;

    ControllerRecord& record_;
    ScriptedUser& user_;
};

}  // namespace zn::headless
