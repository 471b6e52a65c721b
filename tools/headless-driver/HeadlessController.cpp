#include "tools/headless-driver/HeadlessController.h"

#include <algorithm>
#include <sstream>

#include "bootstrapper/Bootstrap.h"
#include "core/base/Time.h"
#include "core/log/Log.h"
#include "core/thread/Thread.h"
#include "platform/Environment.h"

namespace zn::headless {
namespace {

using zntv::log::MainSource;

// Where each progress zone starts on the progress bar; zone z spans
// [start[z], start[z + 1]].
constexpr float kZoneStart[] = {0.0f, 0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f, 0.0f,
                                0.2f, 1.0f, 0.0f,  0.9f,  1.0f,  1.0f,  1.0f};

uint32_t Now() {
    return Corvanth::Time::MillisecondsSinceBoot();
}

}  // namespace

HeadlessController::HeadlessController(ControllerRecord& record, ScriptedUser& user)
    : record_(record), user_(user), bootstrap_(std::make_shared<Bootstrapper::Bootstrap>(this)) {}

HeadlessController::~HeadlessController() {
    bootstrap_.reset();
}

bool HeadlessController::Start() {
    return bootstrap_->Start();
}

bool HeadlessController::Tick() {
    // Read first: the worker's last posts come before it marks itself done, so
    // this tick's batch holds all of them.
    const bool workerDone = workerDone_.load();
    const int requested = requestedUIState_.load();
    if (requested != uiState_) {
        uiState_ = requested;
        if (uiState_ == Bootstrapper::UISTATE_RUNNING_LANGUAGE)
            user_.LanguageScreenShown(Now());
    }
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(queueMutex_);
        batch.swap(queue_);
    }
    for (const auto& callback : batch)
        callback();  // callbacks posted meanwhile wait for the next tick
    if (launchOffered_.exchange(false))
        user_.LaunchOffered(Now());
    if (user_.Act(*bootstrap_, Now()))
        RequestQuit();
    return workerDone && bootstrap_->RequestExit();
}

void HeadlessController::Run() {
    const uint32_t tickMs =
        std::max<uint32_t>(1, zn::platform::GetMillisecondsSetting(zn::platform::Setting::kControllerTickMs));
    while (!Tick())
        Corvanth::Thread::Sleep(tickMs);
}

void HeadlessController::RequestQuit() {
    ZNTV_LOG(MainSource, zntv::log::kLevelDebug) << "The user has asked bootstrapper to quit";
    quitRequested_.exchange(true);
    bootstrap_->WakeWorker();
}

void HeadlessController::Post(std::function<void()> callback) {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(callback));
}

void HeadlessController::SetProgress(int zone, float fraction) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        if (zone != zone_) {
            zone_ = zone;
            changed = true;
        }
        if (zone >= 0 && zone <= Bootstrapper::ZONE_DONE)
            progress_ = kZoneStart[zone] + (kZoneStart[zone + 1] - kZoneStart[zone]) * fraction;
    }
    if (!changed)
        return;
    std::ostringstream name;
    Bootstrapper::PrintProgressZone(name, zone);
    ZNTV_LOG(MainSource, zntv::log::kLevelInfo) << "Progress zone changed to: " << name.str();
    json::Object fields;
    fields.Append("zone", json::Number(zone));
    fields.Append("fraction", json::Number(fraction));
    record_.Call("SetProgress", std::move(fields));
    if (zone == Bootstrapper::ZONE_UPDATECOMPLETE)
        launchOffered_.store(true);  // the install screen's "launch" button comes alive
}

int HeadlessController::GetProgressZone() {
    std::lock_guard lock(mutex_);
    return zone_;
}

void HeadlessController::ShowError(const std::string& code, const std::string& message, bool native) {
    {
        std::lock_guard lock(mutex_);
        errorCode_ = code;
        errorText_ = message;
        nativeError_ = native;
    }
    json::Object fields;
    fields.Append("code", json::String(code));
    fields.Append("message", json::String(message));
    fields.Append("native", json::Boolean(native));
    record_.Call("ShowError", std::move(fields));
}

void HeadlessController::ShowUpdateAvailable() {
    record_.Call("ShowUpdateAvailable");
    user_.UpdateFormShown(Now());
}

void HeadlessController::SetUpdateWaiting(bool waiting) {
    {
        std::lock_guard lock(mutex_);
        updateWaiting_ = waiting;
    }
    json::Object fields;
    fields.Append("waiting", json::Boolean(waiting));
    record_.Call("SetUpdateWaiting", std::move(fields));
}

void HeadlessController::RequestUIState(int state) {
    requestedUIState_.store(state);
    json::Object fields;
    fields.Append("state", json::Number(state));
    record_.Call("RequestUIState", std::move(fields));
}

void HeadlessController::MarkWorkerDone() {
    record_.Call("MarkWorkerDone");
    workerDone_.exchange(true);
}

void HeadlessController::SetStayInvisible() {
    stayInvisible_.store(true);
    record_.Call("SetStayInvisible");
}

}  // namespace zn::headless
