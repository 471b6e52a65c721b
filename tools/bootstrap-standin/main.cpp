// The program's scripted build: the same shell, with the scripted worker
// playing the script of ZENTROVE_BOOTSTRAP_STANDIN_SCRIPT (a worker that ends
// at once without one). With ZENTROVE_BOOTSTRAP_STANDIN_RECORD it appends
// the worker's calls, its end, every tick, the first tick that sees a quit
// request, the main loop's return and the
// Bootstrap's destruction to that file, one JSON line each, and the exit
// status last. A script it cannot read ends it with status 2.
#include <cstdio>
#include <string>

#include "app/AppDelegate.h"
#include "app/MacApp.h"
#include "app/Shell.h"
#include "platform/Environment.h"
#include "tools/bootstrap-standin/BootstrapStandin.h"
#include "tools/bootstrap-standin/ScriptFile.h"
#include "tools/headless-driver/ControllerRecord.h"

namespace {

class RunRecord final : public Bootstrapper::ShellHooks {
  public:
    explicit RunRecord(zn::headless::ControllerRecord& record) : record_(record) {}
    void AfterTick(Bootstrapper::MacApp& app) override {
        record_.Call("Tick");
        if (!quitSeen_ && app.IsQuitRequested()) {
            quitSeen_ = true;
            record_.Call("QuitRequested");
        }
    }
    void LoopReturned() override { record_.Call("LoopReturned"); }

  private:
    zn::headless::ControllerRecord& record_;
    bool quitSeen_ = false;
};

}  // namespace

int main() {
    using zn::platform::GetSetting;
    using zn::platform::Setting;
    zn::standin::BootstrapScript script;
    bool setupMode = true;
    const std::string scriptPath = GetSetting(Setting::kBootstrapStandinScript);
    std::string error;
    if (!scriptPath.empty() && !zn::standin::LoadBootstrapScript(scriptPath, &script, &setupMode, &error)) {
        std::fprintf(stderr, "zentrove-setup-standin: %s\n", error.c_str());
        return 2;
    }
    zn::standin::SetBootstrapScript(std::move(script), setupMode);

    zn::headless::ControllerRecord record(GetSetting(Setting::kBootstrapStandinRecord));
    zn::standin::SetEventSink([&record](const std::string& event) { record.Call(event.c_str()); });
    RunRecord runRecord(record);
    const int status = Bootstrapper::RunApplication(&runRecord);
    zn::standin::SetEventSink({});
    record.Exit(status);
    return status;
}
