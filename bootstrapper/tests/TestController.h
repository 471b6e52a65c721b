// The interface's controller for tests, on the headless layer's fake clock.
// Its platform operations write down what they were asked ("ShowWindow
// <screen>", "alert", "Close", "Terminate"); the alert is the layer's
// scripted one, and Terminate removes the tick timer the test installed, as
// the ended application would stop ticking. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bootstrapper/GuiController.h"
#include "platform/HeadlessWindowLayer.h"

namespace zn::test {

class TestController : public Bootstrapper::GuiController {
  public:
    explicit TestController(zn::platform::HeadlessWindowLayer& layer)
        : GuiController([&layer] { return layer.Now(); }), layer_(layer) {}

    std::vector<std::string> events;
    int refreshes = 0;
    int timer = 0;

  protected:
    void ShowWindow() override { events.push_back("ShowWindow " + currentScreenName()); }
    bool ChooseFolder(std::string&, const std::string&) override { return false; }
    void UpdateProgressPage() override {}
    void UpdateErrorPage() override {}
    void OnRefreshed() override { ++refreshes; }
    void ShowFatalAlert() override {
        events.push_back("alert");
        layer_.ShowAlert("", "");
    }
    void Terminate() override {
        events.push_back("Terminate");
        layer_.RemoveTimer(timer);
    }
    void UpdateWindowTitle() override {}
    void Close() override {
        events.push_back("Close");
        RequestQuit();
    }
    void DragWindow(float, float) override {}
    void ToggleMiniaturize() override {}
    void RunAfterTick(std::function<void()> callback) override { layer_.RunLater(std::move(callback)); }

  private:
    zn::platform::HeadlessWindowLayer& layer_;
};

}  // namespace zn::test
