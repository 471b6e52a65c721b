/*
 * Drives the bootstrapper's window as a state machine that Tick advances on the main thread. Other
 * threads leave their wishes in atomics, in fields guarded by mutex_ or in the callback queue;
 * Tick takes them up, switches state through SetUIState, runs the posted callbacks and refreshes
 * the visible screen. SetUIState picks the screen, and ShowScreen gets it from GetScreen, which
 * loads it once and binds its controls to methods here. Those methods pass the user's choices on
 * to the Bootstrap. Shutdown is a state of its own, in which ticks repeat until the Bootstrap
 * agrees to exit.
 */
#include "bootstrapper/GuiController.h"

#include <strings.h>

#include <cctype>
#include <sstream>
#include <vector>

#include "BootstrapperAnalytics/AnalyticsEvents.h"
#include "BootstrapperAnalytics/Logger.h"
#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"
#include "core/base/Time.h"
#include "core/log/Log.h"
#include "core/net/DownloadURL.h"
#include "core/util/Hash.h"
#include "platform/Environment.h"
#include "ui/Screen.h"

namespace Bootstrapper {

// Takes a plain int, so a value without a case prints "Unknown" instead of failing. The stream is
// returned for chaining.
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

// SetProgress also accepts zones outside its table, so any int must print something here.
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
// A launcher run whose worker finishes sooner goes from the invisible state straight to shutdown
// without a screen, unless another state was requested.
constexpr uint32_t kLauncherSplashDelayMs = 1500;
// A resource map that refers back to itself would otherwise recurse for ever.
constexpr int kMaxResourceMappings = 16;

// Looks the key up in the localization directly; unlike ResolveText it does not consult the
// AppInfo resources.
std::string Localized(const char* key) {
    return Localization::Get().GetString(key);
}

// At least one character must stand between the braces: "{a}" is a reference with the key "a",
// while "{}" is plain text.
bool IsReference(const std::string& text) {
    return text.size() >= 3 && text.front() == '{' && text.back() == '}';
}

}  // namespace

// Follows "{key}" references through the AppInfo resources until plain text comes out. If "{A}"
// maps to "{B}" and B to "Hello", the answer is "Hello"; if B has no resource, it is the localized
// string of B. Text that is no reference comes back unchanged.
std::string ResolveText(const std::string& text) {
    std::string current = text;
    for (int mappings = 0; IsReference(current); ++mappings) {
        std::string key = current.substr(1, current.size() - 2);
        // The count goes up after each mapping, so 16 are followed; a text that is still a
        // reference then is looked up in the localization, which ends the loop.
        if (mappings == kMaxResourceMappings) {
            ZNTV_LOG(MainSource, zntv::log::kLevelWarning)
                << "Resource map entries refer to each other; giving up at " << key;
            return Localization::Get().GetString(key);
        }
        // GetResource puts its result into the argument, so it gets a copy and key stays usable
        // for the fallback below.
        std::string mapped = key;
        if (!AppInfo::Get().GetResource(&mapped))
            return Localization::Get().GetString(key);
        current = mapped;
    }
    return current;
}

// Letter case does not matter but length does: "kokr" matches, "ko" and "ko_KR" do not.
bool IsKoreanLocale(const std::string& locale) {
    return locale.size() == 4 && strcasecmp(locale.c_str(), "koKR") == 0;
}

// An empty clock falls back to milliseconds since boot. The splash delay counts from startTick_,
// which is taken first, so the time spent building the Bootstrap is part of it.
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
    // With a delay of 0 the bootstrap screen may appear on the first tick. A launcher run started
    // at tick 10000 shows it from tick 11500, unless it has failed, finished or been told to stay
    // invisible by then.
    splashDelayMs_ = bootstrap_->IsSetupMode() ? 0 : kLauncherSplashDelayMs;
    progressText_ = Localized("Initializing");
}

// currentScreen_ points into screens_, so it is cleared first. The screens hold callbacks that
// capture this and use bootstrap_, so they go before it. The Bootstrap was given this, so its
// reference is dropped while mutex_ and the other members still exist.
GuiController::~GuiController() {
    currentScreen_ = nullptr;
    screens_.clear();
    bootstrap_.reset();
}

// Does nothing without an observer. The callers here do not hold mutex_ at that point, so an
// observer may call back into methods that take it.
void GuiController::Notify(const char* call, json::Object fields) {
    if (observer_)
        observer_->OnCall(call, std::move(fields));
}

// Only queues the callback; it runs on the ticking thread when RunPostedCallbacks next takes over
// the queue.
void GuiController::Post(std::function<void()> callback) {
    callbacks_.Push(callback);
}

// Zone and bar position are stored under one lock, so a refresh cannot run between the two. Only a
// change of zone is logged and reported; a new fraction within the same zone is just stored.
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

// An empty code withdraws the error: the fields are overwritten and the flag that Tick watches
// goes back to false.
void GuiController::ShowError(const std::string& code, const std::string& message, bool native) {
    {
        Corvanth::Lock::ScopedLock lock(mutex_);
        errorCode_ = code;
        errorText_ = message;
        nativeError_ = native;
        // Tick reads this flag without the mutex, so it is set last and under the lock: whoever
        // sees it and then takes the mutex finds the code, text and native mark that belong to it.
        hasError_.store(!code.empty());
    }
    json::Object fields;
    fields.Append("code", json::String(code));
    fields.Append("message", json::String(message));
    fields.Append("native", json::Boolean(native));
    Notify("ShowError", std::move(fields));
}

// While this is set, UpdateProgressText shows the waiting text instead of the zone's, except after
// a quit request.
void GuiController::SetUpdateWaiting(bool waiting) {
    {
        Corvanth::Lock::ScopedLock lock(mutex_);
        updateWaiting_ = waiting;
    }
    json::Object fields;
    fields.Append("waiting", json::Boolean(waiting));
    Notify("SetUpdateWaiting", std::move(fields));
}

// Switches nothing itself, so a worker may call it; the next Tick does the switch. Of several
// requests made between two ticks the last one wins.
void GuiController::RequestUIState(int state) {
    requestedUIState_.store(state);
    json::Object fields;
    fields.Append("state", json::Number(state));
    Notify("RequestUIState", std::move(fields));
}

// The observer hears of the call before the flag is set, hence before a tick can act on it by
// moving to shutdown.
void GuiController::MarkWorkerDone() {
    Notify("MarkWorkerDone");
    workerDone_.exchange(true);
}

// Holds back only the timed move to the bootstrap screen; an error still brings up the error
// screen, and an explicit state request is still followed.
void GuiController::SetStayInvisible() {
    stayInvisible_.store(true);
    Notify("SetStayInvisible");
}

// Reuses the "splash" screen for an update by hiding the folder and shortcut layers and replacing
// the header. GetScreen caches the screen, so the changes last. The state is requested at the end,
// so the screen is ready when Tick shows it. Layers the screen lacks are skipped.
void GuiController::ShowUpdateAvailable() {
    Notify("ShowUpdateAvailable");
    ui::Screen& splash = GetScreen("splash");
    for (const char* id : {"zntv_change_install_location", "zntv_install_location", "zntv_install_space",
                           "install_horizontal_line"}) {
        if (auto* layer = splash.Find<ui::Layer>(id))
            layer->visible = false;
    }
    if (auto* header = splash.Find<ui::Label>("Options_Location_Header")) {
        header->textKey.clear();  // a later Localize keeps this text
        header->text = Localized("Update_Available");
    }
    if (auto* shortcut = splash.Find<ui::Layer>("zntv_shortcut_checkbox"))
        shortcut->visible = false;
    if (auto* button = splash.Find<ui::Button>("install_button"))
        button->state = ui::Button::kDisabled;  // until the licence box is ticked
    requestedUIState_.store(UISTATE_RUNNING_UPDATE_INIT);
}

bool GuiController::Start() {
    return bootstrap_->Start();
}

void GuiController::RequestQuit() {
    ZNTV_LOG(MainSource, zntv::log::kLevelDebug) << "The user has asked bootstrapper to quit";
    // Stored before the flag, because Tick reads the flag first and then counts the grace time
    // from this value; in the reverse order it could count from an old one.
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
    // A requested state is entered first, so the switch below already applies the new state's
    // rules in the same tick.
    const int requested = requestedUIState_.load();
    if (requested != uiState_)
        SetUIState(requested);

    const uint32_t now = Now();
    const bool hasError = hasError_.load();
    const bool quit = quitRequested_.load();
    const bool done = workerDone_.load();
    switch (uiState_) {
        // An error is tested before a finished worker, here and in the other states that look at
        // both, so a worker that failed and then ended leads to the error screen and not straight
        // to shutdown.
        case UISTATE_RUNNING_INVISIBLE:
            if (hasError)
                SetUIState(UISTATE_RUNNING_ERROR);
            else if (done)
                SetUIState(UISTATE_SHUTDOWN);
            else if (!stayInvisible_.load() && now - startTick_ >= splashDelayMs_)
                SetUIState(UISTATE_RUNNING_BOOTSTRAP);
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            // A quit at tick 5000 closes this screen on the first tick from 6000 on. During the
            // wait an error or a finished worker still takes effect at once; from the error screen
            // the pending quit then leads to shutdown on the next tick.
            if (quit && now - quitTick_.load() >= kQuitGraceMs)
                SetUIState(UISTATE_SHUTDOWN);
            else if (hasError)
                SetUIState(UISTATE_RUNNING_ERROR);
            else if (done)
                SetUIState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            // There is no grace time here: a quit ranks first and wins over an error or a finished
            // worker seen in the same tick.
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
        // Covers the states that wait for the user, such as the language, interstitial, install
        // and update screens. A finished worker does not end them; only a quit or an error does so
        // from here.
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
        // The swap empties the shared queue within one short lock and lets the callbacks run
        // unlocked, so a callback may Post again. running_ must be empty beforehand, or its old
        // entries would land back in the queue; the clear below keeps it so.
        running_.swap(callbacks_.Items());
    }
    for (auto& callback : running_)
        callback();  // those posted meanwhile wait for the next tick
    running_.clear();
    // The text is worked out before the refresh, because the install screen copies it from
    // progressText_.
    UpdateProgressText();
    RefreshScreen();
}

// Entering the current state again does nothing, so its screen is not shown and its step not
// reported twice in a row. The invisible and shutdown states have no screen and leave the current
// one in place.
void GuiController::SetUIState(int state) {
    if (state == uiState_)
        return;
    std::ostringstream name;
    PrintUIState(name, state);
    ZNTV_LOG(MainSource, zntv::log::kLevelInfo) << "UI State changed to: " << name.str();
    uiState_ = state;
    // Keeps the request in step with a switch that Tick made on its own. After a move from
    // bootstrap to error, the old request for bootstrap would otherwise send the next tick back.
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
            // Reset before the screen is shown, so the bar does not open with the progress of an
            // earlier phase.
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

// Runs once per real state change, since SetUIState returns early for the same state. The
// invisible, language and bootstrap states report nothing; entering shutdown ends the analytics
// session.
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
                // Copied under the lock and reported after it, so a ShowError on another thread
                // does not have to wait for the reporting call.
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

// The error screen is shown in both cases; a native error adds an alert, after which Close is
// called.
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

// Writes the fields directly instead of calling SetProgress, so neither the log nor the observer
// sees a zone change.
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
    // For a moment this thread holds the mutex twice, which needs a mutex that its owner may lock
    // again. Giving back the first hold leaves the release to the end of the scope.
    mutex_.Unlock();  // the scoped lock holds it from here
    // A quit outranks waiting for an update, and both outrank the zone's own text. A zone outside
    // the table leaves the last text standing.
    if (quitRequested_.load()) {
        progressText_ = Localized("Close_Waiting");
    } else if (updateWaiting_) {
        progressText_ = Localized("Updating_Wait");
    } else if (zone_ >= ZONE_NONE && zone_ <= ZONE_DONE) {
        const char* key = kZoneText[zone_];
        progressText_ = key ? Localized(key) : std::string();
    }
}

// The mutex stays held from the try to the unlock at the end, so the page methods called here may
// read the worker's fields without locking. A return added between the two would have to unlock
// first.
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

// Must be called with mutex_ held, as RefreshScreen does, because it reads zone_ and progress_
// directly. Controls the screen does not have are skipped.
void GuiController::RefreshInstallScreen() {
    if (!currentScreen_)
        return;
    ui::Screen& screen = *currentScreen_;
    auto* bar = screen.Find<ui::Progress>("install_progress");
    auto* zoneText = screen.Find<ui::Label>("install_zone_text");
    auto* progressText = screen.Find<ui::Label>("install_progress_text");
    if (bar)
        bar->percent = progress_;
    // In these two zones the bar and the zone text give way to a single line. The cancel button
    // disappears only in ZONE_UPDATECOMPLETE.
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
        // The percentage is cut, not rounded: a progress of 0.456 is shown as 45.
        if (progressText)
            progressText->text =
                Localization::Get().FormatString("Installing_App", static_cast<int>(progress_ * 100));
    }
    if (auto* launch = screen.Find<ui::Button>("launch_button")) {
        // Only a disabled button is raised, so another state it may be in survives the refresh on
        // each tick. ZONE_DONE matches neither branch and leaves the button as it was.
        if (zone_ == ZONE_UPDATECOMPLETE && launch->state == ui::Button::kDisabled)
            launch->state = ui::Button::kUp;
        else if (zone_ >= ZONE_NONE && zone_ <= ZONE_UPDATECLIENT_WEB)
            launch->state = ui::Button::kDisabled;
    }
}

// Asked again on each tick in the shutdown state until the Bootstrap allows the exit; Terminate is
// not called before that.
void GuiController::CheckShutdown() {
    if (!bootstrap_->RequestExit())
        return;
    ZNTV_LOG(MainSource, zntv::log::kLevelDebug) << "Bootstrapper is now ready to shutdown";
    Terminate();
}

// Loads a screen on first use and returns the same object afterwards. Each is held by its own
// pointer, so a reference stays valid when more screens are added, until the destructor clears
// them. Without a loader, or when it returns null, a bare named screen is stored instead, so
// callers must expect Find to return null.
ui::Screen& GuiController::GetScreen(const std::string& name) {
    static Corvanth::Lock::LazyMutex screensMutex;
    Corvanth::Lock::ScopedLock lock(Corvanth::Lock::GetLazyMutex(&screensMutex));
    auto it = screens_.find(name);
    if (it != screens_.end())
        return *it->second;
    std::unique_ptr<ui::Screen> screen = loader_ ? loader_(name) : nullptr;
    if (!screen)
        screen = std::make_unique<ui::Screen>("screen." + name);
    // Taken before the move, which empties the unique_ptr but leaves the Screen where it is.
    ui::Screen& result = *screen;
    screens_.emplace(name, std::move(screen));
    // Bound after loading, so the launch option the loader preselected is
    // not reported as the user's choice.
    if (auto* panel = result.Find<ui::RadioButtonPanel>("panel")) {
        if (name == "language")
            panel->panelSelector.changeCallback = [this](ui::Selectable* item) { OnLanguageSelected(item); };
        else if (name == "install")
            panel->panelSelector.changeCallback = [this](ui::Selectable* item) {
                OnLaunchOptionSelected(item);
            };
    }
    BindActions(result);
    return result;
}

// Connects layers to methods through the action name set on each layer. A name that is not in the
// table, or one on a layer of another type than the entry's kind, leaves that layer's callback
// untouched. The callbacks capture this, so the screens must not outlive the controller.
void GuiController::BindActions(ui::Screen& screen) {
    enum class Kind { kLink, kSelector, kButton, kSelectable, kFrame };
    struct Action {
        const char* name;
        Kind kind;
        void (GuiController::*operation)();  // null for the two that take arguments
        uint32_t hash;
    };
    static const std::vector<Action> actions = [] {
        std::vector<Action> table = {
            {"change_zntv", Kind::kLink, &GuiController::OnChangeInstallLocation, 0},
            {"change_language", Kind::kSelector, nullptr, 0},
            {"link_learn_more", Kind::kLink, &GuiController::OnLearnMoreClicked, 0},
            {"continue_install", Kind::kButton, &GuiController::OnContinueInstall, 0},
            {"eula_selected_changed", Kind::kSelectable, &GuiController::OnEulaSelectionChanged, 0},
            {"selected_language", Kind::kButton, &GuiController::OnLanguageConfirmed, 0},
            {"click_eula_link", Kind::kLink, &GuiController::OnEulaLinkClicked, 0},
            {"install", Kind::kButton, &GuiController::OnInstall, 0},
            {"minimize", Kind::kButton, &GuiController::ToggleMiniaturize, 0},
            {"click_error_link", Kind::kLink, &GuiController::OnErrorLinkClicked, 0},
            {"drag", Kind::kFrame, nullptr, 0},
            {"exit", Kind::kButton, &GuiController::Close, 0},
            {"launch", Kind::kButton, &GuiController::OnLaunch, 0},
        };
        // The hashes are worked out once, when the table is first built; the 0 in each row only
        // holds the place. The search compares hashes alone, so the names in the table must have
        // distinct ones.
        for (Action& action : table)
            action.hash = Corvanth::Util::HashFnv1a32(action.name);
        return table;
    }();
    for (ui::Layer* layer : screen.layers) {
        if (layer->action.empty())
            continue;
        const uint32_t hash = Corvanth::Util::HashFnv1a32(layer->action.c_str());
        const Action* found = nullptr;
        for (const Action& action : actions) {
            if (action.hash == hash) {
                found = &action;
                break;
            }
        }
        if (!found)
            continue;
        // Copied so that the lambdas capture the method pointer itself. It is null for the
        // selector and frame rows, whose branches call a fixed method with the callback's own
        // arguments.
        const auto operation = found->operation;
        switch (found->kind) {
            case Kind::kLink:
                if (auto* link = dynamic_cast<ui::Link*>(layer))
                    link->clickCallback = [this, operation](ui::Link*) { (this->*operation)(); };
                break;
            case Kind::kButton:
                if (auto* button = dynamic_cast<ui::Button*>(layer))
                    button->clickCallback = [this, operation](ui::Button*) { (this->*operation)(); };
                break;
            case Kind::kSelectable:
                if (auto* selectable = dynamic_cast<ui::Selectable*>(layer))
                    selectable->changeCallback = [this, operation](ui::Selectable*) { (this->*operation)(); };
                break;
            case Kind::kSelector:
                if (auto* selector = dynamic_cast<ui::Selector*>(layer))
                    selector->changeCallback = [this](ui::Selectable* item) { OnLanguageSelected(item); };
                break;
            case Kind::kFrame:
                if (auto* frame = dynamic_cast<ui::Frame*>(layer))
                    frame->dragCallback = [this](float dx, float dy) { DragWindow(dx, dy); };
                break;
        }
    }
}

// Runs on every showing and not just after loading, because the screen is cached while the locale
// can change between two showings.
void GuiController::AdjustScreen(const std::string& name, ui::Screen& screen) {
    const std::string locale = Localization::Get().GetLocale();
    if (name == "language") {
        // Selecting the current locale's button applies it again through the
        // panel; once selected, showing the screen again reports nothing.
        if (auto* button = screen.Find<ui::RadioButton>(locale))
            button->SetSelected(true);
    }
    if (name == "splash" || name == "install") {
        const bool tool = AppInfo::Get().IsLanthorTool();
        auto* logo = screen.Find<ui::Layer>("install_logo");
        if (logo)
            logo->visible = !tool;
        // Logo and header take turns: a tool shows the header, another product the logo, and a
        // screen without a logo layer shows the header in either case.
        if (auto* header = screen.Find<ui::Layer>("install_header"))
            header->visible = tool || !logo;
    }
    if (name == "splash") {
        const bool korean = IsKoreanLocale(locale);
        for (const char* id : {"uninstall_instructions_header", "uninstall_instructions_border",
                               "uninstall_instructions_description"}) {
            if (auto* layer = screen.Find<ui::Layer>(id))
                layer->visible = korean;
        }
        if (korean) {
            if (auto* description = screen.Find<ui::Label>("uninstall_instructions_description"))
                description->text = Localized("Uninstall_Description_OSX");
        }
    }
    for (const char* control : {"win_close_button", "win_minimize_button"}) {
        if (auto* button = screen.Find<ui::Layer>(control))
            button->visible = false;
    }
}

void GuiController::SendLanguagePageView() {
    zta::analytics::Logger logger;  // sends on destruction
    logger.SetSinkType("GA")
        .PutType("pageview")
        .PutString(zta::analytics::Field<std::string>("pageview", "/install/language-selection/"))
        .PutContext(zta::analytics::MakeContext())
        .PutUInt64(zta::analytics::MakeTimestamp())
        .PutCustomVariables(zta::analytics::MakeCustomVariables());
}

// currentScreen_ is set only after AdjustScreen, so a language callback fired from there localizes
// the previous screen; the Localize call here then covers the new one with the locale now in
// force.
void GuiController::ShowScreen(const std::string& name) {
    ui::Screen& screen = GetScreen(name);
    AdjustScreen(name, screen);
    screen.Localize();
    currentScreenName_ = name;
    currentScreen_ = &screen;
    ZNTV_LOG(MainSource, zntv::log::kLevelInfo) << "Active screen changed: " << name;
    if (name == "language")
        SendLanguagePageView();
    ShowWindow();
}

// Shows the outcome of the form check on the screen. Kind 0 means no error; kind 801 marks the
// space line, shows its notice and disables the button; a kind without a case disables the button
// with no message.
void GuiController::ValidateInstallForm(ui::Screen& screen, int kind) {
    const char* notice = nullptr;
    bool markLocation = false;
    bool markSpace = false;
    switch (kind) {
        case 0:
            break;
        case 800:
        case 804:
        case 805:
        case 806:
            notice = "Notice_InvalidInstallFolder";
            markLocation = true;
            break;
        case 801:
            notice = "Notice_InsufficientSpace";
            markSpace = true;
            break;
        case 808:
            notice = "Notice_InvalidFolderName";
            markLocation = true;
            break;
        default:  // no notice, but the form cannot be sent
            break;
    }
    auto* error = screen.Find<ui::Label>("install_form_error");
    if (error && notice)
        error->text = Localized(notice);
    if (auto* space = screen.Find<ui::Status>("zntv_install_space"))
        space->alternate = markSpace;
    if (auto* location = screen.Find<ui::Status>("zntv_install_location"))
        location->alternate = markLocation;
    // An earlier message stays in the label but is hidden as soon as neither line is marked.
    if (error)
        error->visible = markSpace || markLocation;
    if (auto* button = screen.Find<ui::Button>("install_button")) {
        auto* eula = screen.Find<ui::Selectable>("eula_shortcut_checkbox");
        // The button needs both a form without error and a ticked box; a screen without the box is
        // judged by the form alone. Only a disabled button is raised, so another state is not
        // overwritten.
        if (kind != 0 || (eula && !eula->selected))
            button->state = ui::Button::kDisabled;
        else if (button->state == ui::Button::kDisabled)
            button->state = ui::Button::kUp;
    }
}

// On the splash screen the key obeys the button's state, so Enter cannot get past an unticked box
// or a form error.
void GuiController::OnEnterKey() {
    if (currentScreenName_ == "error") {
        Close();
    } else if (currentScreenName_ == "splash" && currentScreen_) {
        auto* button = currentScreen_->Find<ui::Button>("install_button");
        if (button && button->state != ui::Button::kDisabled)
            OnInstall();
    }
}

// One button serves both install and update. An update leaves the shortcut setting alone, as
// ShowUpdateAvailable hides that checkbox. For an install the choice is handed over before the
// configuration is finished, and a missing checkbox counts as no.
void GuiController::OnInstall() {
    if (uiState_ == UISTATE_RUNNING_UPDATE_INIT) {
        bootstrap_->FinishUpdateConfiguration();
        return;
    }
    auto* shortcut = GetScreen("splash").Find<ui::Selectable>("zntv_shortcut_checkbox");
    bootstrap_->SetCreateShortcuts(shortcut && shortcut->selected);
    bootstrap_->FinishInstallConfiguration();
}

void GuiController::OnLaunch() {
    bootstrap_->SetLaunchRequested(true);
}

void GuiController::OnEulaSelectionChanged() {
    ui::Screen& splash = GetScreen("splash");
    if (auto* eula = splash.Find<ui::Selectable>("eula_shortcut_checkbox"))
        bootstrap_->SetEulaShortcut(eula->selected);
    // Checked again with the stored form error, so ticking the box does not enable the button
    // while the form is still wrong.
    ValidateInstallForm(splash, installFormError_);
}

void GuiController::OnChangeInstallLocation() {
    std::string folder;
    {
        // GetScreen takes the screens' own lock while mutex_ is held, so other code must not take
        // the two in the opposite order.
        Corvanth::Lock::ScopedLock lock(mutex_);
        // The whole text, not what fits on the line.
        if (auto* location = GetScreen("splash").Find<ui::Label>("zntv_install_location"))
            folder = location->text;
    }
    // The chooser is modal: the worker must not wait on the mutex meanwhile.
    if (ChooseFolder(folder, installFolderName_))
        bootstrap_->SetInstallLocation(folder);
}

void GuiController::OpenUrl(const std::string& url) {
    Corvanth::URL::OpenInBrowser(url.c_str());
}

void GuiController::OnErrorLinkClicked() {
    auto* link = GetScreen("error").Find<ui::Link>("error_link");
    if (!link)
        return;
    std::string code;
    {
        Corvanth::Lock::ScopedLock lock(mutex_);
        code = errorCode_;
    }
    // A click is reported with 1 where showing the error reports 0, and it is sent even with an
    // empty code. The page opens only when there are both a code and a link target.
    zta::analytics::ReportErrorString(1, code, "");
    if (!code.empty() && !link->url.empty())
        OpenUrl(link->url);
}

void GuiController::OnEulaLinkClicked() {
    std::string uid = locator_->GetProductUid();
    // The cast is needed because toupper is undefined for negative char values. With uid "ew2" and
    // locale "enUS" the path becomes "/EW2/enUS/installer/eula".
    for (char& c : uid)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    OpenUrl("https://" + zn::platform::GetSetting(zn::platform::Setting::kRedirectHost) + "/" + uid + "/" +
            locator_->locale() + "/installer/eula");
}

void GuiController::OnLearnMoreClicked() {
    OpenUrl("https://" + zn::platform::GetSetting(zn::platform::Setting::kRedirectHost) + "/App/" +
            locator_->locale() + "/setup/app");
}

void GuiController::OnLanguageSelected(ui::Selectable* item) {
    // An item that is not selected is passed over, so only gaining the selection changes the
    // locale.
    if (!item || !item->selected)
        return;
    ZNTV_LOG(MainSource, zntv::log::kLevelDebug) << "Selected language: " << item->value;
    Localization& localization = Localization::Get();
    // The locale has to be set first, since the font lookup reads it back and the screen's texts
    // are localized in it.
    localization.SetLocale(item->value);
    ui::UpdateDefaultFace(localization.GetFontFamily(localization.GetLocale()));
    UpdateWindowTitle();
    if (currentScreen_)
        currentScreen_->Localize();
}

// Switches the state directly instead of requesting it, so the bootstrap screen is already up when
// the Bootstrap is told to apply the language.
void GuiController::OnLanguageConfirmed() {
    SetUIState(UISTATE_RUNNING_BOOTSTRAP);
    bootstrap_->ApplyLanguage();
}

// Passes the choice to the Bootstrap only; unlike OnLanguageSelected it leaves the locale of this
// window as it is.
void GuiController::OnLaunchOptionSelected(ui::Selectable* item) {
    if (item && item->selected)
        bootstrap_->SetLanguage(item->value);
}

void GuiController::OnContinueInstall() {
    interstitialPassed_ = true;
    std::function<void()> form;
    {
        Corvanth::Lock::ScopedLock lock(mutex_);
        // The copy is called after the lock is released, so the form may take mutex_ itself or run
        // long without blocking the worker. When no form is stored, the method only sets
        // interstitialPassed_.
        form = pendingInstallForm_;  // it stays stored
    }
    if (form)
        form();
}

// Some states share a name: language counts as "invisible", and the install and update forms both
// count as "landing". The results are string literals, so the caller must not free them.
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
