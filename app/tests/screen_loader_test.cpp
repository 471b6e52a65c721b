// The program's screens as the build ships them: every layout loads from the
// assembled bundle with its images, panels and faces.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/ScreenLoader.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Settings.h"
#include "core/log/Log.h"
#include "ui/Drawing.h"
#include "ui/Resolvers.h"
#include "ui/Resources.h"
#include "ui/Screen.h"
#include "ui/tests/UiTestSupport.h"

namespace {

using Bootstrapper::LoadScreen;
using Bootstrapper::Localization;

// Before anything reads the main bundle: the settings, the string table and
// the fonts' alias all come from the built program's bundle.
const bool kBundleSet = [] {
    // The lambda runs while this file's statics are initialised, so the locator is set before any
    // test body starts. The constant exists only to trigger that call.
    ui::SetMainBundleLocator([] { return std::string(ZN_SETUP_BUNDLE); });
    return true;
}();

// Keeps the error lines of the "Main" source.
class Errors : public zntv::log::Sink {
  public:
    void Write(const zntv::log::Entry& entry) override {
        // The level is the only filter applied here, and it must match exactly.
        if (entry.level == zntv::log::kLevelError)
            lines.push_back(entry.message);
    }
    std::vector<std::string> lines;
};

// What the controller installs, one level deep: "{key}" is the settings'
// resource of the key, else its text. (The controller's own resolver would
// bring the whole controller and its worker into this binary.)
std::string Resolve(const std::string& text) {
    // The shortest text that counts as a reference is one character in braces: "{a}" gives the key
    // "a", while "{}" comes back unchanged.
    if (text.size() < 3 || text.front() != '{' || text.back() != '}')
        return text;
    std::string key = text.substr(1, text.size() - 2);
    // The settings lookup works through a pointer, so it gets a copy and `key` stays intact for
    // the string table when the lookup finds nothing.
    std::string mapped = key;
    return Bootstrapper::AppInfo::Get().GetResource(&mapped) ? mapped : Localization::Get().GetString(key);
}

class ShippedScreens : public ::testing::Test {
  protected:
    // One resolver serves both texts and assets. The locale is set as well, so a test does not
    // depend on what ran before it.
    void SetUp() override {
        Localization::Get().SetLocale("enUS");
        ui::SetTextResolver(Resolve);
        ui::SetAssetResolver(Resolve);
    }
    void TearDown() override {
        // One of the tests switches to koKR, so the locale is put back here. The empty resolvers
        // keep this fixture's function from reaching other tests in the process.
        Localization::Get().SetLocale("enUS");
        ui::SetTextResolver({});
        ui::SetAssetResolver({});
    }
};

// Names as LoadScreen takes them. The loaded screen's own name carries the prefix "screen.", so
// "splash" becomes "screen.splash".
const char* const kScreens[] = {"bootstrap", "language", "splash", "interstitial", "install", "error"};

// Every image a layer of the kind can show is there.
void ExpectImages(const ui::Layer& layer, const std::string& screen) {
    // Goes into each failure message, since the same checks run for many layers and a source
    // position alone would not tell which one failed.
    const std::string where = screen + "/" + layer.id;
    // The casts are separate tests, not an else chain, so a layer whose type derives from several
    // of these kinds is checked as each of them.
    if (auto* image = dynamic_cast<const ui::Image*>(&layer)) {
        EXPECT_NE(image->image, nullptr) << where;
    }
    if (auto* button = dynamic_cast<const ui::Button*>(&layer)) {
        // All four state images are required, even for a state that the button is not in after
        // loading.
        for (cairo_surface_t* image :
             {button->imageUp, button->imageDown, button->imageHover, button->imageDisabled})
            EXPECT_NE(image, nullptr) << where;
    }
    if (auto* bar = dynamic_cast<const ui::Progress*>(&layer)) {
        for (cairo_surface_t* image : {bar->imageEmpty, bar->imageFull, bar->imageLead})
            EXPECT_NE(image, nullptr) << where;
    }
    if (auto* item = dynamic_cast<const ui::Selectable*>(&layer)) {
        EXPECT_NE(item->imageBg, nullptr) << where;
        EXPECT_NE(item->imageSelected, nullptr) << where;
    }
    if (auto* status = dynamic_cast<const ui::Status*>(&layer)) {
        EXPECT_NE(status->image, nullptr) << where;
    }
}

TEST_F(ShippedScreens, EveryScreenLoadsWholeFromTheBundle) {
    Errors errors;
    // The sink stays attached across all the loads, so an error logged for one screen fails the
    // test at the end even if every layer check passed.
    zntv::log::AddSink(&errors);
    for (const char* name : kScreens) {
        std::unique_ptr<ui::Screen> screen = LoadScreen(name);
        ASSERT_NE(screen, nullptr) << name;
        EXPECT_EQ(screen->name, std::string("screen.") + name);
        // At least four layers. This also makes the front() call below valid, which is why it is
        // an ASSERT and not an EXPECT.
        ASSERT_GT(screen->layers.size(), 3u) << name;
        // The frame has to be the first layer in the list, not just present somewhere.
        auto* frame = dynamic_cast<ui::Frame*>(screen->layers.front());
        ASSERT_NE(frame, nullptr) << name;
        EXPECT_EQ(frame->bounds(), (ui::Box{0, 0, 600, 400})) << name;
        EXPECT_EQ(frame->action, "drag") << name;
        // Here y counts up from the bottom edge: 368 + 32 = 400, the height of the frame, which
        // puts the strip at the top.
        EXPECT_EQ(frame->box, (ui::Box{0, 368, 600, 32})) << name;  // the strip across the top
        for (const ui::Layer* layer : screen->layers) {
            ExpectImages(*layer, name);
            // Inside the window once flipped.
            EXPECT_GE(layer->x, 0) << name << "/" << layer->id;
            EXPECT_GE(layer->y, 0) << name << "/" << layer->id;
            // Touching the edge is allowed: a layer at x = 500 with a width of 100 reaches exactly
            // 600 and passes.
            EXPECT_LE(layer->x + layer->w, 600) << name << "/" << layer->id;
            EXPECT_LE(layer->y + layer->h, 400) << name << "/" << layer->id;
            if (auto* button = dynamic_cast<const ui::Button*>(layer)) {
                // The two named buttons start disabled, which the next test checks, so they are
                // left out here. Buttons without an action are not checked for their state either.
                if (!button->action.empty() && button->id != "install_button" &&
                    button->id != "launch_button") {
                    EXPECT_EQ(button->state, ui::Button::kUp) << name << "/" << layer->id;
                }
            }
        }
        for (const char* control : {"win_close_button", "win_minimize_button"})
            EXPECT_NE(screen->Find<ui::Button>(control), nullptr) << name << " " << control;
    }
    zntv::log::RemoveSink(&errors);
    // Comparing with an empty vector, instead of testing empty(), makes a failure print the logged
    // lines.
    EXPECT_EQ(errors.lines, std::vector<std::string>{});
}

TEST_F(ShippedScreens, TheControllersElementsAreThereWithTheirKinds) {
    // One row per screen. Labels and buttons are looked up as those types, so a change of kind
    // fails too; the ids in `others` are looked up as plain layers, so only their presence counts.
    struct Want {
        const char* screen;
        std::vector<const char*> labels;
        std::vector<const char*> buttons;
        std::vector<const char*> others;  // any kind
    };
    const Want wants[] = {
        {"bootstrap", {"bootstrap_text"}, {}, {"bootstrap_progress"}},
        {"language", {}, {"language_button"}, {"panel"}},
        {"splash",
         {"install_header", "uninstall_instructions_header", "uninstall_instructions_description",
          "Options_Location_Header", "install_form_error", "zntv_install_location", "zntv_install_space",
          "zntv_change_install_location"},
         {"install_button"},
         {"install_logo", "uninstall_instructions_border", "install_horizontal_line",
          "zntv_shortcut_checkbox", "eula_shortcut_checkbox"}},
        {"interstitial", {}, {"continue_button"}, {}},
        {"install",
         {"install_header", "install_progress_text", "install_zone_text"},
         {"cancel_button", "launch_button"},
         {"install_logo", "panel", "install_progress"}},
        {"error", {"error_text", "error_link"}, {}, {}},
    };
    for (const Want& want : wants) {
        auto screen = LoadScreen(want.screen);
        for (const char* id : want.labels)
            EXPECT_NE(screen->Find<ui::Label>(id), nullptr) << want.screen << "/" << id;
        for (const char* id : want.buttons)
            EXPECT_NE(screen->Find<ui::Button>(id), nullptr) << want.screen << "/" << id;
        for (const char* id : want.others)
            EXPECT_NE(screen->Find<ui::Layer>(id), nullptr) << want.screen << "/" << id;
    }
    auto splash = LoadScreen("splash");
    auto* eula = splash->Find<ui::Checkbox>("eula_shortcut_checkbox");
    // These are the states straight from the layout: the box is unticked and the install button is
    // disabled. The action strings are compared exactly, so renaming one in a layout fails here.
    EXPECT_FALSE(eula->selected);
    EXPECT_EQ(eula->action, "eula_selected_changed");
    EXPECT_EQ(splash->Find<ui::Link>("zntv_change_install_location")->action, "change_zntv");
    EXPECT_EQ(splash->Find<ui::Button>("install_button")->state, ui::Button::kDisabled);
    EXPECT_FALSE(splash->Find<ui::Label>("install_form_error")->visible);
    auto install = LoadScreen("install");
    EXPECT_EQ(install->Find<ui::Button>("launch_button")->state, ui::Button::kDisabled);
    auto interstitial = LoadScreen("interstitial");
    EXPECT_EQ(interstitial->Find<ui::Button>("continue_button")->action, "continue_install");

    // The labels the controller fills carry no text of their own: every
    // showing localises again and would wipe what it set.
    const std::map<std::string, std::vector<const char*>> filled = {
        {"bootstrap", {"bootstrap_text"}},
        {"install", {"install_zone_text", "install_progress_text"}},
        {"splash",
         {"install_form_error", "zntv_install_location", "zntv_install_space",
          "uninstall_instructions_description"}},
        {"error", {"error_text", "error_link"}},
    };
    for (const auto& [name, ids] : filled) {
        auto screen = LoadScreen(name);
        for (const char* id : ids)
            EXPECT_EQ(screen->Find<ui::Label>(id)->textKey, "") << name << "/" << id;
    }
}

TEST_F(ShippedScreens, TheLanguagePanelOffersEveryLocaleInAFaceThatShowsIt) {
    auto screen = LoadScreen("language");
    const Localization& localization = Localization::Get();
    const std::vector<std::string>& codes = localization.GetLocales();
    // Without this an empty locale list would skip the loop below and check nothing about the
    // buttons.
    ASSERT_FALSE(codes.empty());
    auto* panel = screen->Find<ui::RadioButtonPanel>("panel");
    ASSERT_NE(panel, nullptr);
    // Positions taken so far. emplace() reports false for a pair already in the set, so the second
    // of two buttons at the same x and y fails.
    std::set<std::pair<float, float>> places;
    for (const std::string& code : codes) {
        auto* button = screen->Find<ui::RadioButton>(code);
        ASSERT_NE(button, nullptr) << code;
        ASSERT_NE(button->label, nullptr) << code;
        EXPECT_EQ(button->value, code);
        // Compares addresses: each button has to point at this panel's own selector, so that all
        // of them belong to one group.
        EXPECT_EQ(button->selector, &panel->panelSelector);
        EXPECT_EQ(button->label->textKey, localization.GetLocaleNames().at(code));
        EXPECT_TRUE(places.emplace(button->x, button->y).second) << code << " shares its place";
        EXPECT_GE(button->y, 60) << code;  // above the confirm button
    }
    // The face differs by locale: the Korean and Chinese names need a font with their characters,
    // while the English one stays with DejaVu Sans.
    EXPECT_EQ(screen->Find<ui::RadioButton>("enUS")->label->faceKey, "DejaVu Sans");
    EXPECT_EQ(screen->Find<ui::RadioButton>("koKR")->label->faceKey, "WenQuanYi Micro Hei");
    EXPECT_EQ(screen->Find<ui::RadioButton>("zhCN")->label->faceKey, "WenQuanYi Micro Hei");
}

TEST_F(ShippedScreens, TheLaunchOptionsBecomeButtonsWithTheFirstChosen) {
    for (const char* locale : {"enUS", "koKR"}) {
        // The locale is set before loading, because the buttons are expected to hold the string of
        // the locale in force at that moment.
        Localization::Get().SetLocale(locale);
        auto screen = LoadScreen("install");
        auto* panel = screen->Find<ui::RadioButtonPanel>("panel");
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(panel->visible);
        const std::vector<std::string> keys = {"deDE", "enUS", "koKR"};  // ascending
        for (size_t i = 0; i < keys.size(); ++i) {
            auto* button = screen->Find<ui::RadioButton>(keys[i]);
            ASSERT_NE(button, nullptr) << keys[i];
            // The first key in ascending order is chosen, whatever the locale: deDE is selected
            // under enUS and under koKR alike.
            EXPECT_EQ(button->selected, i == 0) << keys[i];
            EXPECT_EQ(button->label->textKey, Localization::Get().GetString("LaunchOption_" + keys[i]));
            // The option buttons are the last layers, in key order. With 20 layers and 3 keys they
            // would sit at 17, 18 and 19.
            EXPECT_EQ(screen->layers[screen->layers.size() - keys.size() + i], button);
        }
        // The selector's own list has to agree with the buttons' flags: exactly one item is
        // selected.
        EXPECT_EQ(panel->panelSelector.selectedItems.size(), 1u);
    }
    // The loop ends with koKR set, so this reads the Korean table.
    EXPECT_EQ(Localization::Get().GetString("LaunchOption_koKR"), "한국어");
}

TEST_F(ShippedScreens, OneLaunchOptionOrNoneHidesThePanel) {
    auto& options = Bootstrapper::Settings::Get().LaunchOptions;
    // `options` refers to the shared settings, so the shipped map is copied here and put back at
    // the end for the tests that follow.
    const auto kept = options;
    for (const std::map<std::string, std::string>& few :
         {std::map<std::string, std::string>{},
          std::map<std::string, std::string>{{"enUS", "LaunchOption_enUS"}}}) {
        options = few;
        auto screen = LoadScreen("install");
        const size_t loaded = screen->layers.size();
        EXPECT_FALSE(screen->Find<ui::RadioButtonPanel>("panel")->visible);
        // A single option gets no button of its own, even though it is in the map.
        EXPECT_EQ(screen->Find<ui::RadioButton>("enUS"), nullptr);
        // A second load gives the same number of layers, so the result does not depend on an
        // earlier load.
        EXPECT_EQ(loaded, LoadScreen("install")->layers.size());
    }
    options = kept;
}

TEST_F(ShippedScreens, AScreenWithoutALayoutIsEmpty) {
    // A name without a layout still gives a screen object, not null. It carries the usual name but
    // has no layers and no ids.
    auto screen = LoadScreen("options");
    EXPECT_EQ(screen->name, "screen.options");
    EXPECT_TRUE(screen->layers.empty());
    EXPECT_TRUE(screen->ids.empty());
}

// The family pango drew the first run of `text` with, and how many of its
// glyphs no face had.
struct Drawn {
    // Stays empty when the text produces no run, as with an empty string.
    std::string family;
    int unknown = 0;
};

Drawn LayOut(const std::string& text, const std::string& face) {
    PangoContext* context = ui::MakeTextContext(nullptr);
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = ui::MakeFont(face.c_str(), 14);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.c_str(), -1);
    Drawn drawn;
    // Counts over the whole layout, whereas the family below comes from the first run only.
    drawn.unknown = pango_layout_get_unknown_glyphs_count(layout);
    // The line belongs to the layout, so it is not freed here and must not be used once the layout
    // is released.
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
    if (line != nullptr && line->runs != nullptr) {
        auto* run = static_cast<PangoGlyphItem*>(line->runs->data);
        // The run's font is the one pango settled on after aliases and fallback, which may differ
        // from the face asked for.
        PangoFontDescription* used = pango_font_describe(run->item->analysis.font);
        // The name points into the description, so it is copied into the string before the
        // description is freed.
        drawn.family = pango_font_description_get_family(used);
        pango_font_description_free(used);
    }
    pango_font_description_free(font);
    g_object_unref(layout);
    g_object_unref(context);
    return drawn;
}

TEST_F(ShippedScreens, TheBundlesFontAliasDrawsTheLayoutFaceWithDejaVu) {
    // Listing the families loads the bundle's fonts.conf first.
    EXPECT_TRUE(ui::IsFontFamilyAvailable("WenQuanYi Micro Hei"));
    EXPECT_TRUE(ui::IsFontFamilyAvailable("DejaVu Sans"));
    EXPECT_FALSE(ui::IsFontFamilyAvailable("Corvanth"));  // an alias is no family
    // Checks the family really used for the text, since asking for a face proves nothing about
    // what gets drawn.
    EXPECT_EQ(LayOut("Install", Bootstrapper::kLayoutFace).family, "DejaVu Sans");

    auto screen = LoadScreen("language");
    // The button owns the label, so this plain pointer is good only while `screen` lives.
    ui::Label* korean = screen->Find<ui::RadioButton>("koKR")->label.get();
    // Fills `text` from the label's key; the lines below depend on it.
    korean->Localize();
    EXPECT_EQ(korean->text, "한국어");
    const Drawn drawn = LayOut(korean->text, korean->face);
    EXPECT_EQ(drawn.family, "WenQuanYi Micro Hei");
    // The family describes only the first run, so this makes sure that no character of the name
    // lacks a glyph.
    EXPECT_EQ(drawn.unknown, 0);
}

}  // namespace
