// The interface's controller: the platform-independent half of the user
// interface and the meeting point of the main thread and the bootstrap
// worker. It owns the Bootstrap (made with itself as the argument), keeps the
// interface's state (the UI state shown, the progress zone and fraction, the
// error to show, the progress text), takes work posted from other threads,
// and on every main-thread tick applies the requested UI state and its timing
// rules, runs the posted callbacks in posting order and refreshes the current
// screen. Its platform operations (window, chooser, alert, termination) are
// pure: a subclass implements them on a window layer.
//
// Threads: Post, SetProgress, GetProgressZone, ShowError, SetUpdateWaiting,
// RequestUIState, IsQuitRequested, MarkWorkerDone and SetStayInvisible may be
// called from any thread (the worker, the Agent client's thread). Everything
// else, construction and destruction included, runs on the main thread; other
// threads post a callback that calls it. The controller owns its cached
// screens; an observer it is given must outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>

#include "core/thread/Lock.h"
#include "core/thread/ThreadSafeQueue.h"
#include "json/Elements.h"

namespace ui {
class Screen;
class Selectable;
}  // namespace ui

namespace Bootstrapper {

class Bootstrap;
class Locator;

// The interface's states.
enum UIState : int {
    UISTATE_RUNNING_INVISIBLE = 0,
    UISTATE_RUNNING_LANGUAGE = 1,
    UISTATE_RUNNING_BOOTSTRAP = 2,
    UISTATE_RUNNING_INTERSTITIAL = 3,
    UISTATE_RUNNING_INSTALL_INIT = 4,
    UISTATE_RUNNING_UPDATE_INIT = 5,
    UISTATE_RUNNING_INSTALL_PROGRESS = 6,
    UISTATE_RUNNING_ERROR = 7,
    UISTATE_SHUTDOWN = 8,
};

// The spans of the progress bar.
enum ProgressZone : int {
    ZONE_NONE = 0,
    ZONE_VERSIONCHECK = 1,
    ZONE_REPLACESETUP = 2,
    ZONE_INSTALLAGENT = 3,
    ZONE_UPDATEAGENT = 4,
    ZONE_UPDATECLIENT = 5,
    ZONE_INSTALLCLIENT_DISC_START = 6,
    ZONE_INSTALLCLIENT_DISC = 7,
    ZONE_UPDATECLIENT_DISC = 8,
    ZONE_INSTALLCLIENT_WEB_START = 9,
    ZONE_INSTALLCLIENT_WEB = 10,
    ZONE_UPDATECLIENT_WEB = 11,
    ZONE_UPDATECOMPLETE = 12,
    ZONE_DONE = 13,
};

// The printable names used in logs; "Unknown" for other values (and, as
// logged, for UISTATE_RUNNING_LANGUAGE and ZONE_UPDATECOMPLETE; zone 3 is
// written " ZONE_INSTALLAGENT", with a leading blank).
std::ostream& PrintUIState(std::ostream& out, int state);
std::ostream& PrintProgressZone(std::ostream& out, int zone);

// The resolver of the widget kit's texts and asset names: "{key}" becomes the
// settings' "resource_map" entry of the key (itself resolved again), else the
// localised string of the key; anything else stays as it is.
std::string ResolveText(const std::string& text);

// Whether a locale code is Korean for the install form's uninstall notes:
// exactly "koKR" in any case.
bool IsKoreanLocale(const std::string& locale);

class GuiController {
  public:
    // Milliseconds since boot, wrapping at 32 bits.
    using Clock = std::function<uint32_t()>;
    // Makes the screen of a name; null when there is none (an empty screen of
    // that name is cached then).
    using ScreenLoader = std::function<std::unique_ptr<ui::Screen>(const std::string& name)>;

    // Told of every call the worker makes on the controller, except Post,
    // GetProgressZone, IsQuitRequested and a SetProgress that keeps its zone,
    // with the call's arguments as named fields. Called on the calling thread.
    class Observer {
      public:
        virtual ~Observer() = default;
        virtual void OnCall(const std::string& call, json::Object fields) = 0;
    };

    // `clock` defaults to the core's millisecond tick.
    explicit GuiController(Clock clock = {});
    // The screens, then the Bootstrap (whose destructor joins the worker),
    // then the rest.
    virtual ~GuiController();
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    // Any thread.
    void Post(std::function<void()> callback);
    GuiController& SetProgress(int zone, float fraction);
    virtual int GetProgressZone();
    void ShowError(const std::string& code, const std::string& message, bool native);
    void SetUpdateWaiting(bool waiting);
    void RequestUIState(int state);
    bool IsQuitRequested() const { return quitRequested_.load(); }
    void MarkWorkerDone();
    void SetStayInvisible();

    // Main thread.
    bool Start();
    void Tick();
    void RequestQuit();
    void SetUIState(int state);
    void ResetProgress();
    // The update-options form; the scripted or real form answers through
    // Bootstrap::FinishUpdateConfiguration.
    virtual void ShowUpdateAvailable();
    // Loads, caches and binds a screen on first use; never fails (a screen
    // that cannot be made is cached empty).
    ui::Screen& GetScreen(const std::string& name);
    void ShowScreen(const std::string& name);
    // Binds every layer's action, in list order, on the widget kind the
    // action names; other kinds and unknown names stay unbound.
    void BindActions(ui::Screen& screen);
    // Shows the notice of an install-form error kind and gates the install
    // button on it and on the licence box.
    void ValidateInstallForm(ui::Screen& screen, int kind);
    // Return and Enter in the content view.
    void OnEnterKey();

    // The screens' actions.
    void OnInstall();
    void OnLaunch();
    void OnEulaSelectionChanged();
    void OnChangeInstallLocation();
    void OnErrorLinkClicked();
    void OnEulaLinkClicked();
    void OnLearnMoreClicked();
    void OnLanguageSelected(ui::Selectable* item);
    void OnLanguageConfirmed();
    void OnLaunchOptionSelected(ui::Selectable* item);
    void OnContinueInstall();

    static const char* GetUIStatePageName(int state);

    void SetObserver(Observer* observer) { observer_ = observer; }
    void SetScreenLoader(ScreenLoader loader) { loader_ = std::move(loader); }

    Bootstrap& bootstrap() { return *bootstrap_; }
    int uiState() const { return uiState_; }
    float progress();
    const std::string& progressText() const { return progressText_; }
    const std::string& currentScreenName() const { return currentScreenName_; }
    ui::Screen* currentScreen() const { return currentScreen_; }
    uint32_t splashDelayMs() const { return splashDelayMs_; }
    int installFormError() const { return installFormError_; }
    // For tests of the refresh's try-lock.
    Corvanth::Lock::RMutex& mutex() { return mutex_; }

  protected:
    // The platform operations; the window's own three are also actions.
    virtual void ShowWindow() = 0;
    // A folder chosen starting at `path`; on true `path` holds it joined with
    // `folderName`, on false it is left as it was.
    virtual bool ChooseFolder(std::string& path, const std::string& folderName) = 0;
    virtual void UpdateProgressPage() = 0;
    virtual void UpdateErrorPage() = 0;
    virtual void OnRefreshed() = 0;
    virtual void ShowFatalAlert() = 0;
    virtual void Terminate() = 0;
    virtual void UpdateWindowTitle() = 0;
    // Hides the window and asks to quit.
    virtual void Close() = 0;
    virtual void DragWindow(float dx, float dy) = 0;
    virtual void ToggleMiniaturize() = 0;
    // Runs `callback` once from the main loop right after the current tick.
    virtual void RunAfterTick(std::function<void()> callback) = 0;

    uint32_t Now() const { return clock_(); }
    // The values the pages show; read them under mutex().
    const std::string& errorCode() const { return errorCode_; }
    const std::string& errorText() const { return errorText_; }
    bool nativeError() const { return nativeError_; }

  private:
    void RunPostedCallbacks();
    void UpdateProgressText();
    void RefreshScreen();
    void RefreshInstallScreen();
    void CheckShutdown();
    void ShowErrorScreen();
    void ReportUIState(int state);
    void Notify(const char* call, json::Object fields = {});
    void AdjustScreen(const std::string& name, ui::Screen& screen);
    void SendLanguagePageView();
    void OpenUrl(const std::string& url);

    Clock clock_;
    std::shared_ptr<Bootstrap> bootstrap_;
    std::shared_ptr<Locator> locator_;
    int zone_ = ZONE_VERSIONCHECK;
    float progress_ = 0;
    std::atomic<bool> quitRequested_{false};
    std::string errorCode_;
    std::string errorText_;
    // Whether errorCode_ is set, for the tick's rules, which must not wait for
    // a worker that holds the mutex.
    std::atomic<bool> hasError_{false};
    // Read by the update form before any install form arrived: starts at 0.
    int installFormError_ = 0;
    bool nativeError_ = false;
    std::string progressText_;
    bool updateWaiting_ = false;
    std::atomic<bool> workerDone_{false};
    std::atomic<bool> stayInvisible_{false};
    std::string installFolderName_;
    std::unordered_map<std::string, std::unique_ptr<ui::Screen>> screens_;
    ui::Screen* currentScreen_ = nullptr;
    std::string currentScreenName_;
    int uiState_ = UISTATE_RUNNING_INVISIBLE;
    // The worker requests states too.
    std::atomic<int> requestedUIState_{UISTATE_RUNNING_INVISIBLE};
    uint32_t startTick_ = 0;
    std::atomic<uint32_t> quitTick_{0};
    Corvanth::Lock::RMutex mutex_;
    Corvanth::Util::ThreadSafeQueue<std::function<void()>> callbacks_;
    std::deque<std::function<void()>> running_;
    std::function<void()> pendingInstallForm_;
    bool interstitialPassed_ = false;
    uint32_t splashDelayMs_ = 0;
    bool ticking_ = false;
    Observer* observer_ = nullptr;
    ScreenLoader loader_;
};

}  // namespace Bootstrapper
