/*
 * Runs the program's window from launch to exit. Run prepares the controller, queues the start of
 * the timer and enters the layer's loop; from then on each timer tick reaches Process, which asks
 * for a redraw and ticks the controller. Input goes from the view to the current screen, and
 * attempts to quit go to the controller until it allows termination. The view only borrows the
 * controller, so its pointer is cleared before the controller is released. The shared alive flag
 * turns callbacks still queued at the end into no-ops.
 */
#include "app/AppDelegate.h"

#include <cairo.h>

#include <algorithm>

#include "app/MacApp.h"
#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/CommandLine.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Settings.h"
#include "crash/coredebug/BuildNumber.h"
#include "platform/Environment.h"
#include "ui/Screen.h"

namespace Bootstrapper {

int GetBuildNumber() {
    return Corvanth::Debug::MakeBuildNumber(15, 0);
}

void BootstrapperView::Draw(cairo_t* cr, double viewHeight) {
    ui::Screen* screen = gui_ ? gui_->currentScreen() : nullptr;
    if (!screen)
        return;
    // Every frame starts transparent, so semi-transparent pixels never build up.
    cairo_save(cr);
    // CLEAR wipes the pixels whatever the source colour is; the save and restore around it give
    // the screen back the previous operator.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_restore(cr);
    screen->Draw(ui::DrawContext{cr, viewHeight});
}

void BootstrapperView::MouseDown(zn::platform::Point p) {
    ui::Screen* screen = gui_ ? gui_->currentScreen() : nullptr;
    if (!screen)
        return;
    // Stored before the screen sees the press, because DragWindow takes this as the grab point.
    location_ = p;
    screen->MouseDown(static_cast<float>(p.x), static_cast<float>(p.y));
}

void BootstrapperView::MouseUp(zn::platform::Point p) {
    ui::Screen* screen = gui_ ? gui_->currentScreen() : nullptr;
    if (!screen)
        return;
    location_ = p;
    screen->MouseUp(static_cast<float>(p.x), static_cast<float>(p.y));
}

// Leaves location_ alone on purpose: if it followed the pointer, DragWindow would compute the
// window's present origin and the window would not move.
void BootstrapperView::MouseDragged(zn::platform::Point p) {
    if (ui::Screen* screen = gui_ ? gui_->currentScreen() : nullptr)
        screen->MouseDragged(static_cast<float>(p.x), static_cast<float>(p.y));
}

// The event brings no position, so the window is asked for the pointer. The window is null until
// the delegate's constructor has stored it.
void BootstrapperView::MouseEntered(int) {
    ui::Screen* screen = gui_ ? gui_->currentScreen() : nullptr;
    if (!screen || !owner_.window())
        return;
    const zn::platform::Point p = owner_.window()->PointerPosition();
    screen->MouseEntered(static_cast<float>(p.x), static_cast<float>(p.y));
}

void BootstrapperView::MouseExited(int) {
    ui::Screen* screen = gui_ ? gui_->currentScreen() : nullptr;
    if (!screen || !owner_.window())
        return;
    const zn::platform::Point p = owner_.window()->PointerPosition();
    screen->MouseExited(static_cast<float>(p.x), static_cast<float>(p.y));
}

bool BootstrapperView::KeyDown(zn::platform::Key key) {
    if (key == zn::platform::Key::kReturn || key == zn::platform::Key::kEnter) {
        if (!gui_)
            return false;
        gui_->OnEnterKey();
        return true;
    }
    if (key != zn::platform::Key::kQuit)
        return false;
    // The menu is never shown, but its Quit item's key works.
    MenuItem* quit = FindMenuItemWithKey(owner_.mainMenu(), "Ctrl+Q");
    if (!quit || !quit->action)
        return false;
    quit->action();
    return true;
}

void BootstrapperView::CloseRequested() {
    owner_.WindowShouldClose();
}

// The new origin is the pointer's screen position less the grab point. With the frame at (100,
// 200), the pointer at (50, 30) and the grab point at (40, 30), the mouse is at (150, 230) and the
// window moves to (110, 200).
void BootstrapperView::DragWindow() {
    zn::platform::Window* window = owner_.window();
    if (!window)
        return;
    const zn::platform::Rect visible = owner_.layer().Screen().visibleFrame;
    const zn::platform::Rect frame = window->Frame();
    const zn::platform::Point pointer = window->PointerPosition();
    const zn::platform::Point mouse{frame.x + pointer.x, frame.y + pointer.y};
    double x = mouse.x - location_.x;
    double y = mouse.y - location_.y;
    // With y up, the top edge is y plus the height. If the visible frame ends at 800, a window 400
    // high asked to sit at 500 is held at 400.
    if (visible.y + visible.height < y + frame.height)
        y = visible.y + visible.height - frame.height;
    window->SetFrameOrigin({x, y});
}

BootstrapperAppDelegate::BootstrapperAppDelegate(zn::platform::WindowLayer& layer,
                                                 std::vector<ShellHooks*> hooks)
    : layer_(layer), hooks_(std::move(hooks)), view_(std::make_unique<BootstrapperView>(*this)) {
    window_ = layer_.CreateWindow(kInitialContentSize, *view_);
    menu_ = MakeMainMenu([this] { Terminate(); });
}

BootstrapperAppDelegate::~BootstrapperAppDelegate() {
    *alive_ = false;
    // The tick captures this, so it must not outlive the delegate. Zero means no timer, as after a
    // finished Run.
    if (timer_)
        layer_.RemoveTimer(timer_);
    view_->InitGui(nullptr);
    macApp_.reset();
    window_.reset();  // before the view it draws through
}

int BootstrapperAppDelegate::Run() {
    AwakeFromNib();
    RunLater([this] { ApplicationDidFinishLaunching(); });
    layer_.Run();
    if (timer_) {
        layer_.RemoveTimer(timer_);
        timer_ = 0;
    }
    *alive_ = false;
    // Told before the controller is released, so a hook that kept the reference from
    // ControllerMade can still use it here.
    for (ShellHooks* hooks : hooks_)
        hooks->LoopReturned();
    ApplicationWillTerminate();
    return 0;
}

// The order matters: the command line is parsed before the controller is made, and the hooks and
// the view know the controller before Start.
void BootstrapperAppDelegate::AwakeFromNib() {
    ParseInstallerCommandLine();
    macApp_ = MacApp::Create(*this);
    for (ShellHooks* hooks : hooks_)
        hooks->ControllerMade(*macApp_);
    view_->InitGui(macApp_.get());
    AppInfo::Get();
    macApp_->Start();
    macApp_->UpdateWindowTitle();
    LocalizeMainMenu();
    window_->Center();
}

void BootstrapperAppDelegate::LocalizeMainMenu() {
    LocalizeMenu(menu_, [](const std::string& key) { return Localization::Get().GetString(key); });
}

void BootstrapperAppDelegate::ApplicationDidFinishLaunching() {
    // A second call keeps the running timer. A setting of 0 ms is raised to 1.
    if (!timer_)
        timer_ = layer_.AddRepeatingTimer(
            std::max<uint32_t>(
                1, zn::platform::GetMillisecondsSetting(zn::platform::Setting::kControllerTickMs)),
            [this] { Process(); });
}

BootstrapperAppDelegate::TerminateReply BootstrapperAppDelegate::ApplicationShouldTerminate() {
    if (macApp_ && !macApp_->CanTerminate()) {
        macApp_->RequestQuit();
        return kTerminateCancel;
    }
    return kTerminateNow;
}

void BootstrapperAppDelegate::ApplicationWillTerminate() {
    view_->InitGui(nullptr);
    macApp_.reset();
}

bool BootstrapperAppDelegate::WindowShouldClose() {
    if (macApp_)
        macApp_->RequestQuit();
    return false;
}

void BootstrapperAppDelegate::Process() {
    if (!macApp_ || terminating_)
        return;
    window_->SetNeedsDisplay();
    macApp_->Tick();
    for (ShellHooks* hooks : hooks_) {
        // Tested again for each hook, since an earlier hook may have called Terminate; the rest
        // are then skipped.
        if (!terminating_)
            hooks->AfterTick(*macApp_);
    }
}

void BootstrapperAppDelegate::Terminate() {
    if (ApplicationShouldTerminate() != kTerminateNow)
        return;
    // Both flags are set before Quit, so a tick or queued callback that the loop still delivers
    // does nothing.
    terminating_ = true;
    *alive_ = false;
    layer_.Quit();
}

void BootstrapperAppDelegate::RunLater(std::function<void()> callback) {
    // The callback holds its own share of the flag, so it can be tested even after the delegate is
    // gone.
    layer_.RunLater([alive = alive_, callback = std::move(callback)] {
        if (*alive)
            callback();
    });
}

}  // namespace Bootstrapper
