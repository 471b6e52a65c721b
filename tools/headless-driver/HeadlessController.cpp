#include "tools/headless-driver/HeadlessController.h"

#include <algorithm>

#include "bootstrapper/Bootstrap.h"
#include "core/base/Time.h"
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
    SetObserver(nullptr);
}

void HeadlessController::OnCall(const std::string& call, json::Object fields) {
    if (call == "SetProgress") {
        const json::UnknownElement* element = fields.Find("zone");
        const json::Number* zone = element ? element->As<json::Number>() : nullptr;
        if (zone && static_cast<int>(zone->Value()) == Bootstrapper::ZONE_UPDATECOMPLETE)
            launchOffered_.store(true);  // the install screen's "launch" button comes alive
    } else if (call == "MarkWorkerDone") {
        workerDone_.store(true);
    }
    record_.Call(call.c_str(), std::move(fields));
}

void HeadlessController::Run() {
    const uint32_t tickMs =
        std::max<uint32_t>(1, zn::platform::GetMillisecondsSetting(zn::platform::Setting::kControllerTickMs));
    const int timer = layer_.AddRepeatingTimer(tickMs, [this] { TickAndAct(); });
    while (!terminated_)
        layer_.Run();
    layer_.RemoveTimer(timer);
}

void HeadlessController::TickAndAct() {
    Tick();
    if (terminated_)
        return;
    const uint32_t now = layer_.Now();
    if (launchOffered_.exchange(false))
        user_.LaunchOffered(now);
    bool quit = user_.Act(bootstrap(), now);
    // Screens that wait for the user: a new user quits an error, and a
    // screen the finished worker left up.
    const int state = uiState();
    if (state == Bootstrapper::UISTATE_RUNNING_ERROR)
        quit = true;
    if (workerDone_.load() && state != Bootstrapper::UISTATE_RUNNING_INVISIBLE &&
        state != Bootstrapper::UISTATE_RUNNING_BOOTSTRAP &&
        state != Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS)
        quit = true;
    if (quit && !IsQuitRequested())
        RequestQuit();
}

void HeadlessController::ShowUpdateAvailable() {
    GuiController::ShowUpdateAvailable();
    user_.UpdateFormShown(layer_.Now());
}

void HeadlessController::ShowWindow() {
    if (!window_) {
        window_ = layer_.CreateWindow(kWindowSize, view_);
        window_->Center();
    }
    window_->OrderFront();
    if (currentScreenName() == "language")
        user_.LanguageScreenShown(layer_.Now());
}

bool HeadlessController::ChooseFolder(const std::string& start, std::string* folder) {
    return layer_.ChooseFolder("", "", start, folder) == zn::platform::ChooserResult::kChosen;
}

void HeadlessController::ShowFatalAlert() {
    std::string text;
    {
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
    RequestQuit();
}

}  // namespace zn::headless
