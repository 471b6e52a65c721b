/*
 * Sends pointer input to widgets in a headless window, or calls the widgets directly, and checks
 * the callbacks and state that follow. For input, Shown ties a screen, its view and a window
 * together, and Fixture plays a list of Steps whose callbacks and notes go into one text trace, so
 * a single string comparison checks both what happened and in which order. The selection tests do
 * the same with Group, where a change passes from an item to its selector and on to the items it
 * deselects. Other tests cover hit testing, lookup by id, localisation and bounds without a
 * window.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/HeadlessWindowLayer.h"
#include "tools/testsupport/BrowserStandIn.h"
#include "ui/Screen.h"
#include "ui/tests/UiTestSupport.h"

namespace ui::test {
namespace {

using zn::platform::HeadlessWindow;
using zn::platform::HeadlessWindowLayer;
using zn::platform::Point;

// A screen in a 600 by 400 headless window, as the application shows one.
struct Shown {
    // The view needs a window to attach to, so Attach comes after CreateWindow. Fixture::Build
    // attaches again once it has added its layers.
    explicit Shown(Screen& s) : screen(s), view(s) {
        window = layer.CreateWindow(zn::platform::Size{600, 400}, view);
        view.Attach(*window);
    }
    HeadlessWindow& input() { return static_cast<HeadlessWindow&>(*window); }
    Screen& screen;
    HeadlessWindowLayer layer;
    ScreenView view;
    // Declared last and so destroyed first, while the view and the layer it was created from still
    // exist.
    std::unique_ptr<zn::platform::Window> window;
};

// One step of a script: an input, or a note of widget state into the trace.
struct Step {
    enum Kind { kMove, kPress, kDrag, kRelease, kLeave, kNote } kind;
    Point at{};
    const char* note = nullptr;
};
Step Move(double x, double y) {
    return {Step::kMove, {x, y}};
}
Step Press(double x, double y) {
    return {Step::kPress, {x, y}};
}
Step Drag(double x, double y) {
    return {Step::kDrag, {x, y}};
}
Step Release(double x, double y) {
    return {Step::kRelease, {x, y}};
}
Step Leave() {
    return {Step::kLeave};
}
Step Note(const char* what) {
    return {Step::kNote, {}, what};
}

// Two overlapping buttons a (10..110) and b (60..160) over y 10..50, a link
// (200..300, 10..30) and a frame filling the window with its drag strip
// (0, 360, 600, 40). The trace gets every callback, and each Note the state
// of the widget it names: "a", "b" (state, hover, pressed), "link" (state).
struct Fixture {
    Fixture() : shown(screen) {}
    // Widgets are placed from bottom to top and the later one wins where they overlap, so b gets
    // the presses from x 60 to 110 although a is there too. The callbacks capture this, so a
    // Fixture must stay where it was built.
    void Build() {
        auto* frame = Place<Frame>(screen, "frame", 0, 0, 600, 400);
        frame->box = Box{0, 360, 600, 40};
        frame->dragCallback = [this](float x, float y) { trace << "drag(" << x << "," << y << ") "; };
        a = Place<Button>(screen, "a", 10, 10, 100, 40);
        b = Place<Button>(screen, "b", 60, 10, 100, 40);
        for (Button* button : {a, b}) {
            // A new button is disabled and would ignore the pointer.
            button->state = Button::kUp;
            button->clickCallback = [this](Button* clicked) { trace << "click " << clicked->id << " "; };
        }
        link = Place<Link>(screen, "link", 200, 10, 100, 20);
        link->clickCallback = [this](Link* clicked) { trace << "open " << clicked->id << " "; };
        // Not interactive: a press on it goes to what lies below.
        Place<Label>(screen, "label", 0, 0, 600, 60);
        // The Attach in Shown's constructor saw an empty screen; this one comes when the buttons
        // and the link, which want tracking areas, are there.
        shown.view.Attach(*shown.window);
    }
    std::string Run(const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            switch (s.kind) {
                case Step::kMove:
                    shown.input().MoveTo(s.at);
                    break;
                case Step::kPress:
                    shown.input().Press(s.at);
                    break;
                case Step::kDrag:
                    shown.input().DragTo(s.at);
                    break;
                case Step::kRelease:
                    shown.input().Release(s.at);
                    break;
                case Step::kLeave:
                    shown.input().Leave();
                    break;
                case Step::kNote:
                    NoteOf(s.note);
                    break;
            }
        }
        return trace.str();
    }
    // Writes the name, the number of the state, then h for hover and p for pressed: a:4hp is
    // button a in state 4, both hovered and pressed. A name other than link or a is taken as b.
    void NoteOf(const std::string& what) {
        if (what == "link") {
            trace << "link:" << link->state << " ";
            return;
        }
        Button* button = what == "a" ? a : b;
        trace << what << ":" << button->state << (button->hover ? "h" : "") << (button->pressed ? "p" : "")
              << " ";
    }

    // Declared before shown, which keeps a reference to it and so has to be destroyed first.
    Screen screen{"screen.test"};
    Shown shown;
    Button* a = nullptr;
    Button* b = nullptr;
    Link* link = nullptr;
    std::ostringstream trace;
};

// In the second script a goes from 8h under the pointer to 4hp on the press, loses only the hover
// when dragged to y 200 (4p), and ends in 2 without a click, because the release came off the
// button. In the strip's script the press at y 359 misses by one, so its drag reports nothing,
// while y 360 counts as inside.
TEST(MouseEvents, ScriptsOfPressesDragsAndReleases) {
    struct Case {
        const char* what;
        // Runs after Build, since it changes widgets that Build places; null leaves them as built.
        std::function<void(Fixture&)> setUp;
        std::vector<Step> steps;
        const char* trace;
    } cases[] = {
        {"the later of two overlapping buttons gets the click",
         nullptr,
         {Press(80, 20), Release(80, 20), Press(20, 20), Release(20, 20)},
         "click b click a "},
        {"press, drag off and release: no click, and state 2",
         nullptr,
         {Move(20, 20), Note("a"), Press(20, 20), Note("a"), Drag(20, 200), Note("a"), Release(20, 200),
          Note("a")},
         "a:8h a:4hp a:4p a:2 "},
        {"releasing on the button clicks it, which stays hovered",
         nullptr,
         {Press(20, 20), Release(25, 25), Note("a"), Leave(), Note("a")},
         "click a a:8h a:2 "},
        {"a press elsewhere and a release on the button click nothing",
         nullptr,
         {Press(400, 200), Drag(20, 20), Release(20, 20), Note("a")},
         "a:8h "},
        {"a disabled button ignores enter, exit, press and release",
         [](Fixture& f) { f.a->state = Button::kDisabled; },
         {Move(20, 20), Note("a"), Press(20, 20), Note("a"), Release(20, 20), Note("a"), Leave(), Note("a")},
         "a:1 a:1 a:1 a:1 "},
        {"the frame's strip is hit only inside it, and dragging there reports the point",
         nullptr,
         {Press(100, 359), Drag(120, 370), Release(120, 370), Press(100, 360), Drag(150.5, 390),
          Drag(599, 399.5), Release(599, 399.5), Press(100, 399.9), Drag(10, 380), Release(10, 380)},
         "drag(150.5,390) drag(599,399.5) drag(10,380) "},
        {"after a click the link shows state 1 until the pointer leaves and comes back",
         nullptr,
         {Move(250, 20), Note("link"), Press(250, 20), Note("link"), Release(250, 20), Note("link"),
          Move(260, 22), Note("link"), Move(250, 100), Note("link"), Move(250, 20), Note("link")},
         "link:4 link:2 open link link:1 link:1 link:1 link:4 "},
        {"a link pressed and released elsewhere opens nothing",
         nullptr,
         {Press(250, 20), Drag(500, 200), Note("link"), Release(500, 200), Note("link")},
         "link:2 link:1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.Build();
        if (c.setUp)
            c.setUp(f);
        EXPECT_EQ(f.Run(c.steps), c.trace);
        // Each script releases what it pressed, and the release must end the capture even when it
        // happens off the widget.
        EXPECT_EQ(f.screen.captured, nullptr);
    }
}

// Root opens no browser: the click runs in a child dropped to 65534.
TEST(MouseEvents, ALinkWithoutCallbackOpensItsURLOnceAsTheOnlyArgument) {
    // Created outside the child so that the parent can read the recorded calls once the child has
    // ended. Each inner list is one call's arguments: a single list with a single string means one
    // opening, with the space and the ampersand in the address left unsplit.
    zn::test::BrowserStandIn browser;
    const zn::test::ChildStatus status = zn::test::RunInChild(
        [] {
            SetTextResolver([](const std::string& key) {
                return key == "{help_url}" ? std::string("http://127.0.0.1:9/help?a=1&b=two words") : key;
            });
            Screen screen("screen.test");
            auto* link = Place<Link>(screen, "link", 10, 10, 100, 20);
            link->urlKey = "{help_url}";
            // Fills url from urlKey through the resolver, so it must run after both are set and
            // before the click.
            screen.Localize();
            Shown shown(screen);
            shown.input().Press(Point{20, 20});
            shown.input().Release(Point{20, 20});
            return link->state == Link::kNormal ? 0 : 1;
        },
        geteuid() == 0);
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
    EXPECT_EQ(browser.Calls(),
              (std::vector<std::vector<std::string>>{{"http://127.0.0.1:9/help?a=1&b=two words"}}));
}

// Left and bottom edges belong to a layer, right and top ones do not: the layer at x 10 with width
// 30 is hit at 10 and 39.9 but not at 40. A frame must also pass its box, so (300, 359.9) lies
// within the frame's bounds and still misses.
TEST(Layers, HitTestsAreHalfOpenAndFramesAlsoNeedTheirBox) {
    Screen screen("screen.test");
    auto* layer = Place<Layer>(screen, "layer", 10, 20, 30, 40);
    auto* frame = Place<Frame>(screen, "frame", 0, 0, 600, 400);
    frame->box = Box{0, 360, 600, 40};
    struct Case {
        Layer* layer;
        float x, y;
        bool hit;
    } cases[] = {
        {layer, 10, 20, true},    {layer, 39.9f, 59.9f, true}, {layer, 40, 30, false},
        {layer, 20, 60, false},   {layer, 9.9f, 30, false},    {frame, 0, 360, true},
        {frame, 599, 399, true},  {frame, 300, 359.9f, false}, {frame, 600, 380, false},
        {frame, 300, 400, false}, {frame, -1, 380, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.layer->HitTest(c.x, c.y), c.hit) << c.layer->id << " " << c.x << "," << c.y;
}

// The widgets are never put on a screen, so the answers come from the kind alone. Being
// interactive does not imply tracking: of these kinds only the link and the button have both.
TEST(Layers, KindsAnswerWhetherTheyAreInteractiveAndTracked) {
    Image image;
    Frame frame;
    Label label;
    Status status;
    Link link;
    Button button;
    Progress progress;
    ListItem item;
    Checkbox checkbox;
    RadioButton radio;
    RadioButtonPanel panel;
    Selector selector;
    struct Case {
        const char* kind;
        Layer* layer;
        bool interactive;
        bool tracked;
    } cases[] = {
        {"image", &image, false, false},      {"frame", &frame, true, false},
        {"label", &label, false, false},      {"status", &status, false, false},
        {"link", &link, true, true},          {"button", &button, true, true},
        {"progress", &progress, true, false}, {"list item", &item, true, false},
        {"checkbox", &checkbox, true, false}, {"radio", &radio, true, false},
        {"panel", &panel, false, false},      {"selector", &selector, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.layer->IsInteractive(), c.interactive) << c.kind;
        EXPECT_EQ(c.layer->WantsTrackingArea(), c.tracked) << c.kind;
    }
    EXPECT_EQ(button.state, Button::kDisabled);
    EXPECT_EQ(link.state, Link::kNormal);
}

TEST(Screens, FindAnswersByIdAndKind) {
    Screen screen("screen.test");
    auto* first = Place<Label>(screen, "title", 0, 0, 1, 1);
    auto* status = Place<Status>(screen, "status", 0, 0, 1, 1);
    auto* later = Place<Label>(screen, "title", 0, 0, 1, 1);
    // An empty id is never matched, even though this layer has one, so unnamed layers cannot be
    // found by id.
    Place<Layer>(screen, "", 0, 0, 1, 1);
    EXPECT_EQ(screen.Find<Label>("title"), later);  // the later of two with one id
    EXPECT_NE(screen.Find<Label>("title"), first);
    EXPECT_EQ(screen.Find<Button>("title"), nullptr);
    EXPECT_EQ(screen.Find<Label>("status"), status);  // a status is a label
    EXPECT_EQ(screen.Find<Layer>("missing"), nullptr);
    EXPECT_EQ(screen.Find<Layer>(""), nullptr);
    EXPECT_EQ(screen.layers.size(), 4u);  // both are drawn
}

TEST(Localisation, KeysResolveAndTextsTheControllerSetStay) {
    // The brackets mark what went through the resolver, so a resolved text differs from its bare
    // key. The resolver and the default face outlast the screen, which is why the test puts both
    // back at its end.
    SetTextResolver([](const std::string& key) { return "<" + key + ">"; });
    UpdateDefaultFace("");
    Screen screen("screen.test");
    auto* label = Place<Label>(screen, "label", 0, 0, 1, 1);
    label->textKey = "{title}";
    auto* own = Place<Label>(screen, "own", 0, 0, 1, 1);
    own->text = "set by the controller";
    // Arrives in face without the resolver's brackets, so this key is not resolved the way text
    // keys are. Having a face of its own, the label also ignores later changes of the default.
    own->faceKey = "Serif";
    auto* status = Place<Status>(screen, "status", 0, 0, 1, 1);
    status->textKey = "{status}";
    auto* link = Place<Link>(screen, "link", 0, 0, 1, 1);
    link->textKey = "{more}";
    link->urlKey = "{url}";
    auto* keptUrl = Place<Link>(screen, "kept", 0, 0, 1, 1);
    keptUrl->url = "http://127.0.0.1/set";
    auto* button = Place<Button>(screen, "button", 0, 0, 1, 1);
    button->textKey = "{ok}";
    button->faceKey = "Mono";
    auto* item = Place<ListItem>(screen, "item", 0, 0, 1, 1);
    // This label belongs to the item and not to the screen's layers, so Localize reaches it only
    // through the item.
    item->label = std::make_unique<Label>();
    item->label->textKey = "{item}";
    screen.Localize();
    EXPECT_EQ(label->text, "<{title}>");
    EXPECT_EQ(label->face, kBuiltInFace);
    EXPECT_EQ(own->text, "set by the controller");
    EXPECT_EQ(own->face, "Serif");
    EXPECT_EQ(status->text, "<{status}>");
    EXPECT_EQ(link->text, "<{more}>");
    EXPECT_EQ(link->url, "<{url}>");
    EXPECT_EQ(keptUrl->url, "http://127.0.0.1/set");
    EXPECT_EQ(button->text, "<{ok}>");
    EXPECT_EQ(button->face, "Mono");
    EXPECT_EQ(item->label->text, "<{item}>");
    // A later language: the default face follows; set texts stay until
    // their key is localised again.
    UpdateDefaultFace("WenQuanYi Micro Hei");
    label->text = "overwritten";
    screen.Localize();
    EXPECT_EQ(label->text, "<{title}>");
    EXPECT_EQ(label->face, "WenQuanYi Micro Hei");
    EXPECT_EQ(item->label->face, "WenQuanYi Micro Hei");
    EXPECT_EQ(own->face, "Serif");
    UpdateDefaultFace("");
    SetTextResolver(nullptr);
}

TEST(Layout, UpdateBoundsCoversImageAndLabelAndFlipsKeepThemTogether) {
    Checkbox box;
    box.x = 100;
    box.y = 50;
    box.w = 10;
    box.h = 10;
    box.imageBounds = Box{0, 0, 16, 16};
    box.label = std::make_unique<Label>();
    box.label->x = 20;
    box.label->y = 2;
    box.label->w = 80;
    box.label->h = 16;
    // Turns the image and label boxes from offsets into positions and sizes the checkbox around
    // both: the image spans 100 to 116 by 50 to 66, the label 120 to 200 by 52 to 68, so the whole
    // is 200 - 100 = 100 wide and 68 - 50 = 18 high.
    box.UpdateBounds();
    EXPECT_EQ(box.imageBounds, (Box{100, 50, 16, 16}));
    EXPECT_EQ(box.label->bounds(), (Box{120, 52, 80, 16}));
    EXPECT_EQ(box.bounds(), (Box{100, 50, 100, 18}));
    // Each part is flipped with its own height, new y = 400 - y - h: the checkbox lands at 332,
    // the image at 334 and the label at 332.
    box.FlipY(400);
    EXPECT_EQ(box.y, 400 - 50 - 18);
    EXPECT_EQ(box.imageBounds.y, 400 - 50 - 16);
    EXPECT_EQ(box.label->y, 400 - 52 - 16);

    Link link;
    link.y = 10;
    link.h = 20;
    link.imageBox = Box{4, 2, 12, 12};
    // The image box is relative to the link, so it flips within the link's height of 20 and not
    // within 400: 20 - 2 - 12 = 6.
    link.FlipY(400);
    EXPECT_EQ(link.y, 370);
    EXPECT_EQ(link.imageBox, (Box{4, 6, 12, 12}));  // within its own height

    Label label;
    label.y = 10;
    label.h = 20;
    label.FlipY(400);
    EXPECT_EQ(label.y, 370);
}

// Selection: each selectable and selector reports into one trace, as
// "<value>:<selected>" and "group(<value>:<selected>)".
struct Group {
    // Makes radio buttons with the values a, b, c and so on, but leaves them out of the selector,
    // so a test can mark some as selected before Join.
    explicit Group(bool multiselect, int count) {
        selector.multiselect = multiselect;
        selector.changeCallback = [this](Selectable* m) {
            trace << "group(" << m->value << ":" << m->selected << ") ";
        };
        for (int i = 0; i < count; ++i) {
            auto item = std::make_unique<RadioButton>();
            item->value = std::string(1, static_cast<char>('a' + i));
            items.push_back(std::move(item));
        }
    }
    // Joining can itself deselect items and report it, so the trace is cleared afterwards and
    // holds only what the test does next.
    void Join() {
        for (auto& item : items) {
            item->SetSelector(&selector);
            item->changeCallback = [this](Selectable* m) { trace << m->value << ":" << m->selected << " "; };
        }
        trace.str("");
    }
    std::string Selected() const {
        std::string out;
        for (Selectable* s : selector.selectedItems)
            out += s->value;
        return out;
    }
    Selector selector;
    std::vector<std::unique_ptr<Selectable>> items;
    std::ostringstream trace;
};

TEST(Selection, SingleGroupsReportTheDeselectionFirst) {
    Group g(false, 2);
    g.items[0]->selected = true;  // loaded as selected
    g.Join();
    EXPECT_EQ(g.Selected(), "a");
    g.items[1]->Activate();
    // The item's own callback first, then the group's: the first item's
    // deselection before the second's selection.
    EXPECT_EQ(g.trace.str(), "b:1 a:0 group(a:0) group(b:1) ");
    EXPECT_EQ(g.Selected(), "b");
    EXPECT_FALSE(g.items[0]->selected);
    g.trace.str("");
    g.items[1]->Activate();  // a selected radio button stays selected
    g.items[1]->SetSelected(true);
    EXPECT_EQ(g.trace.str(), "");
    EXPECT_EQ(g.Selected(), "b");
}

TEST(Selection, ItemsLoadedAsSelectedJoinAndAddingTwiceChangesNothing) {
    Group g(false, 2);
    g.items[0]->selected = true;
    g.items[1]->selected = true;
    g.Join();  // the second one deselects the first
    EXPECT_EQ(g.Selected(), "b");
    EXPECT_FALSE(g.items[0]->selected);
    // Both ways of joining are tried on an item that is already a member: neither may list it
    // twice or report a change.
    g.selector.Add(g.items[1].get());
    g.items[1]->SetSelector(&g.selector);
    EXPECT_EQ(g.selector.members.size(), 2u);
    EXPECT_EQ(g.trace.str(), "");
}

// Every earlier item of a group made single-select is deselected exactly
// once, although each deselection changes the list being emptied.
TEST(Selection, SwitchingToSingleSelectDeselectsEachEarlierItemOnce) {
    Group g(true, 4);
    g.Join();
    for (int i = 0; i < 3; ++i)
        g.items[i]->SetSelected(true);
    EXPECT_EQ(g.Selected(), "abc");  // a multiselect group keeps them all
    g.trace.str("");
    // Changing the flag deselects nothing by itself; the next selection does, going from the
    // newest item back to the oldest, and the group hears of d last.
    g.selector.multiselect = false;
    g.items[3]->SetSelected(true);
    EXPECT_EQ(g.trace.str(), "d:1 c:0 group(c:0) b:0 group(b:0) a:0 group(a:0) group(d:1) ");
    EXPECT_EQ(g.Selected(), "d");
}

TEST(Selection, CheckboxesToggleAndMultiselectGroupsKeepBoth) {
    Selector selector;
    selector.multiselect = true;
    Checkbox one, two;
    one.value = "one";
    two.value = "two";
    std::ostringstream trace;
    for (Checkbox* box : {&one, &two}) {
        box->SetSelector(&selector);
        box->changeCallback = [&trace](Selectable* m) { trace << m->value << ":" << m->selected << " "; };
    }
    // Activate toggles a checkbox, where a selected radio button would stay selected.
    one.Activate();
    two.Activate();
    EXPECT_TRUE(one.selected && two.selected);
    EXPECT_EQ(selector.selectedItems, (std::vector<Selectable*>{&one, &two}));
    one.Activate();
    EXPECT_FALSE(one.selected);
    EXPECT_EQ(selector.selectedItems, (std::vector<Selectable*>{&two}));
    EXPECT_EQ(trace.str(), "one:1 two:1 one:0 ");
}

TEST(Selection, AListItemsLabelColourFollowsItsSelection) {
    ListItem item;
    item.label = std::make_unique<Label>();
    item.labelColor = kRed;
    item.selectedColor = kBlue;
    item.label->color = kRed;
    Color seen;
    // Copies the label's colour at the moment of the call, which is how the order of callback and
    // recolouring becomes visible.
    item.changeCallback = [&seen](Selectable* m) { seen = static_cast<ListItem*>(m)->label->color; };
    item.Activate();
    EXPECT_TRUE(item.selected);
    EXPECT_EQ(item.label->color, kBlue);
    EXPECT_EQ(seen, kRed);  // the callback runs before the colour changes
    item.Activate();        // selects only
    EXPECT_TRUE(item.selected);
    // Activating a list item again does not deselect it, but SetSelected does, and the label then
    // goes back to labelColor.
    item.SetSelected(false);
    EXPECT_EQ(item.label->color, kRed);
}

// A click selects, through the screen's dispatch.
TEST(Selection, AClickOnARadioButtonSelectsIt) {
    Screen screen("screen.test");
    auto* group = screen.Add(std::make_unique<Selector>("group"));
    auto* first = Place<RadioButton>(screen, "first", 10, 10, 20, 20);
    auto* second = Place<RadioButton>(screen, "second", 40, 10, 20, 20);
    first->SetSelector(group);
    second->SetSelector(group);
    first->SetSelected(true);
    Shown shown(screen);
    // The point lies in the second button only, which spans 40 to 60 by 10 to 30; the first ends
    // at x 30.
    shown.input().Press(Point{45, 15});
    shown.input().Release(Point{45, 15});
    EXPECT_FALSE(first->selected);
    EXPECT_TRUE(second->selected);
    EXPECT_EQ(group->selectedItems, (std::vector<Selectable*>{second}));
}

}  // namespace
}  // namespace ui::test
