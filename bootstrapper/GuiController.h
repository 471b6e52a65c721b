// What the bootstrap worker needs of the interface's controller: handing work,
// progress, UI states and errors to the main thread, and the controller's flags
// that the worker reads. The controller owns the Bootstrap (it makes it with
// itself as the argument) and outlives the worker.
//
// Threads: Post, SetProgress, GetProgressZone, ShowError, SetUpdateWaiting,
// RequestUIState, IsQuitRequested, MarkWorkerDone and SetStayInvisible may be
// called from any thread (the worker, the Agent client's thread); the
// controller hands their effects to its main-thread tick. ShowUpdateAvailable
// runs on the main thread only: other threads post a callback that calls it.
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace Bootstrapper {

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

class GuiController {
  public:
    virtual ~GuiController() = default;

    // Queues `callback` for the main thread's next tick; callbacks run in
    // posting order, outside the queue's lock. Never post an empty one.
    virtual void Post(std::function<void()> callback) = 0;
    // Sets the progress zone (0 to 13) and the fraction within it; a change of
    // zone is logged as "Progress zone changed to: " + its name.
    virtual void SetProgress(int zone, float fraction) = 0;
    virtual int GetProgressZone() = 0;
    // The error page's code text and message; with `native`, a native alert
    // too, and the interface closes after it.
    virtual void ShowError(const std::string& code, const std::string& message, bool native) = 0;
    // Main thread: the update-options form, whose "install" action calls
    // Bootstrap::FinishUpdateConfiguration.
    virtual void ShowUpdateAvailable() = 0;
    virtual void SetUpdateWaiting(bool waiting) = 0;
    // The UI state the next tick switches to.
    virtual void RequestUIState(int state) = 0;
    // The user asked to quit; every wait of the worker reads it.
    virtual bool IsQuitRequested() = 0;
    // The worker's last action: the interface may shut down.
    virtual void MarkWorkerDone() = 0;
    // A restarted copy takes over: the window is never shown.
    virtual void SetStayInvisible() = 0;
};

}  // namespace Bootstrapper
