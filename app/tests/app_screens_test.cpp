/*
 * Drives the delegate and controller inside the test process on a headless window layer, against a
 * Bootstrap whose worker follows a script. Launch sets the script, makes the delegate and swaps in
 * screens built in code; the tests then act as the user by activating widgets, typing keys and
 * advancing the layer's clock. Results are read from widget fields, the window title and the
 * ordered list of calls that reached the worker. The locale and the settings are process-wide, so
 * changes to them have to be undone before the next test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/AppDelegate.h"
#include "app/MacApp.h"
#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"
#include "platform/HeadlessWindowLayer.h"
#include "tools/bootstrap-standin/BootstrapStandin.h"
#include "tools/testsupport/BrowserStandIn.h"
#include "tools/testsupport/TestSupport.h"
#include "ui/Screen.h"

namespace {

using Bootstrapper::BootstrapperAppDelegate;
using Bootstrapper::GuiController;
using Bootstrapper::Localization;
using Bootstrapper::MacApp;
using zn::platform::ChooserResult;
using zn::platform::HeadlessWindow;
using zn::platform::HeadlessWindowLayer;
using zn::platform::Key;
using zn::standin::BootstrapScript;
using Strings = std::vector<std::string>;

template <typename T>
T* AddLayer(ui::Screen& screen, const std::string& id, const std::string& action = {}) {
    // The screen takes ownership; the returned pointer is good for as long as the screen lives.
    T* layer = screen.Add(std::make_unique<T>(id));
    layer->action = action;
    return layer;
}

// A panel of radio buttons registered under their values, as the loader
// makes them; `preselected` is selected before the controller binds.
void AddPanel(ui::Screen& screen, const Strings& values, const std::string& preselected = {}) {
    auto* panel = AddLayer<ui::RadioButtonPanel>(screen, "panel");
    for (const std::string& value : values) {
        // Made without an id and entered in `ids` by hand below, so that Find can look a button up
        // by its value, such as "deDE".
        auto* button = screen.Add(std::make_unique<ui::RadioButton>());
        button->value = value;
        // Written to the field directly, which selects the button without going through the
        // selector. With the default empty `preselected`, no button starts selected, as no value
        // here is empty.
        button->selected = value == preselected;
        // The link is needed in both directions: the button gets the shared selector and the
        // selector gets the button, so that choosing one can clear another.
        button->SetSelector(&panel->panelSelector);
        panel->panelSelector.Add(button);
        screen.ids[value] = button;
    }
}

// The screens the flows use, built in code with the ids and actions the
// bundle's layouts give them.
std::unique_ptr<ui::Screen> LoadScreen(const std::string& name) {
    // A name without a branch below, such as "bootstrap", still gives a valid screen that holds
    // just the background.
    auto screen = std::make_unique<ui::Screen>("screen." + name);
    // Added first because ShowWindow takes the window's size from the first layer; the other
    // layers here have no size set.
    auto* background = AddLayer<ui::Frame>(*screen, "background", "drag");
    background->w = 600;
    background->h = 400;
    if (name == "language") {
        // Nothing is preselected, so the selected enUS button seen in the language test must come
        // from the controller.
        AddPanel(*screen, {"enUS", "deDE"});
        AddLayer<ui::Label>(*screen, "title")->textKey = "{Update_Available}";
        AddLayer<ui::Button>(*screen, "ok", "selected_language");
    } else if (name == "splash") {
        AddLayer<ui::Image>(*screen, "install_logo");
        AddLayer<ui::Label>(*screen, "install_header");
        AddLayer<ui::Label>(*screen, "uninstall_instructions_header");
        AddLayer<ui::Image>(*screen, "uninstall_instructions_border");
        AddLayer<ui::Label>(*screen, "uninstall_instructions_description");
        AddLayer<ui::Status>(*screen, "zntv_install_location")->text = "/Games/Place with a long name";
        AddLayer<ui::Status>(*screen, "zntv_install_space");
        AddLayer<ui::Link>(*screen, "zntv_change_install_location", "change_zntv");
        AddLayer<ui::Image>(*screen, "install_horizontal_line");
        // Given another key than the update form uses, so that the update test can tell that the
        // header was really replaced.
        AddLayer<ui::Label>(*screen, "Options_Location_Header")->textKey = "Install_Space_Requirements";
        AddLayer<ui::Checkbox>(*screen, "zntv_shortcut_checkbox")->selected = true;
        AddLayer<ui::Checkbox>(*screen, "eula_shortcut_checkbox", "eula_selected_changed");
        AddLayer<ui::Label>(*screen, "install_form_error");
        AddLayer<ui::Button>(*screen, "install_button", "install");
    } else if (name == "install") {
        AddPanel(*screen, {"opt_a", "opt_b"}, "opt_a");
        // The launch test activates this button with no validation step before it, so it is put in
        // the up state here.
        AddLayer<ui::Button>(*screen, "launch_button", "launch")->state = ui::Button::kUp;
    } else if (name == "error") {
        AddLayer<ui::Link>(*screen, "error_link", "click_error_link");
        AddLayer<ui::Label>(*screen, "error_text");
    } else if (name == "kinds") {
        // Each action on the kind it names, then on another kind.
        AddLayer<ui::Button>(*screen, "button_install", "install");
        AddLayer<ui::Button>(*screen, "button_drag", "drag");
        AddLayer<ui::Link>(*screen, "link_change", "change_zntv");
        AddLayer<ui::Link>(*screen, "link_install", "install");
        AddLayer<ui::Checkbox>(*screen, "box_eula", "eula_selected_changed");
        AddLayer<ui::Checkbox>(*screen, "box_exit", "exit");
        AddLayer<ui::Frame>(*screen, "frame_drag", "drag");
        AddLayer<ui::Frame>(*screen, "frame_install", "install");
        // The last two rows cover an action that does not exist and one that differs from
        // "install" just in case; neither may bind.
        AddLayer<ui::Button>(*screen, "button_unknown", "no_such_action");
        AddLayer<ui::Button>(*screen, "button_case", "Install");
    }
    return screen;
}

// Member order matters: the environment is set before the layer and the delegate are made and
// restored after they are gone, and the delegate is destroyed before the layer it refers to.
class Screens : public ::testing::Test {
  protected:
    // The default script leaves the worker waiting for the exit request, so it makes no calls of
    // its own while a test runs.
    void Launch(BootstrapScript script = BootstrapScript().WaitFor("RequestExit")) {
        // Set before the delegate exists, because making the controller also makes the Bootstrap
        // that follows the script.
        zn::standin::SetBootstrapScript(std::move(script), true);
        delegate_ = std::make_unique<BootstrapperAppDelegate>(layer_);
        delegate_->AwakeFromNib();
        app_ = delegate_->macApp();
        // Replaces the loader that MacApp's constructor installed. It has to happen before a
        // screen is asked for, since the controller keeps each screen it has loaded.
        app_->SetScreenLoader(LoadScreen);
    }
    void TearDown() override {
        // Ends the script's last wait, so the worker can finish before the delegate is destroyed.
        // Both pointers are checked because a test may not have got through Launch.
        if (delegate_ && app_)
            app_->bootstrap().RequestExit();
        delegate_.reset();
        Localization::Get().SetLocale("enUS");
    }
    HeadlessWindow& window() { return *layer_.window(); }
    // The controller keeps one screen per name, so references taken from it stay good across later
    // shows.
    ui::Screen& screen(const std::string& name) { return app_->GetScreen(name); }
    template <typename T>
    T& find(const std::string& screenName, const std::string& id) {
        T* layer = screen(screenName).Find<T>(id);
        EXPECT_NE(layer, nullptr) << id;
        return *layer;
    }
    // Ticks until the interface shows `state`, at most 20 ticks.
    void TickUntilState(int state) {
        // Each step advances the clock by 100 ms, the tick length set in the environment below, so
        // one step is worth one tick.
        for (int i = 0; i < 20 && app_->uiState() != state; ++i)
            layer_.Advance(100);
        ASSERT_EQ(app_->uiState(), state);
    }

    zn::test::TempDir root_;
    zn::test::ScopedEnv env_{"ZENTROVE_PLATFORM_ROOT", root_.path()};
    zn::test::ScopedEnv tick_{"ZENTROVE_CONTROLLER_TICK_MS", "100"};
    HeadlessWindowLayer layer_{0};
    std::unique_ptr<BootstrapperAppDelegate> delegate_;
    MacApp* app_ = nullptr;
};

// The screen is fetched but not shown, so the test also holds that callbacks are bound by the time
// GetScreen returns.
TEST_F(Screens, ActionsBindOnlyOnTheKindTheyName) {
    Launch();
    const ui::Screen& kinds = screen("kinds");
    // Each kind keeps its callback in its own field, so the layer's dynamic type decides which one
    // is looked at; the first cast that succeeds settles it.
    auto bound = [&](const std::string& id) -> bool {
        const ui::Layer* layer = kinds.ids.at(id);
        if (auto* button = dynamic_cast<const ui::Button*>(layer))
            return bool(button->clickCallback);
        if (auto* link = dynamic_cast<const ui::Link*>(layer))
            return bool(link->clickCallback);
        if (auto* box = dynamic_cast<const ui::Selectable*>(layer))
            return bool(box->changeCallback);
        if (auto* frame = dynamic_cast<const ui::Frame*>(layer))
            return bool(frame->dragCallback);
        return false;
    };
    // The same action appears on its own kind and on a wrong one: "install" binds on a button but
    // not on a link or a frame.
    const struct {
        const char* id;
        bool bound;
    } rows[] = {{"button_install", true}, {"button_drag", false},   {"link_change", true},
                {"link_install", false},  {"box_eula", true},       {"box_exit", false},
                {"frame_drag", true},     {"frame_install", false}, {"button_unknown", false},
                {"button_case", false}};
    for (const auto& row : rows)
        EXPECT_EQ(bound(row.id), row.bound) << row.id;
}

TEST_F(Screens, InstallFormNoticesMarksAndTheButtonFollowTheErrorKind) {
    Launch();
    ui::Screen& splash = screen("splash");
    auto& location = find<ui::Status>("splash", "zntv_install_location");
    auto& space = find<ui::Status>("splash", "zntv_install_space");
    auto& error = find<ui::Label>("splash", "install_form_error");
    auto& button = find<ui::Button>("splash", "install_button");
    auto& eula = find<ui::Checkbox>("splash", "eula_shortcut_checkbox");
    const std::string folder = Localization::Get().GetString("Notice_InvalidInstallFolder");
    const std::string space_ = Localization::Get().GetString("Notice_InsufficientSpace");
    const std::string name = Localization::Get().GetString("Notice_InvalidFolderName");
    // The rows run in order on the same widgets, and the notice carries over: 808 sets the
    // folder-name text, and the rows with kinds 0 and 900 after it still expect that text, now
    // hidden. Kind 900 marks nothing yet disables the button, while kind 0 turns a disabled button
    // up and leaves a hovered one hovered, provided the box is ticked.
    const struct Row {
        int kind;
        bool ticked;
        int stateBefore;
        bool locationMarked;
        bool spaceMarked;
        std::string notice;  // the notice text afterwards; kept from before when none
        int stateAfter;
    } rows[] = {
        {801, true, ui::Button::kUp, false, true, space_, ui::Button::kDisabled},
        {805, true, ui::Button::kUp, true, false, folder, ui::Button::kDisabled},
        {800, true, ui::Button::kDisabled, true, false, folder, ui::Button::kDisabled},
        {808, true, ui::Button::kDisabled, true, false, name, ui::Button::kDisabled},
        {0, true, ui::Button::kDisabled, false, false, name, ui::Button::kUp},
        {0, true, ui::Button::kHover, false, false, name, ui::Button::kHover},
        {0, false, ui::Button::kUp, false, false, name, ui::Button::kDisabled},
        {900, true, ui::Button::kUp, false, false, name, ui::Button::kDisabled},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        // Set through the fields, not by activation, so no callback runs and the result comes from
        // ValidateInstallForm alone.
        eula.selected = row.ticked;
        button.state = row.stateBefore;
        app_->ValidateInstallForm(splash, row.kind);
        EXPECT_EQ(location.alternate, row.locationMarked);
        EXPECT_EQ(space.alternate, row.spaceMarked);
        // The label shows exactly when one of the two fields is marked; its old text is kept while
        // hidden.
        EXPECT_EQ(error.visible, row.locationMarked || row.spaceMarked);
        EXPECT_EQ(error.text, row.notice);
        EXPECT_EQ(button.state, row.stateAfter);
    }
}

TEST_F(Screens, TheLicenceBoxGatesInstallBothWaysAndInstallSendsTheShortcutChoice) {
    Launch();
    app_->ShowScreen("splash");
    auto& button = find<ui::Button>("splash", "install_button");
    auto& eula = find<ui::Checkbox>("splash", "eula_shortcut_checkbox");
    // Kind 0 means no form error, so the unticked licence box is the one thing holding the button
    // disabled.
    app_->ValidateInstallForm(screen("splash"), 0);
    EXPECT_EQ(button.state, ui::Button::kDisabled);
    EXPECT_TRUE(window().Type(Key::kReturn));  // a disabled button: nothing
    // Three activations tick, untick and tick the box, and each is reported at once; they are the
    // three SetEulaShortcut entries in the list below.
    eula.Activate();
    EXPECT_EQ(button.state, ui::Button::kUp);
    eula.Activate();
    EXPECT_EQ(button.state, ui::Button::kDisabled);
    eula.Activate();
    button.Activate();
    // Changed through the field after the first install, so the second one can report false just
    // by reading the box when it is pressed. Enter takes the same path as Return.
    find<ui::Checkbox>("splash", "zntv_shortcut_checkbox").selected = false;
    window().Type(Key::kEnter);
    EXPECT_EQ(zn::standin::BootstrapCalls(),
              (Strings{"SetEulaShortcut true", "SetEulaShortcut false", "SetEulaShortcut true",
                       "SetCreateShortcuts true", "FinishInstallConfiguration", "SetCreateShortcuts false",
                       "FinishInstallConfiguration"}));
}

TEST_F(Screens, AnUpdateFormWithNoInstallFormBeforeItIsConfirmedByTheLicenceAndReturn) {
    // The worker's step posts the call instead of making it, because the form touches widgets that
    // belong to the main thread. The next wait holds the worker until the form is confirmed.
    Launch(BootstrapScript()
               .Then([](GuiController& c) { c.Post([&c] { c.ShowUpdateAvailable(); }); })
               .WaitFor("FinishUpdateConfiguration")
               .WaitFor("RequestExit"));
    delegate_->ApplicationDidFinishLaunching();                     // the ticks begin
    // Once the worker is at this wait, the post before it has been queued, so the ticks that
    // follow cannot miss it.
    zn::standin::WaitUntilWaitingFor("FinishUpdateConfiguration");  // the form is posted
    // The main thread runs the posted form during these ticks; nothing is shown until the clock
    // moves.
    TickUntilState(Bootstrapper::UISTATE_RUNNING_UPDATE_INIT);
    EXPECT_EQ(app_->currentScreenName(), "splash");
    // Folder, space and shortcut choices belong to a new install, so the update form hides them on
    // the splash screen it shares.
    for (const char* id : {"zntv_change_install_location", "zntv_install_location", "zntv_install_space",
                           "install_horizontal_line", "zntv_shortcut_checkbox"})
        EXPECT_FALSE(screen("splash").ids.at(id)->visible) << id;
    auto& header = find<ui::Label>("splash", "Options_Location_Header");
    EXPECT_EQ(header.text,
              Localization::Get().GetString("Update_Available"));  // survived the show's Localize
    auto& button = find<ui::Button>("splash", "install_button");
    EXPECT_EQ(button.state, ui::Button::kDisabled);
    find<ui::Checkbox>("splash", "eula_shortcut_checkbox").Activate();
    EXPECT_EQ(button.state, ui::Button::kUp);
    EXPECT_TRUE(window().Type(Key::kReturn));
    // Reaching the next wait proves that the worker received the confirmation, so the call list
    // can be read without a race.
    zn::standin::WaitUntilWaitingFor("RequestExit");
    // No SetCreateShortcuts entry, unlike an install: the update confirms through a call of its
    // own.
    EXPECT_EQ(zn::standin::BootstrapCalls(), (Strings{"SetEulaShortcut true", "FinishUpdateConfiguration"}));
}

TEST_F(Screens, ChoosingALanguageSwitchesAtOnceAndConfirmingAppliesIt) {
    Launch();
    app_->ShowScreen("language");
    EXPECT_TRUE(find<ui::RadioButton>("language", "enUS").selected);  // the current locale's
    // Kept from before the switch, to show that the title really changes and does not merely match
    // the expected text.
    const std::string englishTitle = window().Title();
    find<ui::RadioButton>("language", "deDE").Activate();
    EXPECT_EQ(Localization::Get().GetLocale(), "deDE");
    EXPECT_FALSE(find<ui::RadioButton>("language", "enUS").selected);
    EXPECT_NE(window().Title(), englishTitle);
    EXPECT_EQ(window().Title(), Bootstrapper::ResolveText("{WindowTitle_Setup}"));
    // The label was resolved in English when the screen was shown, so this holds that a switch
    // resolves the visible texts again.
    EXPECT_EQ(find<ui::Label>("language", "title").text, Localization::Get().GetString("Update_Available"));
    EXPECT_TRUE(zn::standin::BootstrapCalls().empty());  // the worker learns only on confirmation
    find<ui::Button>("language", "ok").Activate();
    // Confirming moves the interface on at once, without a tick in between.
    EXPECT_EQ(app_->uiState(), Bootstrapper::UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(app_->currentScreenName(), "bootstrap");
    EXPECT_EQ(zn::standin::BootstrapCalls(), (Strings{"ApplyLanguage"}));
}

TEST_F(Screens, OnlyAChosenLaunchOptionIsReportedAndLaunchAsksToLaunch) {
    Launch();
    app_->ShowScreen("install");
    find<ui::RadioButton>("install", "opt_a").Activate();  // already selected: no change
    find<ui::RadioButton>("install", "opt_b").Activate();
    find<ui::Button>("install", "launch_button").Activate();
    // The option reaches the worker through a call recorded as SetLanguage. The preselected opt_a
    // is missing from the list, because neither the preselection nor activating it again counts as
    // a choice.
    EXPECT_EQ(zn::standin::BootstrapCalls(), (Strings{"SetLanguage opt_b", "SetLaunchRequested true"}));
}

TEST_F(Screens, ChangingTheFolderStartsAtTheWholeLocationAndCancelChangesNothing) {
    Launch();
    app_->ShowScreen("splash");
    // The answers are used in the order they were queued: the first activation is cancelled and
    // the second gets a folder.
    layer_.QueueChooserAnswer({ChooserResult::kCancelled, "", 0});
    layer_.QueueChooserAnswer({ChooserResult::kChosen, "/Volumes/Other", 0});
    auto& change = find<ui::Link>("splash", "zntv_change_install_location");
    change.Activate();
    EXPECT_TRUE(zn::standin::BootstrapCalls().empty());
    change.Activate();
    EXPECT_EQ(layer_.choosersShown(), 2);
    // No install form gave a folder name yet: the chosen folder is joined
    // with an empty one.
    const Strings calls = zn::standin::BootstrapCalls();
    ASSERT_EQ(calls.size(), 1u);
    // Compares the start alone, which leaves open how joining an empty folder name ends the path.
    EXPECT_EQ(calls[0].rfind("SetInstallLocation /Volumes/Other", 0), 0u) << calls[0];
}

TEST_F(Screens, LogoHeaderAndUninstallNotesFollowTheProductAndTheLocale) {
    Launch();
    auto visible = [&](const char* id) { return screen("splash").ids.at(id)->visible; };
    // The logo and the header exclude each other and follow the product flag, while the uninstall
    // notes follow the locale; the Korean row shows them for the product with the logo.
    const struct {
        bool tool;
        const char* locale;
        bool logo;
        bool header;
        bool notes;
    } rows[] = {{false, "enUS", true, false, false},
                {true, "enUS", false, true, false},
                {false, "koKR", true, false, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.locale);
        // Set before each show. The screen itself is loaded once, so the changes between rows
        // prove that visibility is worked out again at every show.
        Bootstrapper::Settings::Get().IsLanthorTool = row.tool;
        Localization::Get().SetLocale(row.locale);
        app_->ShowScreen("splash");
        EXPECT_EQ(visible("install_logo"), row.logo);
        EXPECT_EQ(visible("install_header"), row.header);
        for (const char* id : {"uninstall_instructions_header", "uninstall_instructions_border",
                               "uninstall_instructions_description"})
            EXPECT_EQ(visible(id), row.notes) << id;
    }
    // The loop's last row left the locale at koKR, so both sides are the Korean text.
    EXPECT_EQ(find<ui::Label>("splash", "uninstall_instructions_description").text,
              Localization::Get().GetString("Uninstall_Description_OSX"));
    // TearDown resets the locale but not this flag, which would otherwise carry over into later
    // tests.
    Bootstrapper::Settings::Get().IsLanthorTool = false;
}

TEST(KoreanLocale, IsExactlyFourCharactersEqualToKoKrInAnyCase) {
    // "koKRx" starts correctly but has five characters and "koK" has three, so a prefix comparison
    // in either direction would fail here.
    const struct {
        const char* locale;
        bool korean;
    } rows[] = {{"koKR", true}, {"kokr", true},  {"KOKR", true}, {"koKRx", false},
                {"koK", false}, {"enUS", false}, {"", false}};
    for (const auto& row : rows)
        EXPECT_EQ(Bootstrapper::IsKoreanLocale(row.locale), row.korean) << row.locale;
}

TEST_F(Screens, ReturnClosesTheErrorScreenAndOtherScreensIgnoreIt) {
    Launch();
    app_->ShowScreen("language");
    // The key counts as handled even where it does nothing, so the return value alone does not
    // show that a screen acted on it; the quit flag does.
    EXPECT_TRUE(window().Type(Key::kReturn));
    EXPECT_FALSE(app_->IsQuitRequested());
    app_->ShowScreen("error");
    EXPECT_TRUE(window().Type(Key::kReturn));
    layer_.RunPending();  // the close protocol runs on a later loop turn
    EXPECT_TRUE(app_->IsQuitRequested());
}

// The links open through the recording opener, as an unprivileged user (root
// opens no browser): each URL is its one argument, built from the redirect
// host's setting and the locator's locale, and quotes or a command in the
// locale stay text.
TEST(ScreenLinks, OpenTheBuiltURLAsTheOpenersOneArgument) {
    zn::test::BrowserStandIn browser;
    zn::test::TempDir root(true);
    // The second locale below contains "touch x". Were a shell to run it, the file would appear
    // here, because the child first changes into this folder.
    const std::string marker = root / "x";
    // The body runs in a child process and its return value becomes the exit status, so the URLs
    // are checked afterwards in the parent, from what the browser recorded.
    zn::test::ChildStatus status = zn::test::RunAsNobody([&] {
        setenv("ZENTROVE_PLATFORM_ROOT", root.path().c_str(), 1);
        setenv("ZENTROVE_REDIRECT_HOST", "redirect.test", 1);
        if (chdir(root.path().c_str()) != 0)
            return 2;
        zn::standin::SetBootstrapScript(BootstrapScript().WaitFor("RequestExit"), true);
        HeadlessWindowLayer layer{0};
        {
            // Scoped so that the delegate is gone before the child returns, with the layer still
            // alive.
            BootstrapperAppDelegate delegate(layer);
            delegate.AwakeFromNib();
            MacApp& app = *delegate.macApp();
            app.SetScreenLoader(LoadScreen);
            // One plain locale, one that closes a single-quoted string and one with a command
            // substitution. Two links for each make six openings, and the error link adds the
            // seventh.
            for (const char* locale : {"deDE", "'; touch x; '", "$(id)"}) {
                // Sets the locator's locale, which the URLs are built from, and not the one the
                // interface texts use.
                app.bootstrap().GetLocator()->SetLocale(locale);
                app.OnLearnMoreClicked();
                app.OnEulaLinkClicked();
            }
            auto* link = app.GetScreen("error").Find<ui::Link>("error_link");
            link->url = "http://help.test/App/deDE/error/QXRZ";
            app.OnErrorLinkClicked();  // no error code yet: nothing opens
            app.ShowError("QXRZ", "text", false);
            app.OnErrorLinkClicked();
            // Lets the scripted worker end, as the fixture's TearDown does for the other tests.
            app.bootstrap().RequestExit();
        }
        return 0;
    });
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    Strings opened;
    for (const auto& call : browser.Calls()) {
        // An address split at its spaces would arrive as several arguments, so the count is
        // checked for every call.
        EXPECT_EQ(call.size(), 1u);
        opened.push_back(call.empty() ? "" : call[0]);
    }
    // Even positions below six hold the learn-more address and odd ones the licence address, in
    // locale order; position six is the error link.
    ASSERT_EQ(opened.size(), 7u);
    EXPECT_EQ(opened[0], "https://redirect.test/App/deDE/setup/app");
    EXPECT_EQ(opened[1].rfind("https://redirect.test/", 0), 0u);
    EXPECT_EQ(opened[1].substr(opened[1].size() - std::string("/deDE/installer/eula").size()),
              "/deDE/installer/eula");
    // Cuts out what lies between the host prefix, 22 characters with its last slash, and the 20
    // characters of "/deDE/installer/eula".
    const std::string uid = opened[1].substr(22, opened[1].size() - 22 - 20);
    for (char c : uid)
        EXPECT_FALSE(c >= 'a' && c <= 'z') << "the product UID goes in upper case: " << uid;
    EXPECT_EQ(opened[2], "https://redirect.test/App/'; touch x; '/setup/app");
    EXPECT_EQ(opened[4], "https://redirect.test/App/$(id)/setup/app");
    EXPECT_EQ(opened[6], "http://help.test/App/deDE/error/QXRZ");
    EXPECT_FALSE(zn::test::Exists(marker));
}

}  // namespace
