/*
 * Runs the controller from a repeating timer on the headless window layer. Each tick first
 * advances the controller and then gives the scripted user a turn, until Terminate sets the flag
 * that ends Run. Worker calls arrive separately through OnCall, which passes them to the user and
 * the record.
 */
#include "tools/headless-driver/HeadlessController.h"

#include <algorithm>

#include "bootstrapper/Bootstrap.h"
#include "core/base/Time.h"
#include "core/file/Paths.h"
#include "platform/Environment.h"

namespace zn::headless {
namespace {

// The window the screens are shown in.
constexpr zn::platform::Size kWindowSize{800, 500};

uint32_t RealClock() {
    return Corvanth::Time::MillisecondsSinceBoot();
}

}  // namespace

HeadlessController::HeadlessController(ControllerRecord& record, ScriptedUser& user)
    : GuiController(RealClock), record_(record), user_(user), layer_(RealClock) {
    SetObserver(this);
}

HeadlessController::~HeadlessController() {
    // Detached first, since OnCall relies on members of this object.
    SetObserver(nullptr);
}

void HeadlessController::OnCall(const std::string& call, json::Object fields) {
    // The user reads the fields before the record takes them by move.
    user_.WorkerCalled(call, fields);
    record_.Call(call.c_str(), std::move(fields));
}

void HeadlessController::Run() {
    // At least 1 ms, so a setting of 0 does not make a zero-length timer.
    const uint32_t tickMs =
        std::max<uint32_t>(1, zn::platform::GetMillisecondsSetting(zn::platform::Setting::kControllerTickMs));
    const int timer = layer_.AddRepeatingTimer(tickMs, [this] { TickAndAct(); });
    // Entered again if the layer's loop returns before the controller has terminated.
    while (!terminated_)
        layer_.Run();
    layer_.RemoveTimer(timer);
}

void HeadlessController::TickAndAct() {
    Tick();
    // The tick itself may terminate the run, after which the user gets no turn.
    if (!terminated_)
        user_.TakeTurn(*this, layer_.Now());
}

void HeadlessController::ShowUpdateAvailable() {
    GuiController::ShowUpdateAvailable();
    user_.UpdateFormShown(layer_.Now());
}

void HeadlessController::ShowWindow() {
    // Created at the first showing and reused afterwards.
    if (!window_) {
        window_ = layer_.CreateWindow(kWindowSize, view_);
        window_->Center();
    }
    window_->OrderFront();
    if (currentScreenName() == "language")
        user_.LanguageScreenShown(layer_.Now());
}

bool HeadlessController::ChooseFolder(std::string& path, const std::string& folderName) {
    std::string chosen;
    // Unless a folder is chosen, `path` keeps its value.
    if (layer_.ChooseFolder("", "", path, &chosen) != zn::platform::ChooserResult::kChosen)
        return false;
    char joined[1025];
    path = Corvanth::File::PathJoin(joined, sizeof joined, chosen.c_str(), folderName.c_str());
    return true;
}

void HeadlessController::ShowFatalAlert() {
    std::string text;
    {
        // The text is copied under the controller's mutex, which is released before the alert is
        // shown.
        Corvanth::Lock::ScopedLock lock(mutex());
        text = errorText();
    }
    if (window_)
        window_->OrderOut();
    layer_.ShowAlert("", text);
}

void HeadlessController::Terminate() {
    terminated_ = true;
    layer_.Quit();
}

void HeadlessController::Close() {
    if (window_)
        window_->OrderOut();
    // Only asks for the end; Run goes on until Terminate is called.
    RequestQuit();
}

}  // namespace zn::headless
