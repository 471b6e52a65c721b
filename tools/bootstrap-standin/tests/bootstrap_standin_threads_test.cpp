/*
 * Checks the scripted worker against a TestController: its script drives the controller from the
 * install screen to shutdown, a quit request ends a script that still waits, and setter calls are
 * recorded in order. The worker runs on a thread of its own while the tests' ticks come from
 * HeadlessWindowLayer::Advance. The tests that tick therefore block until the worker has reached a
 * wait before they advance, or a tick could run before the worker's calls were made.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/GuiController.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/tests/TestController.h"
#include "platform/HeadlessWindowLayer.h"
#include "tools/bootstrap-standin/BootstrapStandin.h"
#include "tools/testsupport/TestSupport.h"
#include "ui/Screen.h"

namespace {

using Bootstrapper::GuiController;
using zn::platform::HeadlessWindowLayer;
using zn::standin::BootstrapCalls;
using zn::standin::BootstrapScript;
using zn::test::TestController;

// Both the period of the timer that calls Tick and the step by which the tests advance the layer,
// so that one Advance stands for one tick.
constexpr uint32_t kTickMs = 330;

// Builds just the widgets the first test looks up or the controller updates; other names get null.
// The button starts disabled so that its later change to kUp is visible.
std::unique_ptr<ui::Screen> InstallScreen(const std::string& name) {
    if (name != "install")
        return nullptr;
    auto screen = std::make_unique<ui::Screen>("screen.install");
    screen->Add(std::make_unique<ui::Progress>("install_progress"));
    screen->Add(std::make_unique<ui::Label>("install_progress_text"));
    screen->Add(std::make_unique<ui::Button>("launch_button"))->state = ui::Button::kDisabled;
    return screen;
}

class BootstrapStandin : public ::testing::Test {
  protected:
    // Declared before env_, which reads its path: members are built in this order and destroyed in
    // reverse, so the variable is dropped before the directory.
    zn::test::TempDir root_;
    zn::test::ScopedEnv env_{"ZENTROVE_PLATFORM_ROOT", root_.path()};
};

// The two waits split the script into phases, and the test checks the controller between them.
TEST_F(BootstrapStandin, TheScriptedWorkerDrivesTheControllerToShutDown) {
    using Bootstrapper::ZONE_INSTALLCLIENT_WEB;
    using Bootstrapper::ZONE_UPDATECOMPLETE;
    SetBootstrapScript(
        BootstrapScript()
            .Then([](GuiController& c) { c.SetProgress(ZONE_INSTALLCLIENT_WEB, 0.5f); })
            .Then([](GuiController& c) { c.RequestUIState(Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS); })
            .WaitFor("FinishInstallConfiguration")
            .Then([](GuiController& c) { c.SetProgress(ZONE_INSTALLCLIENT_WEB, 0.5f); })
            .Then([](GuiController& c) { c.SetProgress(ZONE_UPDATECOMPLETE, 1); })
            .WaitFor("SetLaunchRequested"),
        true);
    HeadlessWindowLayer layer(1000);
    TestController controller(layer);
    controller.SetScreenLoader(InstallScreen);
    controller.timer = layer.AddRepeatingTimer(kTickMs, [&] { controller.Tick(); });
    ASSERT_TRUE(controller.Start());

    // Once the worker waits here, its SetProgress and RequestUIState calls have both been made, so
    // the next tick sees them.
    zn::standin::WaitUntilWaitingFor("FinishInstallConfiguration");
    layer.Advance(kTickMs);
    ASSERT_EQ(controller.uiState(), Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS);
    // Entering the install screen reset the progress the worker had set.
    ui::Screen& screen = controller.GetScreen("install");
    auto* launch = screen.Find<ui::Button>("launch_button");
    EXPECT_EQ(controller.progress(), 0);
    EXPECT_EQ(launch->state, ui::Button::kDisabled);

    // This is the call the worker waits for; it then reports progress again, this time with the
    // install screen already entered.
    controller.bootstrap().FinishInstallConfiguration();
    zn::standin::WaitUntilWaitingFor("SetLaunchRequested");
    layer.Advance(kTickMs);
    EXPECT_EQ(controller.uiState(), Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS);
    EXPECT_EQ(launch->state, ui::Button::kUp);
    EXPECT_EQ(screen.Find<ui::Label>("install_progress_text")->text,
              Bootstrapper::Localization::Get().GetString("Update_Complete"));

    controller.bootstrap().SetLaunchRequested(true);
    zn::standin::WaitUntilWorkerDone();
    layer.Advance(kTickMs);  // the worker is done: shut down
    EXPECT_EQ(controller.uiState(), Bootstrapper::UISTATE_SHUTDOWN);
    // Further ticks must add nothing: the events checked next hold a single "Terminate".
    layer.Advance(3 * kTickMs);
    EXPECT_EQ(controller.events, (std::vector<std::string>{"ShowWindow install", "Terminate"}));
    EXPECT_EQ(BootstrapCalls(),
              (std::vector<std::string>{"FinishInstallConfiguration", "SetLaunchRequested true"}));
}

// The setter this script waits for is never called, so only the exit request can end it.
TEST_F(BootstrapStandin, RequestExitEndsAScriptThatWaits) {
    SetBootstrapScript(BootstrapScript()
                           .Then([](GuiController& c) { c.ShowError("BLZBTS00000001", "It failed", false); })
                           .WaitFor("FinishUpdateConfiguration"),
                       true);
    HeadlessWindowLayer layer(0);
    TestController controller(layer);
    controller.timer = layer.AddRepeatingTimer(kTickMs, [&] { controller.Tick(); });
    ASSERT_TRUE(controller.Start());
    zn::standin::WaitUntilWaitingFor("FinishUpdateConfiguration");
    layer.Advance(kTickMs);
    EXPECT_EQ(controller.uiState(), Bootstrapper::UISTATE_RUNNING_ERROR);
    // The error screen waits for the user, whatever the worker does.
    layer.Advance(3 * kTickMs);
    EXPECT_EQ(controller.uiState(), Bootstrapper::UISTATE_RUNNING_ERROR);

    controller.RequestQuit();
    layer.Advance(kTickMs);  // enters SHUTDOWN
    EXPECT_EQ(controller.uiState(), Bootstrapper::UISTATE_SHUTDOWN);
    layer.Advance(kTickMs);  // asks the Bootstrap to exit: the waiting script ends
    zn::standin::WaitUntilWorkerDone();
    layer.Advance(3 * kTickMs);
    EXPECT_EQ(controller.events, (std::vector<std::string>{"ShowWindow error", "Terminate"}));
    // RequestExit ended the wait but is not a setter, so the record stays empty.
    EXPECT_TRUE(BootstrapCalls().empty());
}

// No timer is installed here: the test calls the Bootstrap directly and needs no tick.
TEST_F(BootstrapStandin, RecordsEverySetterAndTheLanguageInOrder) {
    // Two waits for one setter need two calls: the first takes SetCreateShortcuts(false), the
    // second SetCreateShortcuts(true).
    SetBootstrapScript(BootstrapScript().WaitFor("SetCreateShortcuts").WaitFor("SetCreateShortcuts"), false);
    HeadlessWindowLayer layer(0);
    {
        TestController controller(layer);
        EXPECT_EQ(controller.splashDelayMs(), 1500u);  // launcher mode from the script
        ASSERT_TRUE(controller.Start());
        Bootstrapper::Bootstrap& b = controller.bootstrap();
        b.SetLanguage("deDE");
        b.ApplyLanguage();
        b.SetEulaShortcut(true);
        b.SetInstallLocation("/Games/Zentrove");
        b.SetCreateShortcuts(false);
        b.FinishInstallConfiguration();
        b.FinishUpdateConfiguration();
        b.SetLaunchRequested(false);
        b.SetCreateShortcuts(true);  // the second wait takes this one
        zn::standin::WaitUntilWorkerDone();
        // Asked after the worker has ended, so there is no script left to stop.
        EXPECT_TRUE(b.RequestExit());
    }
    // Read after the controller is gone: the record outlives it. RequestExit is missing from the
    // list, as in the test above.
    EXPECT_EQ(BootstrapCalls(),
              (std::vector<std::string>{"SetLanguage deDE", "ApplyLanguage", "SetEulaShortcut true",
                                        "SetInstallLocation /Games/Zentrove", "SetCreateShortcuts false",
                                        "FinishInstallConfiguration", "FinishUpdateConfiguration",
                                        "SetLaunchRequested false", "SetCreateShortcuts true"}));
}

}  // namespace
