// A controller without a window: the interface half of a headless run. It makes
// the Bootstrap, runs posted callbacks on its main thread tick by tick, keeps
// the progress and the error the worker hands it, and lets a scripted user
// answer the screens the worker asks for. Every call of the worker but Post,
// GetProgressZone and IsQuitRequested (and SetProgress without a zone change)
// goes into the controller record. When the worker is done, the tick asks the
// Bootstrap to exit and the run is over. The real controller on its headless
// backend replaces it, keeping the record and the script formats.
//
// Construction, Start, Tick, Run, RequestQuit and destruction belong to the
// main thread; the GuiController operations may be called from any thread.
// The record and the script outlive the controller.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrapper/GuiController.h"
#include "tools/headless-driver/ControllerRecord.h"
#include "tools/headless-driver/ScriptedUser.h"

namespace Bootstrapper {
class Bootstrap;
}

namespace zn::headless {

class HeadlessController final : public Bootstrapper::GuiController {
  public:
    HeadlessController(ControllerRecord& record, ScriptedUser& user);
    // Releases the Bootstrap, whose destructor joins the worker.
    ~HeadlessController() override;

    bool Start();
    // One tick: the requested UI state, the posted callbacks, the scripted
    // user. True once the worker is done and the Bootstrap agreed to exit.
    bool Tick();
    // Ticks every ZENTROVE_CONTROLLER_TICK_MS milliseconds until the run is over.
    void Run();
    // The user asks to quit.
    void RequestQuit();

    Bootstrapper::Bootstrap& bootstrap() { return *bootstrap_; }
    int uiState() const { return uiState_; }

    void Post(std::function<void()> callback) override;
    void SetProgress(int zone, float fraction) override;
    int GetProgressZone() override;
    void ShowError(const std::string& code, const std::string& message, bool native) override;
    void ShowUpdateAvailable() override;
    void SetUpdateWaiting(bool waiting) override;
    void RequestUIState(int state) override;
    bool IsQuitRequested() override { return quitRequested_.load(); }
    void MarkWorkerDone() override;
    void SetStayInvisible() override;

  private:
    ControllerRecord& record_;
    ScriptedUser& user_;

    std::mutex queueMutex_;
    std::vector<std::function<void()>> queue_;  // guarded by queueMutex_

    std::mutex mutex_;  // guards the values the worker hands over
    int zone_ = Bootstrapper::ZONE_VERSIONCHECK;
    float progress_ = 0;
    std::string errorCode_;
    std::string errorText_;
    bool nativeError_ = false;
    bool updateWaiting_ = false;

    std::atomic<bool> quitRequested_{false};
    std::atomic<bool> workerDone_{false};
    std::atomic<bool> stayInvisible_{false};
    std::atomic<int> requestedUIState_{Bootstrapper::UISTATE_RUNNING_INVISIBLE};
    std::atomic<bool> launchOffered_{false};
    int uiState_ = Bootstrapper::UISTATE_RUNNING_INVISIBLE;  // main thread

    std::shared_ptr<Bootstrapper::Bootstrap> bootstrap_;  // last: made when the rest is ready
};

}  // namespace zn::headless
