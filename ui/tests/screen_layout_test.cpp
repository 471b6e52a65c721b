/*
 * Parses screen layouts from JSON text and checks the layers that come out, from the kind and
 * properties of each element to selectors, coordinates and generated radio buttons. Parsing fills
 * a Screen with its layers in drawing order and an index of ids, and joins selectables to their
 * selectors once the whole array is read. ConvertToViewCoordinates then turns the layout's
 * downward y into the view's upward one, and FillRadioButtonPanel adds buttons made from a panel's
 * template. The last tests cover the resource names of screens and the loading of their text and
 * images.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "core/log/Log.h"
#include "tools/testsupport/TestSupport.h"
#include "ui/Resources.h"
#include "ui/ScreenLayout.h"
#include "ui/tests/UiTestSupport.h"

namespace ui::test {
namespace {

// A screen parsed from `elements`, the text of the "screen" array's members.
std::unique_ptr<Screen> Parse(const std::string& elements) {
    // The elements are pasted in between the brackets, so a test can pass several separated by
    // commas, or something malformed.
    auto screen = std::make_unique<Screen>("screen.test");
    ParseScreenLayout(*screen, "{\"screen\": [" + elements + "]}");
    return screen;
}

// The first layer of a one-element layout, as T.
template <typename T>
T* Only(Screen& screen) {
    // A failed EXPECT doesn't stop the test, so an empty screen is handled in the return. The
    // result is also null when the layer is of another type, which callers check before using it.
    EXPECT_EQ(screen.layers.size(), 1u);
    return screen.layers.empty() ? nullptr : dynamic_cast<T*>(screen.layers.front());
}

TEST(ScreenLayout, TheFirstMemberNamesTheKindExactly) {
    struct Case {
        const char* element;
        // Compared with typeid rather than a cast, so a class derived from the expected one
        // wouldn't pass.
        const std::type_info* kind;  // null: skipped
    };
    const Case cases[] = {
        {R"({"layer": {}})", &typeid(Layer)},
        {R"({"image": {}})", &typeid(Image)},
        {R"({"frame": {}})", &typeid(Frame)},
        {R"({"label": {}})", &typeid(Label)},
        {R"({"status": {}})", &typeid(Status)},
        {R"({"link": {}})", &typeid(Link)},
        {R"({"button": {}})", &typeid(Button)},
        {R"({"progress": {}})", &typeid(Progress)},
        {R"({"listitem": {}})", &typeid(ListItem)},
        {R"({"checkbox": {}})", &typeid(Checkbox)},
        {R"({"radiobutton": {}})", &typeid(RadioButton)},
        {R"({"radiobuttonpanel": {}})", &typeid(RadioButtonPanel)},
        {R"({"selector": {}})", &typeid(Selector)},
        {R"({"label": {}, "button": {}})", &typeid(Label)},  // later members are ignored
        {R"({"Button": {}})", nullptr},                      // kinds are exact
        {R"({"widget": {}})", nullptr},                      // unknown kind
        {R"({"button": [1, 2]})", nullptr},                  // the value is no object
        {R"({"button": "x"})", nullptr},
        {R"({"tick": 1, "button": {}})", nullptr},  // the first member decides
        {R"({})", nullptr},
        {R"(["button", {}])", nullptr},
        {R"("button")", nullptr},
        {R"(null)", nullptr},
    };
    for (const Case& c : cases) {
        auto screen = Parse(c.element);
        if (c.kind == nullptr) {
            EXPECT_TRUE(screen->layers.empty()) << c.element;
            continue;
        }
        ASSERT_EQ(screen->layers.size(), 1u) << c.element;
        // Through a reference to the base class, typeid gives the type the object was created as.
        const Layer& layer = *screen->layers.front();
        EXPECT_EQ(typeid(layer), *c.kind) << c.element;
    }
}

TEST(ScreenLayout, DocumentsWithoutAScreenArrayGiveNoLayers) {
    const char* texts[] = {
        "",
        "not json",
        "[1, 2]",
        R"({"layers": [{"label": {}}]})",
        R"({"screen": {"label": {}}})",
        R"({"screen": "label"})",
        R"({"screen": []})",
        R"({"screen": [{"label": {}}])",  // cut short
    };
    // None of these texts may leave anything behind. In the last one the label is complete, but
    // the array around it isn't closed, so the text gives no layers at all.
    for (const char* text : texts) {
        Screen screen("screen.test");
        ParseScreenLayout(screen, text);
        EXPECT_TRUE(screen.layers.empty()) << text;
        EXPECT_TRUE(screen.ids.empty()) << text;
    }
}

TEST(ScreenLayout, AnElementAmongOthersIsSkippedAloneAndTheRestKeepTheirOrder) {
    // The number and the unknown kind are dropped, so c moves up to index 1 behind a.
    auto screen = Parse(R"({"label": {"id": "a"}}, 7, {"knob": {"id": "b"}}, {"button": {"id": "c"}})");
    ASSERT_EQ(screen->layers.size(), 2u);
    EXPECT_EQ(screen->layers[0]->id, "a");
    EXPECT_EQ(screen->layers[1]->id, "c");
    // An element that is skipped doesn't register its id either.
    EXPECT_EQ(screen->Find<Layer>("b"), nullptr);
}

TEST(ScreenLayout, ALaterLayerOfTheSameIdIsFoundAndBothAreDrawn) {
    auto screen =
        Parse(R"({"label": {"id": "twice", "text": "first"}}, {"label": {"id": "twice", "text": "second"}})");
    ASSERT_EQ(screen->layers.size(), 2u);
    ASSERT_NE(screen->Find<Label>("twice"), nullptr);
    // The index keeps one entry per id and the later label replaces the earlier one. The layer
    // list isn't touched by this and still holds both.
    EXPECT_EQ(screen->Find<Label>("twice")->textKey, "second");
    EXPECT_EQ(screen->ids.size(), 1u);

    Label* first = dynamic_cast<Label*>(screen->layers[0]);
    Label* second = dynamic_cast<Label*>(screen->layers[1]);
    // Both labels get the same visible text, so each must leave ink if it is drawn.
    for (Label* label : {first, second}) {
        SetText(label, "M", 16, kBlack);
        label->w = 40, label->h = 30;
    }
    // Placed at 10 and 100 with a width of 40, the labels can't reach into each other's window,
    // which are x 0 to 60 and 90 to 150.
    first->x = 10;
    second->x = 100;
    Surface frame = Render(*screen, 200, 40);
    EXPECT_FALSE(InkIn(frame.get(), 0, 0, 60, 40).empty());
    EXPECT_FALSE(InkIn(frame.get(), 90, 0, 60, 40).empty());
}

TEST(ScreenLayout, MembersAreReadOnlyWithTheirExactKind) {
    // Nearly every member here has a value of the wrong kind. Such a value counts as absent and
    // the field keeps its default; nothing is converted.
    auto screen = Parse(R"({"label": {"bounds": ["a", 1, 2], "id": 5, "visible": 0, "text": 12,
                                      "size": "9", "layout": [true, 1, false, true], "color": [1, 0, 0]}})");
    Label* label = Only<Label>(*screen);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->bounds(), (Box{1, 2, 0, 0}));  // the string is skipped, the numbers move up
    EXPECT_TRUE(label->id.empty());
    EXPECT_TRUE(label->visible);  // a number is no bool
    EXPECT_TRUE(label->textKey.empty());
    EXPECT_EQ(label->size, 0);
    EXPECT_EQ(label->layout, (LayoutFlags{true, false, true}));  // the number is skipped, later flags shift
    EXPECT_EQ(label->color, Color{});                            // three numbers are no colour
    // An id that isn't a string is not entered in the index.
    EXPECT_TRUE(screen->ids.empty());
}

TEST(ScreenLayout, BoxesColoursAndRangesTakeWhatTheirArraysHold) {
    auto screen = Parse(R"({"progress": {"bounds": [5, 6, 7, 8, 9], "lead_box": [1, 2, 3],
                                         "bar_range": [1, 2, 3, 4, 5], "percent": 0.123456789012}},
                           {"link": {"bounds": [3, 4], "color": [0.25, 0.5, 0.75, 1, 0],
                                     "down_color": [0.1, 0.2, 0.3, 0.4], "state": 2.9, "visited": true,
                                     "image_box": [1], "url": "{help}"}},
                           {"radiobuttonpanel": {"padding": [4], "radiobutton": {"bounds": [0, 0, 9, 9]}}},
                           {"radiobuttonpanel": {"padding": [4, 6, 8]}})");
    ASSERT_EQ(screen->layers.size(), 4u);
    auto* progress = dynamic_cast<Progress*>(screen->layers[0]);
    auto* link = dynamic_cast<Link*>(screen->layers[1]);
    auto* shortPanel = dynamic_cast<RadioButtonPanel*>(screen->layers[2]);
    auto* panel = dynamic_cast<RadioButtonPanel*>(screen->layers[3]);
    // The casts give null for a wrong kind, so all four are checked before any is used.
    ASSERT_TRUE(progress && link && shortPanel && panel);

    // A fifth number is ignored.
    EXPECT_EQ(progress->bounds(), (Box{5, 6, 7, 8}));
    // This member needs all four numbers, unlike bounds and image_box, which fill up with zeros:
    // three numbers here leave the box empty, while a single one in image_box gives (1, 0, 0, 0).
    EXPECT_EQ(progress->leadBox, Box{});  // fewer than four numbers
    EXPECT_EQ(progress->barRange, (Box{1, 2, 3, 4}));
    EXPECT_EQ(progress->percent, 0.123456789012);  // a double, not a float

    EXPECT_EQ(link->bounds(), (Box{3, 4, 0, 0}));
    EXPECT_EQ(link->color, (Color{0.25f, 0.5f, 0.75f, 1}));
    // The colour for the pressed state is read separately from the normal one.
    EXPECT_EQ(link->downColor, (Color{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(link->state, 2);  // truncated
    EXPECT_TRUE(link->visited);
    EXPECT_EQ(link->imageBox, (Box{1, 0, 0, 0}));
    EXPECT_EQ(link->urlKey, "{help}");

    // Padding needs two numbers. One alone is dropped, so both values stay 0, and of three the
    // first two are taken.
    EXPECT_EQ(shortPanel->padding[0], 0);
    EXPECT_EQ(shortPanel->padding[1], 0);
    // The template holds one button when the panel has a radiobutton member and is empty
    // otherwise. It isn't a layer of the screen, which is why the count above is 4.
    EXPECT_EQ(shortPanel->buttonTemplate.size(), 1u);
    EXPECT_EQ(panel->padding[0], 4);
    EXPECT_EQ(panel->padding[1], 6);
    EXPECT_TRUE(panel->buttonTemplate.empty());
}

TEST(ScreenLayout, ButtonsAreDisabledUnlessTheirStateSaysOtherwise) {
    struct Case {
        const char* properties;
        // A number is cut toward zero, so -1.7 becomes -1 and not -2. It is kept although it is
        // below the usual states; a string or a bool falls back to disabled.
        int state;
    };
    const Case cases[] = {
        {R"({})", Button::kDisabled},
        {R"({"state": 2})", Button::kUp},
        {R"({"state": -1.7})", -1},
        {R"({"state": "2"})", Button::kDisabled},
        {R"({"state": true})", Button::kDisabled},
    };
    for (const Case& c : cases) {
        auto screen = Parse(std::string(R"({"button": )") + c.properties + "}");
        Button* button = Only<Button>(*screen);
        ASSERT_NE(button, nullptr) << c.properties;
        EXPECT_EQ(button->state, c.state) << c.properties;
    }
    auto link = Parse(R"({"link": {}})");
    // Links differ from buttons: without a state they start as normal.
    EXPECT_EQ(Only<Link>(*link)->state, Link::kNormal);
}

TEST(ScreenLayout, ACheckboxStartsAsItsCheckedMemberSays) {
    struct Case {
        const char* properties;
        // For a checkbox, "checked" has the last word. Even when it is missing it overrides
        // "selected", so the first row ends up unselected.
        bool selected;
    };
    const Case cases[] = {
        {R"({"selected": true})", false},
        {R"({"selected": true, "checked": true})", true},
        {R"({"checked": true})", true},
        {R"({"checked": 1})", false},
        {R"({})", false},
    };
    for (const Case& c : cases) {
        auto screen = Parse(std::string(R"({"checkbox": )") + c.properties + "}");
        Checkbox* box = Only<Checkbox>(*screen);
        ASSERT_NE(box, nullptr) << c.properties;
        EXPECT_EQ(box->selected, c.selected) << c.properties;
    }
    auto radio = Parse(R"({"radiobutton": {"selected": true, "checked": false}})");
    // A radio button goes the other way: "selected" counts and "checked" is ignored.
    EXPECT_TRUE(Only<RadioButton>(*radio)->selected);
}

TEST(ScreenLayout, ASelectableCarriesItsLabelAndImageAlongAndCoversThem) {
    auto screen = Parse(R"({"radiobutton": {"bounds": [100, 50, 16, 16], "image_bounds": [0, 0, 16, 16],
                                            "label": {"bounds": [20, -2, 80, 20], "text": "{Yes}", "size": 12},
                                            "value": "yes", "selector": "g"}})");
    RadioButton* button = Only<RadioButton>(*screen);
    ASSERT_NE(button, nullptr);
    // Positions inside the element are relative to its own bounds and become absolute on loading.
    // The image at (0, 0) lands on (100, 50).
    EXPECT_EQ(button->imageBounds, (Box{100, 50, 16, 16}));
    ASSERT_NE(button->label, nullptr);
    // 100 + 20 across and 50 - 2 down the layout.
    EXPECT_EQ(button->label->bounds(), (Box{120, 48, 80, 20}));
    EXPECT_EQ(button->label->textKey, "{Yes}");
    EXPECT_EQ(button->label->size, 12);
    // The bounds grow to take in the label's far edges: across to 120 + 80 = 200, so the width is
    // 100, and to 48 + 20 = 68, so the height is 18. The origin stays at (100, 50), although the
    // label begins at y 48.
    EXPECT_EQ(button->bounds(), (Box{100, 50, 100, 18}));
    EXPECT_EQ(button->value, "yes");
    EXPECT_EQ(button->selectorId, "g");
}

TEST(ScreenLayout, AListItemLoadedAsSelectedShowsItsSelectedColour) {
    // Both items have the same colours, so the difference between them comes from the selected
    // member alone.
    auto screen = Parse(R"({"listitem": {"label": {"color": [0, 0, 1, 1]}, "selected_color": [1, 0, 0, 1],
                                         "selected": true}},
                           {"listitem": {"label": {"color": [0, 0, 1, 1]}, "selected_color": [1, 0, 0, 1]}})");
    ASSERT_EQ(screen->layers.size(), 2u);
    auto* on = dynamic_cast<ListItem*>(screen->layers[0]);
    auto* off = dynamic_cast<ListItem*>(screen->layers[1]);
    ASSERT_TRUE(on && off);
    EXPECT_TRUE(on->selected);
    EXPECT_EQ(on->label->color, kRed);
    // The label's own colour is kept aside while the selected one is shown; without it,
    // deselecting couldn't bring the blue back.
    EXPECT_EQ(on->labelColor, kBlue);
    EXPECT_FALSE(off->selected);
    EXPECT_EQ(off->label->color, kBlue);
    on->SetSelected(false);
    EXPECT_EQ(on->label->color, kBlue);
}

// Keeps the messages logged while it is registered.
class Messages : public zntv::log::Sink {
  public:
    // Keeps a pointer to the caller's list, which therefore has to outlive the sink.
    explicit Messages(std::vector<std::string>* out) : out_(out) {}
    // Takes errors from the source "Main" alone, so that other messages logged during parsing
    // don't disturb the comparison.
    void Write(const zntv::log::Entry& entry) override {
        if (entry.level == zntv::log::kLevelError && entry.source == "Main")
            out_->push_back(entry.message);
    }

  private:
    std::vector<std::string>* out_;
};

TEST(ScreenLayout, SelectorsAreJoinedAfterTheWholeLayoutAndMissingOnesAreLogged) {
    std::vector<std::string> logged;
    Messages sink(&logged);
    zntv::log::AddSink(&sink);
    // The selector comes last on purpose: the elements before it name a selector that doesn't
    // exist yet when they are read, so they can't be joined one by one.
    auto screen = Parse(R"({"radiobutton": {"id": "a", "selector": "group", "selected": true}},
                           {"checkbox": {"id": "b", "selector": "group"}},
                           {"radiobutton": {"id": "c", "selector": "nowhere"}},
                           {"listitem": {"id": "d", "selector": "group"}},
                           {"radiobutton": {"id": "e"}},
                           {"selector": {"id": "group", "multiselect": true}})");
    // Removed before the first ASSERT. A failing ASSERT returns at once and would leave the log
    // with a pointer to a sink that has gone out of scope.
    zntv::log::RemoveSink(&sink);

    auto* group = screen->Find<Selector>("group");
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(group->multiselect);
    auto* a = screen->Find<RadioButton>("a");
    auto* b = screen->Find<Checkbox>("b");
    ASSERT_TRUE(a && b);
    // Members are in layout order, and a checkbox can share a selector with a radio button.
    EXPECT_EQ(group->members, (std::vector<Selectable*>{a, b}));
    EXPECT_EQ(group->selectedItems, (std::vector<Selectable*>{a}));  // joined as selected
    EXPECT_EQ(a->selector, group);
    EXPECT_EQ(screen->Find<RadioButton>("c")->selector, nullptr);
    EXPECT_EQ(screen->Find<ListItem>("d")->selector, nullptr);  // list items are not joined at load
    EXPECT_EQ(screen->Find<ListItem>("d")->selectorId, "group");
    EXPECT_EQ(screen->Find<RadioButton>("e")->selector, nullptr);
    // One message for c. Element e names no selector, which is no error, and the list item d isn't
    // reported either.
    EXPECT_EQ(logged, (std::vector<std::string>{"Reference to undefined selector id: nowhere"}));
}

TEST(ScreenLayout, ViewCoordinatesFlipUnderTheFirstLayersHeight) {
    // The fraction in the first layer's height shows where it is used: the other layers are
    // flipped under 400, the frame's inner box under 400.9.
    auto screen = Parse(R"({"frame": {"bounds": [0, 0, 600, 400.9], "box": [0, 10, 600, 30]}},
                           {"label": {"id": "l", "bounds": [5, 10, 100, 20]}},
                           {"checkbox": {"id": "c", "bounds": [10, 100, 16, 16], "image_bounds": [0, 0, 16, 16],
                                         "label": {"bounds": [20, 0, 50, 16]}}},
                           {"link": {"id": "k", "bounds": [10, 200, 80, 20], "image_box": [4, 2, 12, 12]}})");
    ConvertToViewCoordinates(*screen);
    auto* frame = dynamic_cast<Frame*>(screen->layers.front());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->bounds(), (Box{0, 0, 600, 400.9f}));                   // the first layer stays
    EXPECT_NEAR(frame->box.y, 400.9f - 10 - 30, 1e-3);                      // flipped within itself
    EXPECT_EQ(screen->Find<Label>("l")->bounds(), (Box{5, 370, 100, 20}));  // 400 - 10 - 20
    Checkbox* box = screen->Find<Checkbox>("c");
    // 400 - 100 - 16. The image and the label are stored in absolute positions, so they have to be
    // flipped along with the element.
    EXPECT_EQ(box->y, 284);
    EXPECT_EQ(box->imageBounds, (Box{10, 284, 16, 16}));
    EXPECT_EQ(box->label->bounds(), (Box{30, 284, 50, 16}));
    Link* link = screen->Find<Link>("k");
    // 400 - 200 - 20 = 180 for the link itself. Its image box is relative to the link, so it is
    // flipped within the link's height: 20 - 2 - 12 = 6.
    EXPECT_EQ(link->y, 180);
    EXPECT_EQ(link->imageBox, (Box{4, 6, 12, 12}));

    Screen empty("screen.empty");
    // The height comes from the first layer, so a screen without layers needs its own way out.
    ConvertToViewCoordinates(empty);  // nothing to do, nothing to fail
    EXPECT_TRUE(empty.layers.empty());
}

TEST(ScreenLayout, AFirstLayerThatIsNoFrameStaysAndSetsTheHeight) {
    auto screen = Parse(R"({"image": {"bounds": [0, 0, 200, 100]}}, {"layer": {"bounds": [0, 0, 10, 10]}})");
    ConvertToViewCoordinates(*screen);
    EXPECT_EQ(screen->layers[0]->bounds(), (Box{0, 0, 200, 100}));
    // 100 - 0 - 10: the small layer moves from the top of the layout to the top of the view.
    EXPECT_EQ(screen->layers[1]->bounds(), (Box{0, 90, 10, 10}));
}

// Keeps the screen alive together with a pointer to its panel. The pointer stays valid when a
// Panel is moved, because the Screen itself doesn't move in memory.
struct Panel {
    std::unique_ptr<Screen> screen;
    RadioButtonPanel* panel = nullptr;
};

// The properties must give the id "panel", since the panel is looked up by it. The frame is layer
// 0 and the panel layer 1, so buttons added later start at index 2.
Panel MakePanel(const std::string& properties) {
    Panel made;
    made.screen =
        Parse(R"({"frame": {"bounds": [0, 0, 600, 400]}}, {"radiobuttonpanel": )" + properties + "}");
    made.panel = made.screen->Find<RadioButtonPanel>("panel");
    EXPECT_NE(made.panel, nullptr);
    return made;
}

TEST(RadioButtonPanels, ButtonsFillRowsAsWideAsThePanel) {
    // Each button is 90 by 20 once its label is included: 20 + 70 across, and the label's 20
    // instead of the image's 16. With the padding a column takes 100, so 300 points hold three.
    Panel p = MakePanel(R"({"id": "panel", "bounds": [50, 40, 300, 200], "padding": [10, 5],
                            "radiobutton": {"bounds": [0, 0, 16, 16], "image_bounds": [0, 0, 16, 16],
                                            "label": {"bounds": [20, 0, 70, 20]}}})");
    // The last code has no entry in the list of names.
    const std::vector<std::string> codes = {"enUS", "deDE", "koKR", "frFR", "xxXX"};
    FillRadioButtonPanel(
        *p.panel, *p.screen, codes,
        {{"enUS", "English"}, {"deDE", "Deutsch"}, {"koKR", "한국어"}, {"frFR", "Français"}});
    ASSERT_EQ(p.screen->layers.size(), 2 + codes.size());
    // Steps of 90 + 10 across and 20 + 5 down, starting at the panel's corner. The fourth button
    // opens the second row at y 65.
    const Box expected[] = {
        {50, 40, 90, 20}, {150, 40, 90, 20}, {250, 40, 90, 20}, {50, 65, 90, 20}, {150, 65, 90, 20}};
    for (size_t i = 0; i < codes.size(); ++i) {
        // The screen's index finds each button under its code, although the button's own id stays
        // empty.
        auto* button = p.screen->Find<RadioButton>(codes[i]);
        ASSERT_NE(button, nullptr) << codes[i];
        EXPECT_EQ(p.screen->layers[2 + i], button) << codes[i];  // on top, in code order
        EXPECT_EQ(button->bounds(), expected[i]) << codes[i];
        // The image and the label move with their button; left at the template's place, they would
        // all be drawn on top of each other.
        EXPECT_EQ(button->imageBounds, (Box{expected[i].x, expected[i].y, 16, 16})) << codes[i];
        EXPECT_EQ(button->label->x, expected[i].x + 20) << codes[i];
        EXPECT_EQ(button->value, codes[i]);
        EXPECT_EQ(button->selector, &p.panel->panelSelector);
        EXPECT_TRUE(button->id.empty());
    }
    EXPECT_EQ(p.screen->Find<RadioButton>("koKR")->label->textKey, "한국어");
    EXPECT_EQ(p.screen->Find<RadioButton>("xxXX")->label->textKey, "xxXX");  // no name: the code
    EXPECT_TRUE(p.panel->panelSelector.members.empty());                     // pointed at, not joined

    // Selecting one through its panel's selector deselects the other.
    auto* en = p.screen->Find<RadioButton>("enUS");
    auto* de = p.screen->Find<RadioButton>("deDE");
    // The selector tracks what is selected even though its member list is empty, so the second
    // button can replace the first.
    en->SetSelected(true);
    de->Activate();
    EXPECT_FALSE(en->selected);
    EXPECT_EQ(p.panel->panelSelector.selectedItems, (std::vector<Selectable*>{de}));
}

TEST(RadioButtonPanels, WithoutAWholeColumnEveryButtonStartsARowAndHugePanelsKeepOne) {
    struct Case {
        const char* properties;
        // The first button is always at the panel's corner, (30, 20), so the second one shows how
        // many columns there are: to the right of it with two or more, below it with one.
        Box second;  // where the second button lands
    };
    const Case cases[] = {
        // No template: every size is 0, and so is the divisor.
        {R"({"id": "panel", "bounds": [30, 20, 300, 100], "padding": [0, 7]})", {30, 27, 0, 0}},
        // The divisor is below zero.
        {R"({"id": "panel", "bounds": [30, 20, 300, 100], "padding": [-50, 3],
             "radiobutton": {"bounds": [0, 0, 40, 10]}})",
         {30, 33, 40, 10}},
        // Buttons wider than the panel.
        {R"({"id": "panel", "bounds": [30, 20, 50, 100], "padding": [10, 2],
             "radiobutton": {"bounds": [0, 0, 90, 10]}})",
         {30, 32, 90, 10}},
        // A huge quotient: as many columns as an int holds.
        {R"({"id": "panel", "bounds": [30, 20, 1e38, 100], "padding": [0, 2],
             "radiobutton": {"bounds": [0, 0, 1, 10]}})",
         {31, 20, 1, 10}},
    };
    for (const Case& c : cases) {
        Panel p = MakePanel(c.properties);
        // The columns come from the panel's width divided by button width plus padding. In these
        // rows the divisors are 0, 40 - 50 = -10, 90 + 10 = 100 against a width of 50, and 1.
        // Fewer than one column counts as one, and 1e38 has to be limited before it becomes an
        // int, because converting a float that doesn't fit is undefined in C++.
        FillRadioButtonPanel(*p.panel, *p.screen, {"a", "b", "c"}, {});
        auto* first = p.screen->Find<RadioButton>("a");
        auto* second = p.screen->Find<RadioButton>("b");
        ASSERT_TRUE(first && second) << c.properties;
        EXPECT_EQ(first->x, 30) << c.properties;
        EXPECT_EQ(first->y, 20) << c.properties;
        // In the second row, for example, y is 20 + 10 + 3 = 33. Without a template the height is
        // 0 and the padding of 7 alone moves the button down to 27.
        EXPECT_EQ(second->bounds(), c.second) << c.properties;
        // These templates have no label, so no button gets one.
        EXPECT_EQ(second->label, nullptr);
    }
}

TEST(RadioButtonPanels, NoCodesMakeNoButtons) {
    Panel p = MakePanel(R"({"id": "panel", "radiobutton": {"bounds": [0, 0, 10, 10]}})");
    FillRadioButtonPanel(*p.panel, *p.screen, {}, {});
    // The frame and the panel are still there, and the unused template adds no layer.
    EXPECT_EQ(p.screen->layers.size(), 2u);
}

TEST(ScreenResourceNames, FiveNamesHaveTheirOwnAndTheRestShowTheError) {
    struct Case {
        const char* name;
        // Names are compared exactly, so "Install" and a complete resource name such as
        // "screen.splash" both end at the error screen. So does the empty name.
        const char* resource;
    };
    const Case cases[] = {
        {"bootstrap", "screen.bootstrap"},
        {"install", "screen.install"},
        {"splash", "screen.splash"},
        {"interstitial", "screen.interstitial"},
        {"options", "screen.options"},
        {"error", "screen.error"},
        {"language", "screen.error"},
        {"Install", "screen.error"},
        {"", "screen.error"},
        {"screen.splash", "screen.error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(GetScreenResourceName(c.name), c.resource) << c.name;
}

TEST(JsonResources, LayoutsAreReadWholeAndOnlyAsUtf8) {
    FixtureBundle& bundle = FixtureBundle::Get();
    const std::string dir = bundle.resources();
    ASSERT_TRUE(zn::test::WriteFile(dir + "/screen.good.json", "{\"screen\": [\"한국어\"]}\n"));
    // The byte c3 begins a two-byte sequence in UTF-8, but 28 is an ordinary bracket and can't
    // continue it.
    ASSERT_TRUE(zn::test::WriteFile(dir + "/screen.bad.json", std::string("{\"screen\": [\"\xc3\x28\"]}")));
    // A folder with the right name and ending is found on disk but has no text to read.
    ASSERT_EQ(zn::test::RunCommand({"mkdir", "-p", dir + "/screen.folder.json"}).code, 0);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"screen.good", "{\"screen\": [\"한국어\"]}\n"},
        {"screen.bad", ""},     // not UTF-8
        {"screen.none", ""},    // missing
        {"screen.folder", ""},  // not a file
        {"screen.good.json", ""},
    };
    for (const Case& c : cases) {
        // Old content in the output shows that a failure empties it, so a caller can't go on with
        // the text of an earlier screen. The last row fails because the type is added to the name,
        // which would need a second ".json".
        std::string text = "left over";
        LoadJsonResource(c.name, text);
        EXPECT_EQ(text, c.text) << c.name;
    }
}

TEST(ScreenLayout, AssetsComeThroughTheImageCache) {
    // The returned name is used as the asset in the layout below.
    const std::string red = FixtureBundle::Get().WriteSolidPng("layout-red", kRed, 4, 4);
    auto screen = Parse(R"({"image": {"asset": ")" + red + R"("}}, {"image": {"asset": "layout-missing.png"}},
                           {"button": {"image_up": ")" +
                        red + R"(", "image_down": 3}})");
    ASSERT_EQ(screen->layers.size(), 3u);
    cairo_surface_t* image = dynamic_cast<Image*>(screen->layers[0])->image;
    EXPECT_NE(image, nullptr);
    EXPECT_EQ(dynamic_cast<Image*>(screen->layers[1])->image, nullptr);
    auto* button = dynamic_cast<Button*>(screen->layers[2]);
    // The image layer and the button share one surface, since the cache hands out the same pointer
    // for the same name.
    EXPECT_EQ(button->imageUp, image);  // one image per name
    // The value 3 is no string, so there is no name to look up and the image stays null.
    EXPECT_EQ(button->imageDown, nullptr);
}

}  // namespace
}  // namespace ui::test
