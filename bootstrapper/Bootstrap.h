// The bootstrap: one per run, made by the interface's controller (with itself
// as the argument) and kept in a shared pointer. It owns the run's
// collaborators (Locator, update handler, Agent bridge, analytics manager),
// decides Setup or Launcher mode and the first state, and drives the run on
// one worker thread, "Bootstrapper": product and log folders, banner,
// embedded data, session hash, analytics session, then the state loop, which
// runs a state's step each time the state changes. A step's failure is an
// exception that the loop converts and recovers from by choosing the next
// state, or gives up on: the error page then shows its code and text.
//
// Threads: the constructor, Start, the setters, ApplyLanguage, RequestExit,
// IsRunning and the destructor run on the main thread; Run, the loop and the
// steps on the worker. The worker reaches the interface only through the
// controller's operations; the interface reaches the worker through the
// setters, the state word and the controller's quit flag (after setting it the
// controller calls WakeWorker). The destructor joins the worker before it
// releases anything.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "bootstrapper/Exceptions.h"
#include "core/thread/Event.h"
#include "json/Elements.h"

namespace Corvanth::Thread {
struct ThreadRecord;
}
namespace zta::analytics {
class AnalyticsManager;
}

namespace Bootstrapper {

class AgentManager;
class GuiController;
class InstallerCommandLine;
class Locator;
class UpdateHandler;

enum BootstrapState : int {
    STATE_INVALID_PROGRESS_STATE = -1,
    STATE_CHECK_ENVIRONMENT = 0,
    STATE_RUN_AS_TEMPORARY = 1,
    STATE_EXTRACT_AGENT = 2,
    STATE_START_AGENT = 3,
    STATE_CHECK_AGENT = 4,
    STATE_UPDATE_AGENT = 5,
    STATE_CHECK_CLIENT = 6,
    STATE_UPDATE_CLIENT = 7,
    STATE_LAUNCH_CLIENT = 8,
    STATE_CHECK_UNREGISTERED_CLIENT = 9,
    STATE_INSTALL_CLIENT = 10,
    STATE_SELECT_LANGUAGE = 11,
    STATE_TRIGGER_RESTART = 12,
    STATE_EXITING = 13,
};
inline constexpr int kStateCount = 14;

enum RestartReason : int {
    RESTART_RUN_SETUP = 0,
    RESTART_RUN_ORIGINAL = 1,
    RESTART_ELEVATE = 2,
};

// The printable names; "Unknown" for any other value.
std::ostream& PrintBootstrapState(std::ostream& out, int state);
std::ostream& PrintRestartReason(std::ostream& out, int reason);
// The printable name of a state, as text.
std::string BootstrapStateName(int state);
// "{[0]=a, [1]=b}"; "{}" for an empty list.
std::ostream& PrintArgumentList(std::ostream& out, const std::vector<std::string>& arguments);

// The bundle's embedded data as the worker read it.
struct EmbeddedData {
    bool expired = false;
    std::string text;  // the whole data, kept only when it parsed and has not expired
    json::Object members;

    // The string member `name`; "" when the data expired, or the member is
    // missing or not a string.
    std::string Get(const std::string& name) const;
};

class Bootstrap {
  public:
    // What the worker runs when it enters a state.
    using Step = std::function<void(Bootstrap&)>;
    using StepTable = std::array<Step, kStateCount>;

    explicit Bootstrap(GuiController* gui);
    ~Bootstrap();
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    // Starts the worker "Bootstrapper"; false when the thread cannot be made.
    bool Start();
    bool IsRunning() const;
    // Stores STATE_EXITING; true when the worker has stopped (the application
    // may terminate now).
    bool RequestExit();
    // After the user picked a language: the localisation's current locale
    // becomes the Locator's, and the state becomes STATE_CHECK_ENVIRONMENT.
    void ApplyLanguage();
    void SetLanguage(const std::string& code);
    void SetEulaShortcut(bool ticked);
    void SetLaunchRequested(bool requested);
    void FinishUpdateConfiguration();
    void FinishInstallConfiguration();
    void SetInstallLocation(const std::string& folder);
    void SetCreateShortcuts(bool create);

    // The state word, as the interface may read it.
    int GetState() const { return state_.load(); }
    // The state whose step ran last (STATE_INVALID_PROGRESS_STATE before the
    // first): the state the worker has entered.
    int GetLastState() const { return lastState_.load(); }
    // Wakes the worker's wait for a change; the controller calls it after it
    // set its quit flag.
    void WakeWorker();
    bool IsSetupMode() const { return setupMode_; }
    const std::shared_ptr<Locator>& GetLocator() const { return locator_; }

    // The step of each state. Tests may replace entries before Start.
    StepTable& Steps() { return steps_; }

    // For steps, on the worker: stores the next state (and wakes the loop).
    void SetState(int state);
    // Stores STATE_TRIGGER_RESTART with the reason; the calling step goes on.
    void RequestRestart(int reason);
    // The Agent was found current, or this run downloaded and extracted it.
    bool agentExtracted() const { return agentExtracted_; }
    void SetAgentExtracted(bool extracted) { agentExtracted_ = extracted; }
    // The next Agent installation verifies what it finds (set by recovery).
    bool verifyAgentInstall() const { return verifyAgentInstall_; }
    // The client update was requested in this run.
    void SetClientUpdateRequested(bool requested) { clientUpdateRequested_ = requested; }
    GuiController* gui() const { return gui_; }

  private:
    static int32_t ThreadEntry(void* self);
    void Run();
    void MainLoop();
    bool DecideSetupMode() const;
    int FirstState();
    bool EnsureProductFolder();
    bool CreateFolder(const std::string& path, bool strict);
    std::string GetLogsFolder();
    void StartLogging();
    void ReadEmbedded(EmbeddedData* data);
    bool InitSessionHash(const EmbeddedData& data);
    // Recovery from an exception thrown by the step of lastState: chooses the
    // next state, or throws (a copy of) the exception on to Run's guard.
    void HandleException(const BootstrapperException& exception);
    BootstrapperException ConvertException(const BootstrapperException& exception, bool* changed);
    void RecoverAgentUpdateFailure(const BootstrapperException& exception);
    void RecoverClientFailure(const BootstrapperException& exception);
    void RecoverLaunchFailure(const BootstrapperException& exception);
    void RecoverUnregisteredClientFailure(const BootstrapperException& exception);
    // A verified re-extraction of the Agent, unless this run extracted it.
    void ReextractAgentOrThrow(const BootstrapperException& exception);
    void PostException(const BootstrapperException& exception);
    void SelectLanguage();
    // The environment check, the permission check of one root, and the
    // restart with its relaunch.
    void CheckEnvironment();
    bool CheckPathPermissions(const std::string& path, int depth);
    void Restart();
    bool Respawn(const std::string& path, const InstallerCommandLine& line, bool elevate);

    std::shared_ptr<Locator> locator_;
    std::unique_ptr<UpdateHandler> updateHandler_;
    std::unique_ptr<AgentManager> agentManager_;
    std::shared_ptr<zta::analytics::AnalyticsManager> analytics_;
    GuiController* gui_;
    std::atomic<int> lastState_{STATE_INVALID_PROGRESS_STATE};  // written by the worker only
    std::atomic<int> state_{STATE_INVALID_PROGRESS_STATE};
    int restartReason_ = RESTART_RUN_SETUP;
    bool askBeforeClientUpdate_ = false;
    std::atomic<bool> eulaShortcutTicked_{false};
    std::atomic<bool> updateConfigurationDone_{false};
    std::atomic<bool> launchRequested_{false};
    bool agentExtracted_ = false;
    bool verifyAgentInstall_ = false;
    bool agentUpdateFailed_ = false;
    bool unregisteredClientTried_ = false;
    int unregisteredClientRetries_ = 0;
    bool agentUpdateRequested_ = false;
    bool agentUpdateWanted_ = false;
    bool clientUpdateRequested_ = false;
    int handledExceptions_ = 0;
    std::string logsFolder_;
    std::mutex languageMutex_;
    std::string language_;  // guarded by languageMutex_
    std::string sessionHash_;
    std::string embeddedData_;
    Corvanth::Thread::ThreadRecord* thread_ = nullptr;
    std::atomic<bool> running_{false};
    bool setupMode_ = true;

    // Signalled by every store into the state, every setter and the
    // controller's quit, so that the loop need not poll.
    Corvanth::Lock::Event wake_;
    StepTable steps_;
};

}  // namespace Bootstrapper
