#include "bootstrapper/GuiController.h"

#include <sstream>

#include "BootstrapperAnalytics/AnalyticsEvents.h"
#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"
#include "core/base/Time.h"
#include "core/log/Log.h"
#include "ui/Screen.h"

namespace Bootstrapper {

std::ostream& PrintUIState(std::ostream& out, int state) {
    switch (state) {
        case UISTATE_RUNNING_INVISIBLE:
            return out << "UISTATE_RUNNING_INVISIBLE";
        case UISTATE_RUNNING_BOOTSTRAP:
            return out << "UISTATE_RUNNING_BOOTSTRAP";
        case UISTATE_RUNNING_INTERSTITIAL:
            return out << "UISTATE_RUNNING_INTERSTITIAL";
        case UISTATE_RUNNING_INSTALL_INIT:
            return out << "UISTATE_RUNNING_INSTALL_INIT";
        case UISTATE_RUNNING_UPDATE_INIT:
            return out << "UISTATE_RUNNING_UPDATE_INIT";
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            return out << "UISTATE_RUNNING_INSTALL_PROGRESS";
        case UISTATE_RUNNING_ERROR:
            return out << "UISTATE_RUNNING_ERROR";
        case UISTATE_SHUTDOWN:
            return out << "UISTATE_SHUTDOWN";
        default:  // UISTATE_RUNNING_LANGUAGE has no printed name either
            return out << "Unknown";
    }
}

std::ostream& PrintProgressZone(std::ostream& out, int zone) {
    switch (zone) {
        case ZONE_NONE:
            return out << "ZONE_NONE";
        case ZONE_VERSIONCHECK:
            return out << "ZONE_VERSIONCHECK";
        case ZONE_REPLACESETUP:
            return out << "ZONE_REPLACESETUP";
        case ZONE_INSTALLAGENT:
            return out << " ZONE_INSTALLAGENT";
        case ZONE_UPDATEAGENT:
            return out << "ZONE_UPDATEAGENT";
        case ZONE_UPDATECLIENT:
            return out << "ZONE_UPDATECLIENT";
        case ZONE_INSTALLCLIENT_DISC_START:
            return out << "ZONE_INSTALLCLIENT_DISC_START";
        case ZONE_INSTALLCLIENT_DISC:
            return out << "ZONE_INSTALLCLIENT_DISC";
        case ZONE_UPDATECLIENT_DISC:
            return out << "ZONE_UPDATECLIENT_DISC";
        case ZONE_INSTALLCLIENT_WEB_START:
            return out << "ZONE_INSTALLCLIENT_WEB_START";
        case ZONE_INSTALLCLIENT_WEB:
            return out << "ZONE_INSTALLCLIENT_WEB";
        case ZONE_UPDATECLIENT_WEB:
            return out << "ZONE_UPDATECLIENT_WEB";
        case ZONE_DONE:
            return out << "ZONE_DONE";
        default:  // ZONE_UPDATECOMPLETE has no printed name either
            return out << "Unknown";
    }
}

namespace {

using zntv::log::MainSource;

// Where each progress zone starts on the progress bar; zone z spans
// [start[z], start[z + 1]].
constexpr float kZoneStart[] = {0.0f, 0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f, 0.0f,
                                0.2f, 1.0f, 0.0f,  0.9f,  1.0f,  1.0f,  1.0f};

// The progress text key of each zone; null for the empty text.
constexpr const char* kZoneText[] = {nullptr,           "Launching_Client",  "Downloading_Setup",
                                     "Updating_Agent",  "Updating_Agent",    "Updating_Client",
                                     nullptr,           "Installing_Client", "Updating_Client",
                                     nullptr,           "Installing_Client", "Updating_Client",
                                     "Update_Complete", "Launching_Client"};

// How long a quit on the "bootstrap" screen waits, and the splash delay of a
// launcher run.
constexpr uint32_t kQuitGraceMs = 1000;
constexpr uint32_t kLauncherSplashDelayMs = 1500;
// A resource map that refers back to itself would otherwise recurse for ever.
constexpr int kMaxResourceMappings = 16;

std::string Localized(const char* key) {
    return Localization::Get().GetString(key);
}

bool IsReference(const std::string& text) {
    return text.size() >= 3 && text.front() == '{' && text.back() == '}';
}

}  // namespace

std::string ResolveText(const std::string& text) {
    std::string current = text;
    for (int mappings = 0; IsReference(current); ++mappings) {
        std::string key = current.substr(1, current.size() - 2);
        if (mappings == kMaxResourceMappings) {
            ZNTV_LOG(MainSource, zntv::log::kLevelWarning)
                << "Resource map entries refer to each other; giving up at " << key;
            return Localization::Get().GetString(key);
        }
        std::string mapped = key;
        if (!AppInfo::Get().GetResource(&mapped))
            return Localization::Get().GetString(key);
        current = mapped;
    }
    return current;
}

GuiController::GuiController(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return Corvanth::Time::MillisecondsSinceBoot(); })) {
    startTick_ = Now();
    // The font list is read before the Bootstrap starts its helper threads:
    // fontconfig's first load is then on a single thread.
    const std::string face = Localization::Get().GetFontFamily(Localization::Get().GetLocale());
    bootstrap_ = std::make_shared<Bootstrap>(this);
    locator_ = bootstrap_->GetLocator();
    ui::SetTextResolver(ResolveText);
    ui::SetAssetResolver(ResolveText);
    ui::UpdateDefaultFace(face);
    splashDelayMs_ = bootstrap_->IsSetupMode() ? 0 : kLauncherSplashDelayMs;
    progressText_ = Localized("Initializing");
}

GuiController::~GuiController() {
    currentScreen_ = nullptr;
    screens_.clear();
    bootstrap_.reset();
}

void GuiController::Notify(const char* call, json::Object fields) {
    if (observer_)
        observer_->OnCall(call, std::move(fields));
}

void GuiController::Post(std::function<void()> callback) {
    callbacks_.Push(callback);
}

GuiController& GuiController::SetProgress(int zone, float fraction) {
    bool changed = false;
    {
        Corvanth::Lock::ScopedLock lock(mutex_);
        if (zone != zone_) {
            zone_ = zone;
            changed = true;
            std::ostringstream name;
            PrintProgressZone(name, zone);
            ZNTV_LOG(MainSource, zntv::log::kLevelInfo) << "Progress zone changed to: " << name.str();
        }
        // A zone outside the table keeps the progress it had.
        if (zone >= ZONE_NONE && zone <= ZONE_DONE)
            progress_ = kZoneStart[zone] + (kZoneStart[zone + 1] - kZoneStart[zone]) * fraction;
    }
    if (changed) {
        json::Object fields;
        fields.Append("zone", json::Number(zone));
        fields.Append("fraction", json::Number(fraction));
        Notify("SetProgress", std::move(fields));
    }
    return *this;
}

int GuiController::GetProgressZone() {
    Corvanth::Lock::ScopedLock lock(mutex_);
    return zone_;
}

float GuiController::progress() {
    Corvanth::Lock::ScopedLock lock(mutex_);
    return progress_;
}

void GuiController::ShowError(const std::string& code, const std::string& message, bool native) {
    {
        Corvanth::Lock::ScopedLock lock(mutex_);
        errorCode_ = code;
        errorText_ = message;
        nativeError_ = native;
        hasError_.store(!code.empty());
    }
    json::Object fields;
    fields.Append("code", json::String(code));
    fields.Append("message", json::String(message));
    fields.Append("native", json::Boolean(native));
    Notify("ShowError", std::move(fields));
}

void GuiController::SetUpdateWaiting(bool waiting) {
    {
        Corvanth::Lock::ScopedLock lock(mutex_);
        updateWaiting_ = waiting;
    }
    json::Object fields;
    fields.Append("waiting", json::Boolean(waiting));
    Notify("SetUpdateWaiting", std::move(fields));
}

void GuiController::RequestUIState(int state) {
    requestedUIState_.store(state);
    json::Object fields;
    fields.Append("state", json::Number(state));
    Notify("RequestUIState", std::move(fields));
}

void GuiController::MarkWorkerDone() {
    Notify("MarkWorkerDone");
    workerDone_.exchange(true);
}

void GuiController::SetStayInvisible() {
    stayInvisible_.store(true);
    Notify("SetStayInvisible");
}

void GuiController::ShowUpdateAvailable() {
    Notify("ShowUpdateAvailable");
}

bool GuiController::Start() {
    return bootstrap_->Start();
}

void GuiController::RequestQuit() {
    ZNTV_LOG(MainSource, zntv::log::kLevelDebug) << "The user has asked bootstrapper to quit";
    quitTick_.store(Now());
    quitRequested_.exchange(true);
    bootstrap_->WakeWorker();
}

void GuiController::Tick() {
    // A tick entered from inside a tick (a modal loop run by a callback)
    // would switch states and run callbacks inside the outer one.
    if (ticking_)
        return;
    ticking_ = true;
    const int requested = requestedUIState_.load();
    if (requested != uiState_)
        SetUIState(requested);

    const uint32_t now = Now();
    const bool hasError = hasError_.load();
    const bool quit = quitRequested_.load();
    const bool done = workerDone_.load();
    switch (uiState_) {
        case UISTATE_RUNNING_INVISIBLE:
            if (hasError)
                SetUIState(UISTATE_RUNNING_ERROR);
            else if (done)
                SetUIState(UISTATE_SHUTDOWN);
            else if (!stayInvisible_.load() && now - startTick_ >= splashDelayMs_)
                SetUIState(UISTATE_RUNNING_BOOTSTRAP);
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            if (quit && now - quitTick_.load() >= kQuitGraceMs)
                SetUIState(UISTATE_SHUTDOWN);
            else if (hasError)
                SetUIState(UISTATE_RUNNING_ERROR);
            else if (done)
                SetUIState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            if (quit)
                SetUIState(UISTATE_SHUTDOWN);
            else if (hasError)
                SetUIState(UISTATE_RUNNING_ERROR);
            else if (done)
                SetUIState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_RUNNING_ERROR:
            if (quit)
                SetUIState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_SHUTDOWN:
            CheckShutdown();
            break;
        default:
            if (quit)
                SetUIState(UISTATE_SHUTDOWN);
            else if (hasError)
                SetUIState(UISTATE_RUNNING_ERROR);
            break;
    }
    RunPostedCallbacks();
    ticking_ = false;
}

void GuiController::RunPostedCallbacks() {
    {
        Corvanth::Lock::ScopedLock lock(callbacks_.GetMutex());
        running_.swap(callbacks_.Items());
    }
    for (auto& callback : running_)
        callback();  // those posted meanwhile wait for the next tick
    running_.clear();
    UpdateProgressText();
    RefreshScreen();
}

void GuiController::SetUIState(int state) {
    if (state == uiState_)
        return;
    std::ostringstream name;
    PrintUIState(name, state);
    ZNTV_LOG(MainSource, zntv::log::kLevelInfo) << "UI State changed to: " << name.str();
    uiState_ = state;
    requestedUIState_.store(state);
    switch (state) {
        case UISTATE_RUNNING_LANGUAGE:
            ShowScreen("language");
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            ShowScreen("bootstrap");
            break;
        case UISTATE_RUNNING_INTERSTITIAL:
            ShowScreen("interstitial");
            break;
        case UISTATE_RUNNING_INSTALL_INIT:
        case UISTATE_RUNNING_UPDATE_INIT:
            ShowScreen("splash");
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            ResetProgress();
            ShowScreen("install");
            break;
        case UISTATE_RUNNING_ERROR:
            ShowErrorScreen();
            break;
        default:
            break;
    }
    ReportUIState(state);
}

void GuiController::ReportUIState(int state) {
    switch (state) {
        case UISTATE_RUNNING_INTERSTITIAL:
            if (Settings::Get().HasGameMap)
                zta::analytics::ReportInstallStep("install-conversion-interstitial",
                                                  "install/conversion/interstitial", -1, -1);
            zta::analytics::ReportInstallStep("install-zntv", "install/zntv", -1, -1);
            break;
        case UISTATE_RUNNING_INSTALL_INIT:
        case UISTATE_RUNNING_UPDATE_INIT:
            zta::analytics::ReportInstallStep("install-landing", "install/landing",
                                              locator_->GetInstalledAgentVersion(1),
                                              locator_->GetInstalledAgentVersion(2));
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            zta::analytics::ReportInstallStep("install-zntv", "install/zntv", -1, -1);
            break;
        case UISTATE_RUNNING_ERROR: {
            std::string code;
            {
                Corvanth::Lock::ScopedLock lock(mutex_);
                code = errorCode_;
            }
            zta::analytics::ReportErrorString(0, code, "");
            break;
        }
        case UISTATE_SHUTDOWN:
            zta::analytics::StopSession();
            break;
        default:
            break;
    }
}

void GuiController::ShowErrorScreen() {
    ShowScreen("error");
    bool native;
    {
        Corvanth::Lock::ScopedLock lock(mutex_);
        native = nativeError_;
    }
    // The alert is modal: run from inside the tick it would stop the ticks
    // while it is up, so it runs right after the tick returns.
    if (native) {
        RunAfterTick([this] {
            ShowFatalAlert();
            Close();
        });
    }
}

void GuiController::ResetProgress() {
    Corvanth::Lock::ScopedLock lock(mutex_);
    zone_ = ZONE_VERSIONCHECK;
    progress_ = 0;
}

void GuiController::UpdateProgressText() {
    // Like the refresh, the text waits for a busy worker rather than the
    // main thread: it keeps last tick's value.
    if (!Corvanth::Lock::TryLockMutex(0, mutex_.Native()))
        return;
    Corvanth::Lock::ScopedLock lock(mutex_);
    mutex_.Unlock();  // the scoped lock holds it from here
    if (quitRequested_.load()) {
        progressText_ = Localized("Close_Waiting");
    } else if (updateWaiting_) {
        progressText_ = Localized("Updating_Wait");
    } else if (zone_ >= ZONE_NONE && zone_ <= ZONE_DONE) {
        const char* key = kZoneText[zone_];
        progressText_ = key ? Localized(key) : std::string();
    }
}

void GuiController::RefreshScreen() {
    if (!Corvanth::Lock::TryLockMutex(0, mutex_.Native()))
        return;  // a busy worker delays the refresh, not the main thread
    if (currentScreenName_ == "bootstrap")
        UpdateProgressPage();
    else if (uiState_ == UISTATE_RUNNING_INSTALL_PROGRESS)
        RefreshInstallScreen();
    else if (uiState_ == UISTATE_RUNNING_ERROR)
        UpdateErrorPage();
    OnRefreshed();
    mutex_.Unlock();
}

void GuiController::RefreshInstallScreen() {
    if (!currentScreen_)
        return;
    ui::Screen& screen = *currentScreen_;
    auto* bar = screen.Find<ui::Progress>("install_progress");
    auto* zoneText = screen.Find<ui::Label>("install_zone_text");
    auto* progressText = screen.Find<ui::Label>("install_progress_text");
    if (bar)
        bar->percent = progress_;
    if (zone_ == ZONE_UPDATECOMPLETE || zone_ == ZONE_DONE) {
        if (zoneText)
            zoneText->text.clear();
        if (bar)
            bar->visible = false;
        if (progressText)
            progressText->text = Localized(zone_ == ZONE_DONE ? "Launching_Client" : "Update_Complete");
        if (zone_ == ZONE_UPDATECOMPLETE) {
            if (auto* cancel = screen.Find<ui::Button>("cancel_button"))
                cancel->visible = false;
        }
    } else {
        if (bar)
            bar->visible = true;
        if (zoneText)
            zoneText->text = progressText_;
        if (progressText)
            progressText->text =
                Localization::Get().FormatString("Installing_App", static_cast<int>(progress_ * 100));
    }
    if (auto* launch = screen.Find<ui::Button>("launch_button")) {
        if (zone_ == ZONE_UPDATECOMPLETE && launch->state == ui::Button::kDisabled)
            launch->state = ui::Button::kUp;
        else if (zone_ >= ZONE_NONE && zone_ <= ZONE_UPDATECLIENT_WEB)
            launch->state = ui::Button::kDisabled;
    }
}

void GuiController::CheckShutdown() {
    if (!bootstrap_->RequestExit())
        return;
    ZNTV_LOG(MainSource, zntv::log::kLevelDebug) << "Bootstrapper is now ready to shutdown";
    Terminate();
}

ui::Screen& GuiController::GetScreen(const std::string& name) {
    static Corvanth::Lock::LazyMutex screensMutex;
    Corvanth::Lock::ScopedLock lock(Corvanth::Lock::GetLazyMutex(&screensMutex));
    auto it = screens_.find(name);
    if (it != screens_.end())
        return *it->second;
    std::unique_ptr<ui::Screen> screen = loader_ ? loader_(name) : nullptr;
    if (!screen)
        screen = std::make_unique<ui::Screen>("screen." + name);
    ui::Screen& result = *screen;
    screens_.emplace(name, std::move(screen));
    return result;
}

void GuiController::ShowScreen(const std::string& name) {
    ui::Screen& screen = GetScreen(name);
    for (const char* control : {"win_close_button", "win_minimize_button"}) {
        if (auto* button = screen.Find<ui::Layer>(control))
            button->visible = false;
    }
    screen.Localize();
    currentScreenName_ = name;
    currentScreen_ = &screen;
    ZNTV_LOG(MainSource, zntv::log::kLevelInfo) << "Active screen changed: " << name;
    ShowWindow();
}

const char* GuiController::GetUIStatePageName(int state) {
    switch (state) {
        case UISTATE_RUNNING_INVISIBLE:
        case UISTATE_RUNNING_LANGUAGE:
            return "invisible";
        case UISTATE_RUNNING_BOOTSTRAP:
            return "bootstrap";
        case UISTATE_RUNNING_INTERSTITIAL:
            return "interstitial";
        case UISTATE_RUNNING_INSTALL_INIT:
        case UISTATE_RUNNING_UPDATE_INIT:
            return "landing";
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            return "installing";
        case UISTATE_RUNNING_ERROR:
            return "error";
        case UISTATE_SHUTDOWN:
            return "shutdown";
        default:
            return "unknown";
    }
}

}  // namespace Bootstrapper
