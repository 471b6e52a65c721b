/*
 * Stands in for the bootstrap: a worker thread runs a scripted list of steps against the
 * GuiController, and the setters called on it are written down as text. A step either calls the
 * controller or waits until a named setter has been called; Record() wakes such a wait. One Shared
 * object holds script, record and progress under one mutex, and one condition variable serves both
 * the worker and the callers that wait for it. SetBootstrapScript() comes first, as the
 * constructor copies the setup mode and the worker copies the steps.
 */
#include "tools/bootstrap-standin/BootstrapStandin.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "bootstrapper/AgentManager.h"
#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/GuiController.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/UpdateHandler.h"
#include "core/thread/Thread.h"

namespace zn::standin {
namespace {

// What the script, the worker and the record share, process-wide (one
// Bootstrap at a time, as in the program).
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    BootstrapScript script;
    bool setupMode = true;
    std::vector<std::string> calls;
    // Lets a wait accept a call made before it began, yet use each call once: with two calls
    // recorded and one taken, 2 > 1 and the next wait passes at once; the one after finds 2 > 2
    // false and sleeps.
    std::map<std::string, size_t> taken;  // setter calls consumed by waits
    std::string waitingFor;               // the setter the worker waits for now
    bool scriptEnded = false;
    bool workerDone = false;
    bool exitRequested = false;
    std::function<void(const std::string&)> sink;
};

Shared& State() {
    static Shared* shared = new Shared;  // lives as long as the process
    return *shared;
}

void Tell(const std::string& event) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(State().mutex);
        // Copied so that the sink runs without the mutex; it may then call BootstrapCalls(), which
        // locks it.
        sink = State().sink;
    }
    if (sink)
        sink(event);
}

void Record(std::string call) {
    // The sink hears of the call before it is stored, hence before the worker can wake and go on
    // with the script.
    Tell(call);
    Shared& s = State();
    {
        std::lock_guard lock(s.mutex);
        s.calls.push_back(std::move(call));
    }
    s.changed.notify_all();
}

const char* Text(bool value) {
    return value ? "true" : "false";
}

size_t CountOf(const Shared& s, const std::string& setter) {
    size_t count = 0;
    for (const std::string& call : s.calls) {
        // The name alone or followed by a space: "SetLanguage enUS" counts for "SetLanguage",
        // while a longer setter name with the same start does not.
        if (call == setter || call.rfind(setter + " ", 0) == 0)
            ++count;
    }
    return count;
}

}  // namespace

BootstrapScript& BootstrapScript::Then(Call call) {
    steps_.push_back({std::move(call), {}});
    return *this;
}

BootstrapScript& BootstrapScript::WaitFor(std::string setter) {
    steps_.push_back({{}, std::move(setter)});
    return *this;
}

void SetBootstrapScript(BootstrapScript script, bool setupMode) {
    Shared& s = State();
    std::lock_guard lock(s.mutex);
    s.script = std::move(script);
    s.setupMode = setupMode;
    s.calls.clear();
    s.taken.clear();
    s.waitingFor.clear();
    s.scriptEnded = s.workerDone = s.exitRequested = false;
}

std::vector<std::string> BootstrapCalls() {
    Shared& s = State();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

void WaitUntilWaitingFor(const std::string& setter) {
    Shared& s = State();
    std::unique_lock lock(s.mutex);
    // The second condition lets the caller go on when the script ends without reaching that wait,
    // instead of hanging.
    s.changed.wait(lock, [&] { return s.waitingFor == setter || s.scriptEnded; });
}

void SetEventSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(State().mutex);
    State().sink = std::move(sink);
}

void WaitUntilWorkerDone() {
    Shared& s = State();
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.workerDone; });
}

}  // namespace zn::standin

namespace Bootstrapper {

using zn::standin::State;

Bootstrap::Bootstrap(GuiController* gui) : gui_(gui) {
    locator_ = std::make_shared<Locator>();
    std::lock_guard lock(State().mutex);
    setupMode_ = State().setupMode;
    state_.store(STATE_CHECK_ENVIRONMENT);
}

Bootstrap::~Bootstrap() {
    if (thread_ != nullptr) {
        Corvanth::Thread::Join(thread_);
        Corvanth::Thread::Release(thread_);
        thread_ = nullptr;
    }
    zn::standin::Tell("~Bootstrap");
}

bool Bootstrap::Start() {
    return Corvanth::Thread::Create(ThreadEntry, this, &thread_, "Bootstrapper", false, 0);
}

bool Bootstrap::IsRunning() const {
    return Corvanth::Thread::IsRunning(thread_);
}

int32_t Bootstrap::ThreadEntry(void* self) {
    static_cast<Bootstrap*>(self)->Run();
    return 0;
}

void Bootstrap::Run() {
    running_.exchange(true);
    zn::standin::Shared& s = State();
    std::vector<zn::standin::BootstrapScript::Step> steps;
    {
        std::lock_guard lock(s.mutex);
        steps = s.script.steps();
    }
    for (const auto& step : steps) {
        if (step.call) {
            // Runs without the mutex, because the controller may call a setter straight back and
            // Record() takes that mutex.
            step.call(*gui_);
            continue;
        }
        std::unique_lock lock(s.mutex);
        s.waitingFor = step.waitFor;
        s.changed.notify_all();
        s.changed.wait(lock, [&] {
            return s.exitRequested || zn::standin::CountOf(s, step.waitFor) > s.taken[step.waitFor];
        });
        s.waitingFor.clear();
        // Tested ahead of the count, so an exit uses up no call. Exit is looked at only in waits:
        // plain calls before the next wait still run.
        if (s.exitRequested)
            break;
        ++s.taken[step.waitFor];
    }
    {
        std::lock_guard lock(s.mutex);
        s.scriptEnded = true;
    }
    s.changed.notify_all();
    // Cleared before MarkWorkerDone(), so a RequestExit() made from there on returns true.
    running_.exchange(false);
    zn::standin::Tell("MarkWorkerDone");
    gui_->MarkWorkerDone();
    {
        std::lock_guard lock(s.mutex);
        // Set last, so WaitUntilWorkerDone() returns only after MarkWorkerDone() has returned.
        s.workerDone = true;
    }
    s.changed.notify_all();
}

bool Bootstrap::RequestExit() {
    SetState(STATE_EXITING);
    return !running_.load();
}

void Bootstrap::SetState(int state) {
    state_.store(state);
    // Only this state ends a wait early. On another, such as STATE_TRIGGER_RESTART, the worker
    // wakes, tests its condition again and sleeps on if the setter has not been called.
    if (state == STATE_EXITING) {
        std::lock_guard lock(State().mutex);
        State().exitRequested = true;
    }
    WakeWorker();
}

void Bootstrap::WakeWorker() {
    State().changed.notify_all();
}

void Bootstrap::RequestRestart(int reason) {
    restartReason_ = reason;
    SetState(STATE_TRIGGER_RESTART);
}

void Bootstrap::ApplyLanguage() {
    zn::standin::Record("ApplyLanguage");
}

void Bootstrap::SetLanguage(const std::string& code) {
    zn::standin::Record("SetLanguage " + code);
}

void Bootstrap::SetEulaShortcut(bool ticked) {
    zn::standin::Record(std::string("SetEulaShortcut ") + zn::standin::Text(ticked));
}

void Bootstrap::SetLaunchRequested(bool requested) {
    zn::standin::Record(std::string("SetLaunchRequested ") + zn::standin::Text(requested));
}

void Bootstrap::FinishUpdateConfiguration() {
    zn::standin::Record("FinishUpdateConfiguration");
}

void Bootstrap::FinishInstallConfiguration() {
    zn::standin::Record("FinishInstallConfiguration");
}

void Bootstrap::SetInstallLocation(const std::string& folder) {
    // A folder with spaces still matches a wait, since CountOf() looks no further than the first
    // space after the name.
    zn::standin::Record("SetInstallLocation " + folder);
}

void Bootstrap::SetCreateShortcuts(bool create) {
    zn::standin::Record(std::string("SetCreateShortcuts ") + zn::standin::Text(create));
}

}  // namespace Bootstrapper
