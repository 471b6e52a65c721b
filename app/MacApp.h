// The controller's platform operations on the window layer: showing and
// sizing the window, the folder chooser, the progress and error pages, the
// alert, the title, closing, dragging, iconifying and the end of the run. It
// works through its owner, the delegate, and the delegate's window and view.
//
// Made by the delegate, which holds the only reference. Main thread only; the
// pages are filled inside the controller's refresh, with its mutex held.
#pragma once

#include <memory>
#include <string>

#include "bootstrapper/GuiController.h"

namespace Bootstrapper {

class BootstrapperAppDelegate;

class MacApp final : public GuiController {
  public:
    // The controller (which makes the Bootstrap) on the owner's layer clock.
    static std::shared_ptr<MacApp> Create(BootstrapperAppDelegate& owner);
    explicit MacApp(BootstrapperAppDelegate& owner);
    ~MacApp() override;

    // "{WindowTitle_Setup}" or "{WindowTitle_Launcher}" resolved, by the
    // bootstrap's mode.
    std::string GetWindowTitle();
    // True when the worker has stopped.
    bool CanTerminate();

    void ShowUpdateAvailable() override;

    // The platform operations, public for the shell's tests.
    void ShowWindow() override;
    bool ChooseFolder(std::string& path, const std::string& folderName) override;
    void UpdateProgressPage() override;
    void UpdateErrorPage() override;
    void OnRefreshed() override {}
    void ShowFatalAlert() override;
    void Terminate() override;
    void UpdateWindowTitle() override;
    void Close() override;
    void DragWindow(float, float) override;
    void ToggleMiniaturize() override;
    void RunAfterTick(std::function<void()> callback) override;

    BootstrapperAppDelegate& owner() { return owner_; }

  private:
    BootstrapperAppDelegate& owner_;
    std::string lastErrorCode_;
};

}  // namespace Bootstrapper
