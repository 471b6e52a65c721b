// The application shell: the delegate that makes the window, the menu model
// and the platform controller (MacApp), starts the worker, ticks the
// controller and turns the user's attempts to quit into quit requests while
// the worker runs; and the window's view, which draws the current screen and
// hands it the mouse.
//
// The shell talks only to the window layer, so it runs the same on the desktop
// and on the headless backend. The delegate owns the window, the view, the
// menu and the controller; the layer and the hooks outlive it. Main thread
// only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/MainMenu.h"
#include "platform/WindowLayer.h"

namespace Bootstrapper {

class BootstrapperAppDelegate;
class GuiController;
class MacApp;

// The program's build number: MakeBuildNumber of 15 and 0.
int GetBuildNumber();

// What a run without a person at the window plugs in (the scripted user, the
// records): told when the controller is made, after each tick, of each screen
// shown and the update form, and once the main loop has returned.
class ShellHooks {
  public:
    virtual ~ShellHooks() = default;
    virtual void ControllerMade(MacApp&) {}
    virtual void AfterTick(MacApp&) {}
    virtual void ScreenShown(MacApp&) {}
    virtual void UpdateFormShown(MacApp&) {}
    virtual void LoopReturned() {}
};

class BootstrapperView final : public zn::platform::ViewDelegate {
  public:
    explicit BootstrapperView(BootstrapperAppDelegate& owner) : owner_(owner) {}

    void InitGui(GuiController* gui) { gui_ = gui; }
    GuiController* gui() const { return gui_; }
    // Where the last press or release was, in view coordinates (y up).
    zn::platform::Point location() const { return location_; }

    // Keeps the grab point under the pointer; the window's top stops at the
    // top of the visible frame, its x is free.
    void DragWindow();

    void Draw(cairo_t* cr, double viewHeight) override;
    void MouseDown(zn::platform::Point p) override;
    void MouseDragged(zn::platform::Point p) override;
    void MouseUp(zn::platform::Point p) override;
    void MouseEntered(int) override;
    void MouseExited(int) override;
    bool KeyDown(zn::platform::Key key) override;
    void CloseRequested() override;

  private:
    BootstrapperAppDelegate& owner_;
    GuiController* gui_ = nullptr;  // the delegate's MacApp; not owned
    zn::platform::Point location_;
};

class BootstrapperAppDelegate {
  public:
    enum TerminateReply { kTerminateNow, kTerminateCancel };

    // The window's content size before the first screen sizes it.
    static constexpr zn::platform::Size kInitialContentSize{600, 400};

    // Makes the hidden borderless window and its view, and the menu.
    explicit BootstrapperAppDelegate(zn::platform::WindowLayer& layer, std::vector<ShellHooks*> hooks = {});
    ~BootstrapperAppDelegate();
    BootstrapperAppDelegate(const BootstrapperAppDelegate&) = delete;
    BootstrapperAppDelegate& operator=(const BootstrapperAppDelegate&) = delete;

    // The whole life of the program: AwakeFromNib, ApplicationDidFinishLaunching
    // on the first loop turn, the main loop until Terminate stops it; then the
    // timer is removed, pending one-shot callbacks are dropped and
    // ApplicationWillTerminate releases the controller. Answers the exit status.
    int Run();

    // Parses the command line, makes the controller and starts its worker,
    // titles, localises the menu and centres the window without showing it.
    void AwakeFromNib();
    void LocalizeMainMenu();
    // Starts the repeating tick.
    void ApplicationDidFinishLaunching();
    // Cancel (after a quit request) while the worker runs, else Now.
    TerminateReply ApplicationShouldTerminate();
    // Drops the controller; its Bootstrap's destructor joins the worker.
    void ApplicationWillTerminate();
    // Always asks to quit; the window never closes on its own.
    bool WindowShouldClose();
    // The tick: a redraw, then the controller's Tick.
    void Process();
    // The Quit item (and the controller's end): asks
    // ApplicationShouldTerminate, and on Now stops the main loop.
    void Terminate();
    // Runs `callback` on a later loop turn, unless the shell has ended by then.
    void RunLater(std::function<void()> callback);

    zn::platform::WindowLayer& layer() { return layer_; }
    zn::platform::Window* window() const { return window_.get(); }
    BootstrapperView& view() { return *view_; }
    Menu& mainMenu() { return menu_; }
    MacApp* macApp() const { return macApp_.get(); }
    const std::vector<ShellHooks*>& hooks() const { return hooks_; }
    bool terminating() const { return terminating_; }
    int timer() const { return timer_; }

  private:
    zn::platform::WindowLayer& layer_;
    std::vector<ShellHooks*> hooks_;
    std::unique_ptr<BootstrapperView> view_;
    std::unique_ptr<zn::platform::Window> window_;
    Menu menu_;
    int timer_ = 0;
    std::shared_ptr<MacApp> macApp_;
    // Cleared once the loop is to stop: callbacks still queued then do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool terminating_ = false;
};

}  // namespace Bootstrapper
