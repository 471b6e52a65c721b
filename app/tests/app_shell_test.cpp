/*
 * Runs the application shell without a display and checks what it does to its window, menu,
 * screens and worker. The fixture scripts the worker, builds a delegate on a headless window
 * layer, and hands the controller a loader that makes small screens in code. A test then acts
 * through the delegate, the controller or simulated keys and pointer moves, and reads the outcome
 * back from the layer. Time and queued callbacks advance when a test asks the layer for them,
 * while the worker is real concurrency and has to be waited for or told to exit. The menu
 * localisation test needs none of this and works on a hand-built menu.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/AppDelegate.h"
#include "app/MacApp.h"
#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/Localization.h"
#include "platform/HeadlessWindowLayer.h"
#include "tools/bootstrap-standin/BootstrapStandin.h"
#include "tools/testsupport/TestSupport.h"
#include "ui/Screen.h"

namespace {

using Bootstrapper::BootstrapperAppDelegate;
using Bootstrapper::MacApp;
using zn::platform::ChooserResult;
using zn::platform::HeadlessWindow;
using zn::platform::HeadlessWindowLayer;
using zn::platform::Rect;
using zn::standin::BootstrapScript;

// Screens built in code: a 600x400 background, a button and a link on
// "shown"; the progress page's two elements on "bootstrap"; the error page's
// on "error".
std::unique_ptr<ui::Screen> LoadScreen(const std::string& name) {
    // The screen owns its elements; the pointers that Add returns serve to set them up. A name not
    // handled below yields a screen with nothing but its background.
    auto screen = std::make_unique<ui::Screen>("screen." + name);
    ui::Frame* background = screen->Add(std::make_unique<ui::Frame>("background"));
    background->w = 600;
    background->h = 400;
    if (name == "shown") {
        ui::Button* button = screen->Add(std::make_unique<ui::Button>("button"));
        button->x = 20, button->y = 20, button->w = 100, button->h = 30;
        ui::Link* link = screen->Add(std::make_unique<ui::Link>("link"));
        link->x = 200, link->y = 20, link->w = 100, link->h = 20;
        screen->Add(std::make_unique<ui::Label>("label"));
    } else if (name == "bootstrap") {
        screen->Add(std::make_unique<ui::Label>("bootstrap_text"));
        screen->Add(std::make_unique<ui::Progress>("bootstrap_progress"));
    } else if (name == "error") {
        screen->Add(std::make_unique<ui::Link>("error_link"));
        screen->Add(std::make_unique<ui::Label>("error_text"));
    }
    return screen;
}

class Shell : public ::testing::Test {
  protected:
    // A worker that runs until the program asks it to exit.
    void Launch(BootstrapScript script = BootstrapScript().WaitFor("FinishInstallConfiguration")) {
        // The script has to be in place before the delegate starts the worker, which may already
        // be running when Launch returns.
        zn::standin::SetBootstrapScript(std::move(script), true);
        delegate_ = std::make_unique<BootstrapperAppDelegate>(layer_);
        delegate_->AwakeFromNib();
        // Read after AwakeFromNib and not owned here: the pointer is good only as long as the
        // delegate keeps its controller.
        app_ = delegate_->macApp();
        app_->SetScreenLoader(LoadScreen);
    }
    HeadlessWindow& window() { return *layer_.window(); }
    void TearDown() override {
        // Both are null in a test that never called Launch. Otherwise the default script is still
        // waiting, so the worker must be asked to exit before the delegate is destroyed.
        if (delegate_ && app_)
            app_->bootstrap().RequestExit();
        delegate_.reset();
    }
    // Needs a script that ends by itself, such as an empty one; with Launch's default script
    // nothing here would release the worker. The script being done does not yet mean that the
    // bootstrap reports itself stopped, hence the second wait.
    void WaitForWorkerStopped() {
        zn::standin::WaitUntilWorkerDone();
        while (app_->bootstrap().IsRunning())
            std::this_thread::yield();
    }

    // Declaration order matters: env_ reads the path of root_ while it is being constructed, and
    // layer_ has to exist before the delegate built on it.
    zn::test::TempDir root_;
    zn::test::ScopedEnv env_{"ZENTROVE_PLATFORM_ROOT", root_.path()};
    HeadlessWindowLayer layer_{0};
    std::unique_ptr<BootstrapperAppDelegate> delegate_;
    MacApp* app_ = nullptr;
};

TEST_F(Shell, StartsWithTheWindowHiddenCentredAndTitledAndTheMenuLocalised) {
    Launch();
    EXPECT_FALSE(window().IsVisible());
    // (1440 - 600) / 2 = 420 and (878 - 400) / 2 = 239.
    EXPECT_EQ(window().Frame(), (Rect{420, 239, 600, 400}));  // centred in 1440x878
    EXPECT_EQ(window().Title(), Bootstrapper::ResolveText("{WindowTitle_Setup}"));
    Bootstrapper::MenuItem* quit = Bootstrapper::FindMenuItem(
        delegate_->mainMenu(), Bootstrapper::Localization::Get().GetString("Menu_Quit"));
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->keyEquivalent, "Ctrl+Q");
    EXPECT_EQ(Bootstrapper::GetBuildNumber(), 19150011);
}

TEST_F(Shell, ShowingAScreenSizesTheWindowToItsBackground) {
    struct Case {
        Rect before;
        Rect after;
    };
    // Growth is split between both sides. In the first case the width gains 300 and the height
    // 200, so the origin moves by 150 and 100: 100 - 150 = -50 and 500 - 100 = 400. In the second,
    // 600 - 100 = 500 would put the top at 900, above the limit of 878, so y becomes 478.
    const Case cases[] = {
        {{100, 500, 300, 200}, {-50, 400, 600, 400}},  // grows evenly
        {{100, 600, 300, 200}, {-50, 478, 600, 400}},  // its top stays below the menu bar: 900 - 22 - 400
        {{100, 100, 800, 600}, {100, 100, 600, 400}},  // shrinks towards its bottom-left corner
    };
    Launch();
    for (const Case& c : cases) {
        // The window still has the frame of the previous case, so both parts are set again, the
        // origin last so that it holds whatever the resize did. Showing the same screen name again
        // must still resize the window.
        window().SetContentSize({c.before.width, c.before.height});
        window().SetFrameOrigin({c.before.x, c.before.y});
        app_->ShowScreen("shown");
        EXPECT_EQ(window().Frame(), c.after) << c.before.x << "," << c.before.y;
        EXPECT_TRUE(window().IsVisible());
    }
}

TEST_F(Shell, AnEmptyScreenKeepsTheWindowsSize) {
    Launch();
    // A loader that returns null stands for a screen without content. The window was hidden until
    // now, so its visibility below comes from ShowScreen.
    app_->SetScreenLoader([](const std::string&) { return nullptr; });
    const Rect before = window().Frame();
    app_->ShowScreen("nothing");
    EXPECT_EQ(window().Frame(), before);
    EXPECT_TRUE(window().IsVisible());
}

TEST_F(Shell, ShowingAScreenTwiceLeavesOneTrackingRectanglePerButtonOrLink) {
    Launch();
    app_->ShowScreen("shown");
    app_->ShowScreen("shown");
    // The screen has one button and one link. Rectangles left over from the first showing would
    // make this 4.
    EXPECT_EQ(window().trackingRectCount(), 2u);
}

TEST_F(Shell, CloseAndQuitOnlyAskToQuitWhileTheWorkerRuns) {
    Launch();
    // Refusing to close and recording the request go together: the window stays, and the
    // controller learns that the user wants to leave.
    EXPECT_FALSE(delegate_->WindowShouldClose());
    EXPECT_TRUE(app_->IsQuitRequested());
    EXPECT_EQ(delegate_->ApplicationShouldTerminate(), BootstrapperAppDelegate::kTerminateCancel);
    Bootstrapper::FindMenuItem(delegate_->mainMenu(),
                               Bootstrapper::Localization::Get().GetString("Menu_Quit"))
        ->action();
    app_->Close();  // the protocol runs on a later loop turn
    // Without this turn the two checks below would pass before the queued work had a chance to end
    // the loop.
    layer_.RunPending();
    EXPECT_FALSE(delegate_->terminating());
    EXPECT_FALSE(layer_.quitRequested());
}

TEST_F(Shell, QuitAfterTheWorkerStoppedEndsTheLoop) {
    // An empty script lets the worker finish without being asked, which is the condition for
    // quitting at once.
    Launch(BootstrapScript());
    WaitForWorkerStopped();
    EXPECT_EQ(delegate_->ApplicationShouldTerminate(), BootstrapperAppDelegate::kTerminateNow);
    delegate_->Terminate();
    EXPECT_TRUE(delegate_->terminating());
    EXPECT_TRUE(layer_.quitRequested());
}

TEST_F(Shell, CtrlQTakesTheQuitItemsPath) {
    Launch();
    EXPECT_TRUE(window().Type(zn::platform::Key::kReturn));  // the screens take it; no screen is shown
    EXPECT_FALSE(app_->IsQuitRequested());
    EXPECT_TRUE(window().Type(zn::platform::Key::kQuit));
    EXPECT_TRUE(app_->IsQuitRequested());  // the worker runs: a request only
    EXPECT_FALSE(delegate_->terminating());
}

TEST_F(Shell, CallbacksStillQueuedWhenTheLoopStopsDoNotRun) {
    Launch(BootstrapScript());
    WaitForWorkerStopped();
    int ran = 0;
    // Queued before Terminate and drained after it, so the counter would reach 1 if termination
    // did not disarm pending callbacks.
    delegate_->RunLater([&] { ++ran; });
    delegate_->Terminate();
    layer_.RunPending();
    EXPECT_EQ(ran, 0);
}

TEST_F(Shell, ARunEndsThroughShutDownWithTheControllerReleased) {
    zn::standin::SetBootstrapScript(BootstrapScript(), true);
    // A local delegate replaces the fixture's, so TearDown finds nothing to stop. The empty script
    // lets the worker end without outside help.
    BootstrapperAppDelegate delegate(layer_);
    EXPECT_EQ(delegate.Run(), 0);
    EXPECT_EQ(delegate.macApp(), nullptr);
    EXPECT_EQ(delegate.timer(), 0);
    EXPECT_FALSE(layer_.FireNextTimer());  // the tick is gone
}

TEST(MainMenu, LocalisationFindsKeysAnywhereAndLeavesOtherTitlesAlone) {
    using Bootstrapper::Menu;
    using Bootstrapper::MenuItem;
    // Built from the innermost menu outwards, because each one is moved into its parent item. The
    // key "Menu_Quit" ends up three levels deep, below titles that are not keys.
    auto inner = std::make_unique<Menu>();
    inner->items.push_back(MenuItem{"Menu_Quit", std::make_unique<Menu>(), "", nullptr});
    auto middle = std::make_unique<Menu>();
    middle->items.push_back(MenuItem{"Window", std::move(inner), "", nullptr});
    Menu top;
    top.items.push_back(MenuItem{"Edit", nullptr, "", nullptr});
    top.items.push_back(MenuItem{"Menu_About", nullptr, "", nullptr});
    top.items.push_back(MenuItem{"View", std::move(middle), "", nullptr});

    // The brackets mark what went through the lookup, so an untouched title can be told from a
    // translated one.
    Bootstrapper::LocalizeMenu(top, [](const std::string& key) { return "<" + key + ">"; });
    EXPECT_EQ(top.items[0].title, "Edit");
    EXPECT_EQ(top.items[1].title, "<Menu_About>");
    EXPECT_EQ(top.items[2].title, "View");
    MenuItem& window = top.items[2].submenu->items[0];
    EXPECT_EQ(window.title, "Window");
    MenuItem& quit = window.submenu->items[0];
    EXPECT_EQ(quit.title, "<Menu_Quit>");
    // This submenu was created without a title of its own; it takes the translated title of the
    // item that opens it.
    EXPECT_EQ(quit.submenu->title, "<Menu_Quit>");
}

TEST_F(Shell, TheProgressTextsDotsCycleEvery500Ms) {
    Launch();
    app_->ShowScreen("bootstrap");
    auto* text = app_->currentScreen()->Find<ui::Label>("bootstrap_text");
    ASSERT_NE(text, nullptr);
    const std::string base = app_->progressText();
    const struct {
        uint32_t at;
        // The count is the elapsed time divided by 500, modulo 4: 1999 gives 3, and 2000 gives 4,
        // which wraps to 0.
        size_t dots;
    } cases[] = {{0, 0}, {499, 0}, {500, 1}, {1000, 2}, {1499, 2}, {1500, 3}, {1999, 3}, {2000, 0}};
    uint32_t now = 0;
    for (const auto& c : cases) {
        // Advance takes a step, not a point in time: going from 500 to 1000 passes 500. The lock
        // below is released at the end of each pass, so the clock moves without it.
        layer_.Advance(c.at - now);
        now = c.at;
        Corvanth::Lock::ScopedLock lock(app_->mutex());
        app_->UpdateProgressPage();
        EXPECT_EQ(text->text, base + std::string(c.dots, '.')) << c.at;
    }
}

TEST_F(Shell, TheErrorPageIsFilledOncePerErrorCode) {
    Launch();
    app_->ShowScreen("error");
    auto* link = app_->currentScreen()->Find<ui::Link>("error_link");
    auto* text = app_->currentScreen()->Find<ui::Label>("error_text");
    const std::string label = Bootstrapper::Localization::Get().GetString("Error_Link_Label");

    app_->ShowError("BTS0001", "first", false);
    app_->UpdateErrorPage();
    EXPECT_EQ(link->text, label + ": BTS0001");
    EXPECT_FALSE(link->url.empty());
    EXPECT_EQ(text->text, "first");

    // A marker that a refill would overwrite. Reporting the same code again must leave it alone,
    // while the new code further down replaces both texts.
    link->text = text->text = "untouched";
    app_->ShowError("BTS0001", "first", false);
    app_->UpdateErrorPage();
    EXPECT_EQ(text->text, "untouched");

    app_->ShowError("BTS0002", "second", false);
    app_->UpdateErrorPage();
    EXPECT_EQ(link->text, label + ": BTS0002");
    EXPECT_EQ(text->text, "second");
}

TEST_F(Shell, TheFolderChooserJoinsTheFolderNameOnlyToAChosenFolder) {
    Launch();
    const struct {
        ChooserResult answer;
        bool chosen;
        std::string path;
    } cases[] = {
        {ChooserResult::kCancelled, false, "/start"},
        {ChooserResult::kNoFile, false, "/start"},
        {ChooserResult::kChosen, true, "/picked/Game"},
    };
    for (const auto& c : cases) {
        // The answer is queued before the call that consumes it. It carries "/picked" even when
        // cancelled, so the result decides, not the presence of a path.
        layer_.QueueChooserAnswer({c.answer, "/picked", 0});
        // Passed in and out: it keeps its value unless a folder is chosen, and then becomes
        // "/picked" + "/" + "Game".
        std::string path = "/start";
        EXPECT_EQ(app_->ChooseFolder(path, "Game"), c.chosen);
        EXPECT_EQ(path, c.path);
    }
}

TEST_F(Shell, DraggingKeepsTheGrabPointUnderThePointerBelowTheWorkAreasTop) {
    Launch();
    app_->ShowScreen("shown");
    const struct {
        zn::platform::Point grab, to;
        zn::platform::Point origin;
    } cases[] = {
        {{300, 390}, {250, 380}, {50, 90}},      // down and left: free
        {{300, 390}, {1500, 390}, {1300, 100}},  // sideways past the screen's edge: free
        {{300, 390}, {300, 900}, {100, 478}},    // upwards: the top stops at 878
    };
    for (const auto& c : cases) {
        window().SetFrameOrigin({100, 100});
        window().Press(c.grab);
        window().DragTo(c.to);
        // Both arguments are zero, so the expected movement comes from the pointer positions the
        // window has recorded.
        app_->DragWindow(0, 0);
        window().Release(c.to);
        EXPECT_EQ(window().Frame().x, c.origin.x);
        EXPECT_EQ(window().Frame().y, c.origin.y);
    }
}

TEST_F(Shell, TheFatalAlertHidesTheWindowAndShowsTheTextAsData) {
    Launch();
    // Makes the window visible first, so that finding it hidden later is the alert's doing.
    app_->ShowScreen("shown");
    // Percent signs and braces would be altered or misread if the text were used as a format
    // string or template; it must arrive unchanged.
    app_->ShowError("BTS0003", "100% %s %n %x {a}", true);
    app_->ShowFatalAlert();
    EXPECT_FALSE(window().IsVisible());
    // Stops the test here if there is no alert, as the lines below index the first one.
    ASSERT_EQ(layer_.alerts().size(), 1u);
    EXPECT_EQ(layer_.alerts()[0].title, app_->GetWindowTitle());
    EXPECT_EQ(layer_.alerts()[0].text, "100% %s %n %x {a}");
}

TEST_F(Shell, ToggleMiniaturizeFlipsTheWindowsState) {
    Launch();
    app_->ToggleMiniaturize();
    EXPECT_TRUE(window().IsIconified());
    app_->ToggleMiniaturize();
    EXPECT_FALSE(window().IsIconified());
}

}  // namespace
