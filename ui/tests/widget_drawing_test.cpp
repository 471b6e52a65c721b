/*
 * Draws widgets into off-screen surfaces and checks the pixels against colours and positions
 * worked out from each widget's boxes. A test fills a Screen, sets the widget fields directly,
 * renders, and then probes single pixels or measures the ink, the pixels unlike the background.
 * Images and text have plain colours, so the colour at a point tells which part was painted there.
 * Probes use the layers' own coordinates, with y growing upwards. The last test also draws through
 * a headless window and compares that frame with the direct rendering.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/HeadlessWindowLayer.h"
#include "ui/Screen.h"
#include "ui/tests/UiTestSupport.h"

namespace ui::test {
namespace {

// The colour in the middle of the ink found in the region.
Rgb InkColour(cairo_surface_t* s, int x, int y, int w, int h) {
    // Reads the centre of the ink's bounding box, which suits only solid shapes such as kBlocks;
    // between ordinary letters it could hit the background.
    const Ink ink = InkIn(s, x, y, w, h);
    // White stands for no ink. The callers never expect white, so a widget that drew no text fails
    // their comparison.
    if (ink.empty())
        return Rgb{255, 255, 255};
    return PixelAt(s, (ink.left + ink.right) / 2, (ink.bottom + ink.top) / 2);
}

// Full blocks: their ink is solid, so its middle shows the text's colour.
constexpr const char* kBlocks = "\u2588\u2588\u2588";

std::unique_ptr<Progress> Bar(double percent, Box leadBox) {
    auto bar = std::make_unique<Progress>("bar");
    bar->x = 10;
    bar->y = 10;
    bar->w = 200;
    bar->h = 20;
    bar->percent = percent;
    bar->barRange = Box{10, 0, 180, 20};
    bar->leadBox = leadBox;
    bar->imageEmpty = Solid(kRed, 200, 20);
    bar->imageFull = Solid(kGreen, 200, 20);
    bar->imageLead = Solid(kBlue, 8, 16);
    return bar;
}

TEST(ProgressDrawing, FullImageIsRevealedUpToTheFillAndTheLeadFollowsIt) {
    const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
    struct Probe {
        int x;
        int y;
        Rgb colour;
    };
    struct Case {
        const char* name;
        double percent;
        // Its x shifts the lead from the end of the fill. In progress-no-lead the fill is 0.0001 *
        // 180 + 10 = 10.018, so the lead would run from 2.018 to 6.018; cut on its left at 10, its
        // width is 6.018 - 10 = -3.982.
        Box leadBox;
        int blueCount;  // pixels of the lead; -1: some
        std::vector<Probe> probes;
    } cases[] = {
        // Nothing but the empty image.
        {"progress-0", 0, {0, 2, 8, 16}, 0, {{11, 20, red}, {100, 20, red}, {209, 29, red}}},
        // fill = 0.42 * 180 + 10 = 85.6: full to x 95.6, the lead 8 wide
        // after it in rows 12 to 28, the empty image beyond.
        {"progress-42",
         0.42,
         {0, 2, 8, 16},
         -1,
         {{11, 20, green},
          {94, 20, green},
          {94, 11, green},
          {96, 20, blue},
          {102, 27, blue},
          {98, 11, red},
          {98, 28, red},
          {105, 20, red},
          {200, 20, red}}},
        // Full up to barRange.w + barRange.x = 190, and no lead.
        {"progress-100", 1.0, {0, 2, 8, 16}, 0, {{11, 20, green}, {198, 20, green}, {202, 20, red}}},
        // Near the start the lead is cut on its left at barRange.x: fill 11.8,
        // the lead from x 20 to 23.8.
        {"progress-lead-cut",
         0.01,
         {-6, 2, 8, 16},
         -1,
         {{11, 20, green}, {19, 11, green}, {19, 20, green}, {21, 20, blue}, {22, 20, blue}, {25, 20, red}}},
        // A lead whose width comes out below zero draws nothing.
        {"progress-no-lead", 0.0001, {-8, 2, 4, 16}, 0, {{30, 20, red}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen("screen.test");
        screen.Add(Bar(c.percent, c.leadBox));
        Surface s = Render(screen, 220, 40);
        Keep(s.get(), c.name);
        for (const Probe& p : c.probes)
            EXPECT_TRUE(Near(PixelAt(s.get(), p.x, p.y), p.colour))
                << p.x << "," << p.y << " " << PixelAt(s.get(), p.x, p.y);
        const int blues = CountNear(s.get(), blue);
        // A lead at a fractional position, such as 95.6 to 103.6, has part-covered columns at its
        // sides, so no exact count is asked for; the probes pin its place.
        if (c.blueCount < 0) {
            EXPECT_GT(blues, 0);
        } else {
            EXPECT_EQ(blues, c.blueCount);
        }
        // With no fill the red must match exactly, at tolerance 0, over the bar's 4000 pixels:
        // more would mean paint outside the bar, fewer something drawn over it.
        if (c.percent <= 0) {
            EXPECT_EQ(CountNear(s.get(), red, 0), 200 * 20);
        }
    }
}

// State 0 must take the disabled look. The named states differ in both image and text colour, so a
// mixed-up choice fails the corner probes or the centre one.
TEST(ButtonDrawing, EachStateShowsItsOwnImageAndTextColour) {
    struct Case {
        int state;
        Color image;
        Color text;
    } cases[] = {
        {Button::kDisabled, kGrey, kWhite},
        {Button::kUp, kRed, kYellow},
        {Button::kDown, kGreen, kMagenta},
        {Button::kHover, kBlue, kBlack},
        {0, kGrey, kWhite} /* unknown: as disabled */,
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        Screen screen("screen.test");
        auto* button = Place<Button>(screen, "b", 10, 10, 120, 40);
        button->state = c.state;
        button->imageDisabled = Solid(kGrey);
        button->imageUp = Solid(kRed);
        button->imageDown = Solid(kGreen);
        button->imageHover = Solid(kBlue);
        button->textColorDisabled = kWhite;
        button->textColorUp = kYellow;
        button->textColorDown = kMagenta;
        button->textColorHover = kBlack;
        button->text = kBlocks;
        button->face = kFace;
        button->size = 14;
        Surface s = Render(screen, 140, 60);
        Keep(s.get(), "button-" + std::to_string(c.state));
        // The button spans 10 to 130 by 10 to 50, so these points lie just inside two opposite
        // corners: the image must fill the button and the text stay clear of them.
        EXPECT_TRUE(Near(PixelAt(s.get(), 12, 12), ToRgb(c.image)));
        EXPECT_TRUE(Near(PixelAt(s.get(), 127, 47), ToRgb(c.image)));
        // The text over it, centred both ways.
        const Ink ink = InkIn(s.get(), 10, 10, 120, 40, ToRgb(c.image));
        ASSERT_FALSE(ink.empty());
        EXPECT_NEAR((ink.left + ink.right) / 2.0, 70, 2);
        EXPECT_NEAR((ink.bottom + ink.top) / 2.0, 30, 3);
        EXPECT_TRUE(Near(PixelAt(s.get(), 70, 30), ToRgb(c.text)));
    }
}

TEST(StatusDrawing, AlternateModeShowsItsIconAndShiftsItsTextInItsOwnColour) {
    struct Case {
        const char* name;
        bool alternate;
        bool icon;
        int textLeft;
        Color colour;
    } cases[] = {
        {"status-normal", false, true, 10, kRed},
        {"status-alternate", true, true, 10 + 16 + 4, kGreen},
        {"status-alternate-no-icon", true, false, 10, kGreen},
    };
    // Where the ink starts in the normal case, which has to come first in the table. The other
    // cases are measured against it, so any blank the font leaves before the first block cancels
    // out; with the icon the shift is 16 + 4 = 20 pixels.
    int normalLeft = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen("screen.test");
        auto* status = Place<Status>(screen, "s", 10, 10, 200, 20);
        SetText(status, kBlocks, 12, kRed);
        status->altColor = kGreen;
        status->alternate = c.alternate;
        status->imageBox = Box{0, 2, 16, 16};
        status->image = c.icon ? Solid(kBlue, 16, 16) : nullptr;
        Surface s = Render(screen, 220, 40);
        Keep(s.get(), c.name);
        const bool iconShown = c.alternate && c.icon;
        EXPECT_EQ(Near(PixelAt(s.get(), 18, 20), Rgb{0, 0, 255}), iconShown);
        if (iconShown) {
            EXPECT_TRUE(Near(PixelAt(s.get(), 10, 12), Rgb{0, 0, 255}));
            EXPECT_TRUE(Near(PixelAt(s.get(), 25, 27), Rgb{0, 0, 255}));
            EXPECT_FALSE(Near(PixelAt(s.get(), 18, 10), Rgb{0, 0, 255}, 40));  // from y + 2 up
        }
        // Starts at 27, just past the icon's end at 26, because the icon would otherwise count as
        // ink and give a wrong left edge; 193 is the rest of the 220.
        const Ink text = InkIn(s.get(), iconShown ? 27 : 0, 0, iconShown ? 193 : 220, 40);
        ASSERT_FALSE(text.empty());
        if (!c.alternate)
            normalLeft = text.left;
        EXPECT_NEAR(text.left, normalLeft + (c.textLeft - 10), 1);
        EXPECT_EQ(InkColour(s.get(), text.left, 0, 220 - text.left, 40), ToRgb(c.colour));
    }
}

// Visited changes the colour only in the normal state; a pressed or hilighted link looks the same
// either way.
TEST(LinkDrawing, ColourFollowsTheStateAndVisited) {
    struct Case {
        int state;
        bool visited;
        Color colour;
    } cases[] = {
        {Link::kNormal, false, kRed},   {Link::kNormal, true, kMagenta}, {Link::kPressed, false, kGreen},
        {Link::kPressed, true, kGreen}, {Link::kHilighted, true, kBlue}, {Link::kHilighted, false, kBlue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + (c.visited ? " visited" : ""));
        Screen screen("screen.test");
        auto* link = Place<Link>(screen, "l", 10, 10, 150, 24);
        SetText(link, kBlocks, 16, kRed);
        link->visitedColor = kMagenta;
        link->downColor = kGreen;
        link->hilightColor = kBlue;
        link->state = c.state;
        link->visited = c.visited;
        Surface s = Render(screen, 170, 44);
        EXPECT_EQ(InkColour(s.get(), 0, 0, 170, 44), ToRgb(c.colour));
    }
}

TEST(LinkDrawing, AnImageFollowsTheTextAndFadesWithTheStatesColour) {
    Screen screen("screen.test");
    auto* link = Place<Link>(screen, "l", 10, 10, 200, 24);
    SetText(link, "more", 14, Color{0, 0, 0, 0.5f});
    link->image = Solid(kRed, 12, 12);
    link->imageBox = Box{4, 2, 12, 12};
    Surface s = Render(screen, 240, 44);
    Keep(s.get(), "link-image");
    // The region holds text and image together, so text.right is the image's right edge, not the
    // last letter's. Stepping back 4 lands inside its 12 pixels, and y 18 is the middle of its
    // rows, 12 to 24.
    const Ink text = InkIn(s.get(), 0, 0, 240, 44, Rgb{255, 255, 255});
    ASSERT_FALSE(text.empty());
    // Half opacity: red over white is (255, 128, 128).
    EXPECT_TRUE(Near(PixelAt(s.get(), text.right - 4, 18), Rgb{255, 128, 128}))
        << PixelAt(s.get(), text.right - 4, 18);
}

TEST(SelectableDrawing, BackgroundSelectedImageAndLabelDrawInOrder) {
    for (bool selected : {false, true}) {
        SCOPED_TRACE(selected);
        Screen screen("screen.test");
        auto* box = Place<Checkbox>(screen, "c", 10, 10, 0, 0);
        box->imageBounds = Box{0, 0, 16, 16};
        box->imageBg = Solid(kGrey);
        box->imageSelected = Solid(kGreen);
        box->label = std::make_unique<Label>();
        box->label->x = 20;
        box->label->w = 100;
        box->label->h = 16;
        SetText(box->label.get(), kBlocks, 12, kBlue);
        // Needs the image box and the label in place first: it moves both from offsets to
        // positions, the label from 20 to x 30, and sizes the checkbox, placed here as 0 by 0, to
        // cover them.
        box->UpdateBounds();
        box->selected = selected;
        Surface s = Render(screen, 140, 40);
        EXPECT_EQ(PixelAt(s.get(), 18, 18), selected ? ToRgb(kGreen) : ToRgb(kGrey));
        EXPECT_EQ(InkColour(s.get(), 30, 0, 110, 40), ToRgb(kBlue));
    }
}

// A screen of these widgets shown in a headless window: the window's frame
// is the screen's drawing, and it is written as a PNG.
TEST(ScreenDrawing, AHeadlessWindowShowsTheScreensVisibleLayersBottomFirst) {
    Screen screen("screen.test");
    auto* background = Place<Image>(screen, "background", 0, 0, 300, 120);
    background->image = Solid(kWhite);
    auto* title = Place<Label>(screen, "title", 10, 80, 280, 30);
    SetText(title, "Installing", 18, kBlack);
    title->layout = {true, true, true};
    screen.Add(Bar(0.5, Box{0, 2, 8, 16}));
    // Added last, it would lie over everything and turn the frame magenta if the visible flag were
    // ignored.
    auto* hidden = Place<Image>(screen, "hidden", 0, 0, 300, 120);
    hidden->image = Solid(kMagenta);
    hidden->visible = false;

    zn::platform::HeadlessWindowLayer layer;
    ScreenView view(screen);
    auto window = layer.CreateWindow(zn::platform::Size{300, 120}, view);
    view.Attach(*window);
    Surface frame(static_cast<zn::platform::HeadlessWindow&>(*window).Render());
    Keep(frame.get(), "screen");
    Surface direct = Render(screen, 300, 120);
    const int stride = cairo_image_surface_get_stride(frame.get());
    // Compared byte for byte, without the tolerance of Near. Both frames are 300 by 120, so the
    // stride of one serves for both.
    EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(frame.get()),
                          cairo_image_surface_get_data(direct.get()), static_cast<size_t>(stride) * 120),
              0);
    EXPECT_EQ(CountNear(frame.get(), Rgb{255, 0, 255}), 0);  // the hidden layer
    EXPECT_TRUE(Near(PixelAt(frame.get(), 50, 20), Rgb{0, 255, 0}));
    EXPECT_FALSE(InkIn(frame.get(), 10, 80, 280, 30).empty());
    zn::test::TempDir dir;
    EXPECT_EQ(static_cast<zn::platform::HeadlessWindow&>(*window).WritePng(dir / "screen.png"), 0);
    EXPECT_FALSE(zn::test::ReadFile(dir / "screen.png").empty());
}

}  // namespace
}  // namespace ui::test
