/*
 * Turns controller state into window-layer calls: the operations read the current screen, progress
 * or error from the base class and push it to the window, view or layer reached through the owner.
 * The window and screen pointers are fetched anew at each use and may be null, in which case that
 * window or page work is skipped. ShowWindow and ShowUpdateAvailable also tell the owner's hooks,
 * after their own work. Close and RunAfterTick hand a callback to the owner's RunLater instead of
 * acting in place.
 */
#include "app/MacApp.h"

#include <algorithm>
#include <boost/format.hpp>
#include <cmath>

#include "app/AppDelegate.h"
#include "app/ScreenLoader.h"
#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/ErrorCatalog.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Locator.h"
#include "core/file/Paths.h"
#include "ui/Screen.h"

namespace Bootstrapper {

std::shared_ptr<MacApp> MacApp::Create(BootstrapperAppDelegate& owner) {
    return std::make_shared<MacApp>(owner);
}

// The clock lambda captures the layer, not `this`, because the base class is built before `owner_`
// is set. The layer has to outlive the controller.
MacApp::MacApp(BootstrapperAppDelegate& owner)
    : GuiController([&layer = owner.layer()] { return layer.Now(); }), owner_(owner) {
    SetScreenLoader(LoadScreen);
}

MacApp::~MacApp() = default;

std::string MacApp::GetWindowTitle() {
    return ResolveText(bootstrap().IsSetupMode() ? "{WindowTitle_Setup}" : "{WindowTitle_Launcher}");
}

bool MacApp::CanTerminate() {
    return !bootstrap().IsRunning();
}

void MacApp::ShowUpdateAvailable() {
    // The base class goes first, so a hook that looks at the controller finds the update form
    // already set up.
    GuiController::ShowUpdateAvailable();
    for (ShellHooks* hooks : owner_.hooks())
        hooks->UpdateFormShown(*this);
}

void MacApp::ShowWindow() {
    zn::platform::Window* window = owner_.window();
    ui::Screen* screen = currentScreen();
    if (!window || !screen)
        return;
    // Tracking rectangles belong to the window, not to the screen, so those of the screen shown
    // before would stay active beside the new ones.
    window->RemoveTrackingRects();
    for (auto it = screen->layers.rbegin(); it != screen->layers.rend(); ++it) {
        const ui::Layer& layer = **it;
        if (layer.WantsTrackingArea())
            window->AddTrackingRect({layer.x, layer.y, layer.w, layer.h});
    }
    // An empty screen keeps the window's size.
    if (!screen->layers.empty()) {
        // The first layer decides the content size, so a layout must begin with the layer that
        // spans the whole screen.
        const double width = screen->layers.front()->w;
        const double height = screen->layers.front()->h;
        zn::platform::Rect frame = window->Frame();
        const zn::platform::ScreenMetrics metrics = owner_.layer().Screen();
        // The top of the work area, below the menu bar.
        const double top = std::floor(metrics.frame.height) - std::floor(metrics.menuBarHeight);
        // Growing from 400 to 600 high at y 300 lowers the origin by half the difference, to 200,
        // which keeps the centre in place. The cap keeps the top edge from passing `top`: with
        // `top` at 700 the origin becomes 100 instead.
        if (frame.height < height)
            frame.y = std::min(frame.y - (height - frame.height) * 0.5, top - height);
        if (frame.width < width)
            frame.x -= (width - frame.width) * 0.5;
        // A larger window shrinks towards its bottom-left corner.
        window->SetContentSize({width, height});
        // Placed after the resize, so the position worked out above is the final one.
        window->SetFrameOrigin({frame.x, frame.y});
    }
    window->OrderFront();
    // Reached once the window is in front; the early return for a missing window or screen tells
    // no hook.
    for (ShellHooks* hooks : owner_.hooks())
        hooks->ScreenShown(*this);
}

bool MacApp::ChooseFolder(std::string& path, const std::string& folderName) {
    std::string chosen;
    const zn::platform::ChooserResult result = owner_.layer().ChooseFolder(
        Localization::Get().GetString("WindowTitle_Choose_Folder"), "Save", path, &chosen);
    // `path` serves as both the starting folder and the result, so a cancelled chooser must leave
    // it untouched.
    if (result != zn::platform::ChooserResult::kChosen)
        return false;
    char joined[1025];
    path = Corvanth::File::PathJoin(joined, sizeof joined, chosen.c_str(), folderName.c_str());
    return true;
}

void MacApp::UpdateProgressPage() {
    ui::Screen* screen = currentScreen();
    if (!screen)
        return;
    // Cycles through zero to three dots every two seconds: at 1700 ms 1700 / 500 is 3, so three
    // dots; at 2000 ms 4 % 4 is 0, so none.
    const uint32_t dots = (Now() / 500) % 4;
    if (auto* text = screen->Find<ui::Label>("bootstrap_text"))
        text->text = progressText() + std::string(dots, '.');
    if (auto* bar = screen->Find<ui::Progress>("bootstrap_progress"))
        bar->percent = progress();
}

void MacApp::UpdateErrorPage() {
    // The refresh can call this repeatedly, so the page is rebuilt just when the code changes. The
    // remembered code starts empty, which makes an empty code a no-op at first.
    if (errorCode() == lastErrorCode_)
        return;
    if (ui::Screen* screen = currentScreen()) {
        if (auto* link = screen->Find<ui::Link>("error_link")) {
            link->text =
                (boost::format("%s: %s") % Localization::Get().GetString("Error_Link_Label") % errorCode())
                    .str();
            link->url = GetErrorHelpUrl(bootstrap().GetLocator()->locale(), errorCode());
        }
        if (auto* text = screen->Find<ui::Label>("error_text"))
            text->text = errorText();
    }
    lastErrorCode_ = errorCode();
}

void MacApp::ShowFatalAlert() {
    std::string text;
    {
        // The text is copied under the mutex and the lock released before the alert, so that the
        // mutex is not held while the layer shows it.
        Corvanth::Lock::ScopedLock lock(mutex());
        text = errorText();
    }
    if (zn::platform::Window* window = owner_.window())
        window->OrderOut();
    owner_.layer().ShowAlert(GetWindowTitle(), text);
}

void MacApp::Terminate() {
    owner_.Terminate();
}

void MacApp::UpdateWindowTitle() {
    if (zn::platform::Window* window = owner_.window())
        window->SetTitle(GetWindowTitle());
}

void MacApp::Close() {
    // Through the quit protocol, after the handler that asked.
    BootstrapperAppDelegate& owner = owner_;
    // Captures the owner rather than `this`, so the callback does not depend on the controller
    // still being alive when it runs.
    owner.RunLater([&owner] { owner.WindowShouldClose(); });
}

void MacApp::DragWindow(float, float) {
    owner_.view().DragWindow();
}

void MacApp::ToggleMiniaturize() {
    zn::platform::Window* window = owner_.window();
    if (!window)
        return;
    if (window->IsIconified())
        window->Deiconify();
    else
        window->Iconify();
}

void MacApp::RunAfterTick(std::function<void()> callback) {
    owner_.RunLater(std::move(callback));
}

}  // namespace Bootstrapper
