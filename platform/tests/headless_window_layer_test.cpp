/*
 * Exercises the headless layer, whose clock moves only as the tests drive it, so timer order,
 * dialog behaviour and input can be checked exactly and without waiting. Timers and one-shot
 * callbacks run inside Advance, Run, RunPending or an open alert. Alerts and choosers are answered
 * from settings queued beforehand, and the layer records what was shown. Window tests feed input
 * straight into the HeadlessWindow and compare the strings collected by the RecordingView, or read
 * the rendered pixels.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/HeadlessWindowLayer.h"
#include "platform/tests/RecordingView.h"

namespace {

using zn::platform::ChooserResult;
using zn::platform::HeadlessWindow;
using zn::platform::HeadlessWindowLayer;
using zn::platform::Key;
using zn::platform::Point;
using zn::platform::Rect;
using zn::platform::Size;
using zn::platform::test::RecordingView;

TEST(HeadlessWindowLayer, TimersFireInTimeOrderWithLaterCallbacksBetween) {
    // One row starts just before the 32-bit clock wraps.
    for (uint32_t start : {0u, 0xFFFFFFFFu - 500}) {
        // The second start is 501 ms before the wrap: "slow 500" falls on the last clock value and
        // "tick 660" on 159. Unsigned subtraction of `start` still gives 660, so both rows expect
        // the same list.
        HeadlessWindowLayer layer(start);
        std::vector<std::string> order;
        layer.AddRepeatingTimer(330, [&] {
            order.push_back("tick " + std::to_string(layer.Now() - start));
            // The one-shot queued by a tick must run before the next timer that is due, so "later"
            // stands between "tick 330" and "slow 500".
            layer.RunLater([&] { order.push_back("later"); });
        });
        layer.AddRepeatingTimer(500, [&] { order.push_back("slow " + std::to_string(layer.Now() - start)); });
        // The end is inclusive: the slow timer due at exactly 1000 still fires.
        layer.Advance(1000);
        EXPECT_EQ(order, (std::vector<std::string>{"tick 330", "later", "slow 500", "tick 660", "later",
                                                   "tick 990", "later", "slow 1000"}))
            << start;
        EXPECT_EQ(layer.Now() - start, 1000u);
    }
}

TEST(HeadlessWindowLayer, RemovedTimerStopsAndRunEndsOnQuit) {
    HeadlessWindowLayer layer;
    int ticks = 0;
    int id = 0;
    id = layer.AddRepeatingTimer(100, [&] {
        // The third tick comes at 3 * 100 = 300 and only queues the quit. Run must end before the
        // tick due at 400.
        if (++ticks == 3)
            layer.RunLater([&] { layer.Quit(); });
    });
    layer.Run();
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(layer.Now(), 300u);
    layer.RemoveTimer(id);
    // Ten more periods pass here, so a timer that was still registered would raise the count.
    layer.Advance(1000);
    EXPECT_EQ(ticks, 3);
}

TEST(HeadlessWindowLayer, DialogsLetTicksPassUnlessOpenedFromATick) {
    HeadlessWindowLayer layer;
    layer.SetAlertTicksOpen(3);
    int ticks = 0;
    bool fromTick = false;
    layer.AddRepeatingTimer(330, [&] {
        ++ticks;
        // The flag is cleared before the alert opens, so a tick let through by mistake would be
        // counted but could not open another alert.
        if (fromTick) {
            fromTick = false;
            layer.ShowAlert("stuck", "ticks stop");
        }
    });
    // Opened from a one-shot, the alert stays up for three ticks and takes the clock to 3 * 330 =
    // 990 by itself; no Advance is needed.
    layer.RunLater([&] { layer.ShowAlert("Title %s", "Text %n"); });
    layer.RunPending();
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(layer.Now(), 990u);
    ASSERT_EQ(layer.alerts().size(), 1u);
    EXPECT_EQ(layer.alerts()[0].title, "Title %s");
    EXPECT_EQ(layer.alerts()[0].text, "Text %n");

    fromTick = true;
    // Exactly one tick is due, at 1320. More than four in total would mean that the alert inside
    // it let others pass.
    layer.Advance(330);
    EXPECT_EQ(ticks, 4);  // the alert inside the tick let none pass
    EXPECT_EQ(layer.alerts().size(), 2u);
}

TEST(HeadlessWindowLayer, ChooserAnswersFromItsScript) {
    HeadlessWindowLayer layer;
    layer.QueueChooserAnswer({ChooserResult::kChosen, "/games/here", 0});
    layer.QueueChooserAnswer({ChooserResult::kNoFile, "/ignored", 0});
    struct Row {
        ChooserResult result;
        std::string path;
    } rows[] = {{ChooserResult::kChosen, "/games/here"},
                {ChooserResult::kNoFile, "unchanged"},
                {ChooserResult::kCancelled, "unchanged"}};  // the script ran out
    // Answers are used in the order queued. The path is written only for kChosen, so "/ignored" is
    // dropped; with the queue empty the third call reports a cancel.
    for (const Row& row : rows) {
        std::string path = "unchanged";
        EXPECT_EQ(layer.ChooseFolder("Choose", "Select", "/start", &path), row.result);
        EXPECT_EQ(path, row.path);
    }
    EXPECT_EQ(layer.choosersShown(), 3);
}

TEST(HeadlessWindowLayer, WindowStaysHiddenUntilOrderedFrontAndCentresInTheVisibleFrame) {
    HeadlessWindowLayer layer;
    RecordingView view;
    auto window = layer.CreateWindow({600, 400}, view);
    EXPECT_FALSE(window->IsVisible());
    window->Center();
    // Centring works while the window is still hidden. The middle lands at x 420 + 300 = 720 and y
    // 239 + 200 = 439.
    EXPECT_EQ(window->Frame(), (Rect{420, 239, 600, 400}));
    window->OrderFront();
    EXPECT_TRUE(window->IsVisible());
    window->SetContentSize({600, 300});  // the top edge stays
    // The top edge is at 239 + 400 = 639, so the new bottom is 639 - 300 = 339.
    EXPECT_EQ(window->Frame(), (Rect{420, 339, 600, 300}));
    window->Iconify();
    EXPECT_TRUE(window->IsIconified());
    window->OrderOut();
    EXPECT_FALSE(window->IsVisible());
}

TEST(HeadlessWindowLayer, CrossingAdjacentTrackingRectsExitsBeforeEntering) {
    HeadlessWindowLayer layer;
    RecordingView view;
    auto owned = layer.CreateWindow({200, 100}, view);
    // `owned` keeps the window alive, while the layer's pointer gives the concrete type with the
    // input methods.
    HeadlessWindow& window = *layer.window();
    const int left = window.AddTrackingRect({0, 0, 100, 100});
    const int right = window.AddTrackingRect({100, 0, 100, 100});
    window.MoveTo({50, 50});
    window.MoveTo({150, 50});
    window.Press({150, 60});
    window.DragTo({60, 70});
    // The drag from x 150 to 60 crosses back over the shared edge at 100, so the exit and enter
    // are reported before the drag itself. The press and release cross nothing.
    window.Release({60, 70});
    window.Leave();
    const std::string l = std::to_string(left), r = std::to_string(right);
    EXPECT_EQ(view.events,
              (std::vector<std::string>{"enter " + l, "exit " + l, "enter " + r, "down 150,60", "exit " + r,
                                        "enter " + l, "drag 60,70", "up 60,70", "exit " + l}));
    // Leave ends the tracking but keeps the last position.
    EXPECT_EQ(window.PointerPosition(), (Point{60, 70}));
}

TEST(HeadlessWindowLayer, FrameIsDrawnWithYUpIntoAFreshImage) {
    HeadlessWindowLayer layer;
    RecordingView view;
    auto owned = layer.CreateWindow({100, 80}, view);
    // The caller owns the returned surface and destroys it at the end; `data` points into it and
    // must not be used after that.
    cairo_surface_t* image = layer.window()->Render();
    ASSERT_EQ(cairo_image_surface_get_width(image), 100);
    ASSERT_EQ(cairo_image_surface_get_height(image), 80);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    // Takes the row from the top as cairo stores it, with 4 bytes to a pixel and alpha in the top
    // byte, so 0xFFFF0000 is opaque red.
    auto pixel = [&](int x, int yFromTop) {
        return *reinterpret_cast<const uint32_t*>(data + yFromTop * stride + x * 4);
    };
    // The box spans view y 20..60, so cairo rows 20..59 from the top.
    EXPECT_EQ(pixel(10, 20), 0xFFFF0000u);
    // The last column and row inside the box; x 40 and row 60 are the first outside, which pins
    // the edges to the pixel.
    EXPECT_EQ(pixel(39, 59), 0xFFFF0000u);
    EXPECT_EQ(pixel(10, 60), 0u);  // transparent outside
    EXPECT_EQ(pixel(40, 30), 0u);
    cairo_surface_destroy(image);
}

}  // namespace
