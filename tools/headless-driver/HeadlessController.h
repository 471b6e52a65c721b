// The interface's controller on the headless window layer: the real
// controller, its platform operations played without a display, and the
// scripted user at the window. It records every call the worker makes through
// the controller's observer, ticks every ZENTROVE_CONTROLLER_TICK_MS
// milliseconds on the real clock, and lets the scripted user answer the
// screens it shows; where the controller waits for the user and the script
// says nothing, the user answers as a new user would (on the error screen,
// and on a screen left waiting after the worker is done, it quits).
//
// Construction, Run, the tick and destruction belong to the main thread; the
// controller's worker-facing operations may be called from any thread. The
// record and the script outlive the controller.
#pragma once

#include <atomic>
#include <memory>

#include "bootstrapper/GuiController.h"
#include "platform/HeadlessWindowLayer.h"
#include "tools/headless-driver/ControllerRecord.h"
#include "tools/headless-driver/ScriptedUser.h"

namespace zn::headless {

class HeadlessController final : public Bootstrapper::GuiController,
                                 private Bootstrapper::GuiController::Observer {
  public:
    HeadlessController(ControllerRecord& record, ScriptedUser& user);
    ~HeadlessController() override;

    // Ticks until the controller terminates the run.
    void Run();
    // One tick and the scripted user's turn.
    void TickAndAct();
    bool terminated() const { return terminated_; }
    zn::platform::HeadlessWindowLayer& layer() { return layer_; }

    void ShowUpdateAvailable() override;

  private:
    class View : public zn::platform::ViewDelegate {
      public:
        void Draw(cairo_t*, double) override {}
    };

    void OnCall(const std::string& call, json::Object fields) override;

    void ShowWindow() override;
    bool ChooseFolder(std::string& path, const std::string& folderName) override;
    void UpdateProgressPage() override {}
    void UpdateErrorPage() override {}
    void OnRefreshed() override {}
    void ShowFatalAlert() override;
    void Terminate() override;
    void UpdateWindowTitle() override {}
    void Close() override;
    void DragWindow(float, float) override {}
    void ToggleMiniaturize() override {}
    void RunAfterTick(std::function<void()> callback) override { layer_.RunLater(std::move(callback)); }

    ControllerRecord& record_;
    ScriptedUser& user_;
    zn::platform::HeadlessWindowLayer layer_;
    View view_;
    std::unique_ptr<zn::platform::Window> window_;
    bool terminated_ = false;
};

}  // namespace zn::headless
