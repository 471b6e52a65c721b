#include <cairo.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/HeadlessWindowLayer.h"
#include "platform/gtk/GtkWindowLayer.h"
#include "tools/testsupport/TestSupport.h"
#include "tools/xharness/GtkX11Test.h"
#include "tools/xharness/XHarness.h"
#include "ui/Screen.h"
#include "ui/tests/UiTestSupport.h"

namespace ui::test {
namespace {

using zn::platform::GtkWindowLayer;
using zn::xharness::XRect;
using zn::xharness::XServer;

constexpr int kWidth = 360;
constexpr int kHeight = 240;

// The screen's view, counting the frames the window asked it for.
class CountingView : public ScreenView {
  public:
    using ScreenView::ScreenView;
    void Draw(cairo_t* cr, double height) override {
        ++draws;
        ScreenView::Draw(cr, height);
    }
    int draws = 0;
};

// A screen of every kind that draws, text included, over an opaque
// background: fractional edges (the bar's fill, the centred title), a half
// transparent image and wrapped, centred and truncated text.
void Build(Screen& screen) {
    Place<Image>(screen, "background", 0, 0, kWidth, kHeight)->image = Solid(Color{0.93f, 0.93f, 0.9f, 1});

    auto* title = Place<Label>(screen, "title", 10, 196, 340, 34);
    SetText(title, "Installing the game", 20, kBlack);
    title->layout = {true, true, true};

    auto* body = Place<Label>(screen, "body", 10, 130, 200, 60);
    SetText(body, "The files arrive in the background; you may play once the bar is full.", 12,
            Color{0.2f, 0.2f, 0.3f, 1});

    auto* path = Place<Label>(screen, "path", 220, 160, 130, 20);
    SetText(path, "/home/player/games/a-rather-long-folder-name", 11, kBlue);
    path->layout = {true, false, false, true};

    auto* bar = Place<Progress>(screen, "bar", 10, 96, 340, 20);
    bar->percent = 0.42;
    bar->barRange = Box{10, 0, 320, 20};
    bar->leadBox = Box{0, 2, 8, 16};
    bar->imageEmpty = Solid(kGrey, 340, 20);
    bar->imageFull = Solid(kGreen, 340, 20);
    bar->imageLead = Solid(kBlue, 8, 16);

    auto* status = Place<Status>(screen, "status", 10, 66, 240, 20);
    SetText(status, "Waiting for the network", 12, kBlack);
    status->alternate = true;
    status->altColor = Color{0.7f, 0.1f, 0.1f, 1};
    status->image = Solid(kRed, 16, 16);
    status->imageBox = Box{0, 2, 16, 16};

    auto* link = Place<Link>(screen, "link", 10, 36, 200, 22);
    SetText(link, "Release notes", 13, Color{0, 0, 0.8f, 0.5f});
    link->hilightColor = kMagenta;
    link->downColor = kRed;
    link->visitedColor = kGreen;
    link->image = Solid(kRed, 12, 12);
    link->imageBox = Box{4, 4, 12, 12};

    auto* box = Place<Checkbox>(screen, "box", 10, 8, 0, 0);
    box->imageBounds = Box{0, 0, 16, 16};
    box->imageBg = Solid(kGrey, 16, 16);
    box->imageSelected = Solid(kGreen, 10, 10);
    box->label = std::make_unique<Label>();
    box->label->x = 22;
    box->label->w = 150;
    box->label->h = 16;
    SetText(box->label.get(), "Start when done", 12, kBlack);
    box->UpdateBounds();
    box->selected = true;

    auto* button = Place<Button>(screen, "play", 250, 20, 100, 36);
    button->state = Button::kUp;
    button->imageUp = Solid(Color{0.2f, 0.4f, 0.8f, 1});
    button->imageHover = Solid(Color{0.3f, 0.6f, 0.9f, 1});
    button->imageDown = Solid(Color{0.1f, 0.2f, 0.5f, 1});
    button->imageDisabled = Solid(kGrey);
    button->text = "Play";
    button->face = kFace;
    button->size = 16;
    button->textColorUp = kWhite;
    button->textColorHover = kYellow;
    button->textColorDown = kWhite;
    button->textColorDisabled = kWhite;
}

// The private X server and the GTK layer come from the fixture.
class ScreenWindowX11 : public zn::xharness::GtkX11Test {
  protected:
    // A window of the screen's size showing the view, tracking its layers,
    // once the server shows it; `xid` stays 0 when it never does.
    static std::unique_ptr<zn::platform::Window> Show(CountingView& view, const char* title,
                                                      unsigned long* xid) {
        auto window = layer_->CreateWindow(zn::platform::Size{kWidth, kHeight}, view);
        view.Attach(*window);
        window->SetTitle(title);
        window->SetFrameOrigin(zn::platform::Point{300, 200});
        window->OrderFront();
        unsigned long found = 0;
        if (PumpUntil([&] { return (found = server_->FindWindow(title)) != 0 && server_->Viewable(found); }))
            *xid = found;
        return window;
    }

    // The window's pixels as the screen shows them, grabbed once the view
    // has drawn more than `drawsBefore` frames.
    static Surface Grab(unsigned long xid, const CountingView& view, int drawsBefore,
                        const std::string& name) {
        EXPECT_TRUE(PumpUntil([&] { return view.draws > drawsBefore; }));
        Settle();
        const std::string png = folder_->path() + "/" + name + ".png";
        EXPECT_EQ(server_->GrabRootPng(server_->Geometry(xid), png), 0);
        return Surface(cairo_image_surface_create_from_png(png.c_str()));
    }
};

// The headless window's frame of the same view.
Surface HeadlessFrame(ScreenView& view) {
    zn::platform::HeadlessWindowLayer headless;
    auto window = headless.CreateWindow(zn::platform::Size{kWidth, kHeight}, view);
    return Surface(static_cast<zn::platform::HeadlessWindow&>(*window).Render());
}

// How far one channel of a pixel on an edge may be off. The client covers a
// part-covered pixel exactly; the X server samples it on a grid of 17
// columns, so an image edge at a fraction of a pixel (the bar's fill) comes
// out up to half a step, 7.5 levels at full contrast, apart.
constexpr int kEdgeLevels = 8;

int ChannelDistance(uint32_t a, uint32_t b) {
    int most = 0;
    for (int shift = 0; shift < 24; shift += 8)
        most = std::max(most, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    return most;
}

// Compares the two frames over the pixels the headless one paints opaque:
// equal where the headless frame is flat, within kEdgeLevels on its edges (a
// pixel unlike one of its four neighbours). Where they differ, a picture of
// the differences is kept beside both.
void ExpectSameOverOpaque(cairo_surface_t* headless, cairo_surface_t* grabbed, const std::string& name) {
    Keep(headless, name + "-headless");
    Keep(grabbed, name + "-window");
    ASSERT_EQ(cairo_surface_status(grabbed), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_image_surface_get_width(grabbed), kWidth);
    ASSERT_EQ(cairo_image_surface_get_height(grabbed), kHeight);
    const auto at = [](cairo_surface_t* s, int x, int y) {
        const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
        return reinterpret_cast<const uint32_t*>(row)[x];
    };
    const auto onEdge = [&](int x, int y) {
        const uint32_t colour = at(headless, x, y);
        return (x > 0 && at(headless, x - 1, y) != colour) ||
               (x + 1 < kWidth && at(headless, x + 1, y) != colour) ||
               (y > 0 && at(headless, x, y - 1) != colour) ||
               (y + 1 < kHeight && at(headless, x, y + 1) != colour);
    };
    Surface marks(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight));
    cairo_surface_flush(marks.get());
    int opaque = 0, faults = 0, nearOnEdges = 0;
    for (int y = 0; y < kHeight; ++y) {
        auto* mark = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(marks.get()) +
                                                 y * cairo_image_surface_get_stride(marks.get()));
        for (int x = 0; x < kWidth; ++x) {
            mark[x] = 0xFFFFFF;
            const uint32_t want = at(headless, x, y);
            if ((want >> 24) != 0xFF)
                continue;
            ++opaque;
            const int distance = ChannelDistance(want, at(grabbed, x, y));
            if (distance == 0)
                continue;
            if (distance <= kEdgeLevels && onEdge(x, y)) {
                ++nearOnEdges;
                mark[x] = 0xFFC000;
            } else {
                ++faults;
                mark[x] = 0xFF0000;
            }
        }
    }
    cairo_surface_mark_dirty(marks.get());
    if (faults + nearOnEdges > 0)
        Keep(marks.get(), name + "-differences");
    EXPECT_EQ(opaque, kWidth * kHeight);
    EXPECT_EQ(faults, 0) << nearOnEdges << " edge pixels within " << kEdgeLevels << " levels";
}

TEST_F(ScreenWindowX11, AScreenOfWidgetsInARealWindowEqualsItsHeadlessFrame) {
    Screen screen("screen.test");
    Build(screen);
    CountingView view(screen);
    Surface headless = HeadlessFrame(view);
    // The render has text in the places the screen put it.
    ASSERT_FALSE(InkIn(headless.get(), 10, 196, 340, 34, Rgb{237, 237, 230}).empty());
    ASSERT_FALSE(InkIn(headless.get(), 10, 130, 200, 60, Rgb{237, 237, 230}).empty());

    unsigned long xid = 0;
    auto window = Show(view, "widgets", &xid);
    ASSERT_NE(xid, 0u);
    Surface grabbed = Grab(xid, view, 0, "widgets");
    ExpectSameOverOpaque(headless.get(), grabbed.get(), "x11-widgets");
}

// The pointer, through the real window's tracking, puts the button and the
// link into their hover looks; the redrawn window still equals the headless
// frame of the screen as it now is.
TEST_F(ScreenWindowX11, HoverLooksTheRealPointerGivesMatchTheHeadlessFrame) {
    Screen screen("screen.test");
    Build(screen);
    CountingView view(screen);
    unsigned long xid = 0;
    auto window = Show(view, "hover", &xid);
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(PumpUntil([&] { return view.draws > 0; }));
    const XRect at = server_->Geometry(xid);
    auto* button = screen.Find<Button>("play");
    auto* link = screen.Find<Link>("link");
    ASSERT_NE(button, nullptr);
    ASSERT_NE(link, nullptr);

    struct Step {
        const char* name;
        int x;  // view point, bottom-left
        int y;
        int buttonState;
        int linkState;
    } steps[] = {
        {"x11-hover-button", 300, 38, Button::kHover, Link::kNormal},
        {"x11-hover-link", 20, 47, Button::kUp, Link::kHilighted},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        server_->MovePointer(at.x + step.x, at.y + kHeight - 1 - step.y);
        ASSERT_TRUE(PumpUntil([&] {
            return button->state == step.buttonState && link->state == step.linkState;
        })) << button->state
            << " " << link->state;
        const int drawn = view.draws;
        window->SetNeedsDisplay();
        Surface grabbed = Grab(xid, view, drawn, step.name);
        Surface headless = HeadlessFrame(view);
        ExpectSameOverOpaque(headless.get(), grabbed.get(), step.name);
    }
}

}  // namespace
}  // namespace ui::test
