// A scripted Bootstrapper::Bootstrap for the interface's controller tests,
// linked in place of the real worker (zn_bootstrap_worker), never beside it.
// Its worker thread, "Bootstrapper", plays a script of controller calls in
// order; a step may wait for a named setter call (or for RequestExit, which
// ends the script). It ends as the real worker does: the running flag is
// cleared, then GuiController::MarkWorkerDone. Every setter call and
// ApplyLanguage made on the Bootstrap is recorded in order.
//
// The script and the mode are set before the controller (which makes the
// Bootstrap) is made; the record and the waits may be read from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Bootstrapper {
class GuiController;
}

namespace zn::standin {

class BootstrapScript {
  public:
    using Call = std::function<void(Bootstrapper::GuiController&)>;
    struct Step {
        Call call;            // made on the worker, or
        std::string waitFor;  // the setter whose next call the worker waits for
    };

    // A controller call, made on the worker thread.
    BootstrapScript& Then(Call call);
    // Waits for the next call of the named setter ("SetLaunchRequested",
    // "FinishUpdateConfiguration", ...) that no earlier wait took; a call made
    // before the wait began counts.
    BootstrapScript& WaitFor(std::string setter);
    const std::vector<Step>& steps() const { return steps_; }

  private:
    std::vector<Step> steps_;
};

// The script the next Bootstrap plays, and whether it is in Setup mode.
void SetBootstrapScript(BootstrapScript script, bool setupMode = true);
// The setter calls and ApplyLanguage made so far, as "Name" or "Name value"
// ("SetLaunchRequested true", "SetLanguage deDE", "ApplyLanguage").
std::vector<std::string> BootstrapCalls();
// Blocks until the worker waits for `setter`, or its script has ended.
void WaitUntilWaitingFor(const std::string& setter);
// Blocks until the worker has marked itself done.
void WaitUntilWorkerDone();
// Told, on the calling thread, of every recorded call, of "MarkWorkerDone"
// once the worker has ended and of "~Bootstrap" once the destructor has
// joined it. Set before the Bootstrap is made; empty tells nobody.
void SetEventSink(std::function<void(const std::string&)> sink);

}  // namespace zn::standin
