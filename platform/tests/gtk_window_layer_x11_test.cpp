/*
 * Drives the GTK window layer against a private X server and checks both sides: what the layer
 * reports to its view and callers, and what the server shows. Most tests map a window through
 * Show, inject pointer, key or close events through the server, let the GTK loop handle them, then
 * compare the strings the RecordingView collected. The dialog tests instead enter the layer's own
 * loop with Run and answer the dialogs from timers. The last test renders one view headlessly and
 * on screen and compares pixels. Frames and view points have y growing upwards, while server
 * geometry has y growing downwards on a screen 900 high, hence the repeated "900 - y - height".
 */
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/HeadlessWindowLayer.h"
#include "platform/gtk/GtkWindowLayer.h"
#include "platform/tests/RecordingView.h"
#include "tools/testsupport/TestSupport.h"
#include "tools/xharness/GtkX11Test.h"
#include "tools/xharness/XHarness.h"

// GTK brings Xlib's macros (None, Bool, Status): it comes after the test framework.
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using zn::platform::ChooserResult;
using zn::platform::GtkWindowLayer;
using zn::platform::Key;
using zn::platform::Point;
using zn::platform::Rect;
using zn::platform::Size;
using zn::platform::test::RecordingView;
using zn::xharness::OpenDialog;
using zn::xharness::XRect;
using zn::xharness::XServer;

// The private X server and the GTK layer come from the fixture.
class GtkWindowLayerX11 : public zn::xharness::GtkX11Test {
  protected:
    // Shows a window of `size` with its bottom-left corner at `origin` and
    // waits until the server shows it.
    static std::unique_ptr<zn::platform::Window> Show(RecordingView& view, const std::string& title,
                                                      Point origin, Size size, unsigned long* xid) {
        // The window keeps working with `view` after this returns, so callers declare the view
        // before the window, which makes the window go first at scope end.
        auto window = layer_->CreateWindow(size, view);
        window->SetTitle(title);
        window->SetFrameOrigin(origin);
        window->OrderFront();
        // The title is how the server side finds the window, so it must be set before this and
        // differ from other titles on the server. Waiting for a draw as well as for the mapping
        // means later input meets a window that has been painted. A timeout is recorded as a
        // failure but does not stop the test, and `xid` may then be 0.
        EXPECT_TRUE(PumpUntil([&] {
            *xid = server_->FindWindow(title);
            return *xid && server_->Viewable(*xid) && view.draws > 0;
        }));
        return window;
    }
};

TEST_F(GtkWindowLayerX11, AHiddenWindowStaysUnmappedUntilOrderedFront) {
    RecordingView view;
    auto window = layer_->CreateWindow({200, 100}, view);
    window->SetTitle("hidden");
    Settle();
    const unsigned long before = server_->FindWindow("hidden");
    // Both outcomes are fine here: the server may not know the window yet, or may know it
    // unmapped.
    EXPECT_TRUE(before == 0 || !server_->Viewable(before));
    EXPECT_FALSE(window->IsVisible());

    window->OrderFront();
    unsigned long xid = 0;
    // The assignment inside the condition keeps the id for the check after OrderOut.
    EXPECT_TRUE(PumpUntil([&] { return (xid = server_->FindWindow("hidden")) && server_->Viewable(xid); }));
    EXPECT_TRUE(window->IsVisible());

    window->OrderOut();
    EXPECT_TRUE(PumpUntil([&] { return !server_->Viewable(xid); }));
    EXPECT_FALSE(window->IsVisible());
}

TEST_F(GtkWindowLayerX11, FramesInBottomLeftCoordinatesReadBackConverted) {
    const zn::platform::ScreenMetrics screen = layer_->Screen();
    EXPECT_EQ(screen.frame, (Rect{0, 0, 1440, 900}));
    // No window manager, so no panel: the whole screen is visible.
    EXPECT_EQ(screen.visibleFrame, (Rect{0, 0, 1440, 900}));
    EXPECT_EQ(screen.menuBarHeight, 0);

    RecordingView view;
    unsigned long xid = 0;
    auto window = Show(view, "frame", {100, 150}, {300, 200}, &xid);
    EXPECT_EQ(window->Frame(), (Rect{100, 150, 300, 200}));
    // The server counts from the top: a bottom edge at 150 and a height of 200 leave 900 - 150 -
    // 200 = 550 above the window.
    EXPECT_EQ(server_->Geometry(xid), (XRect{100, 900 - 150 - 200, 300, 200}));

    // A smaller view keeps the top edge where it was.
    window->SetContentSize({300, 120});
    // The top edge is at 150 + 200 = 350, so the new bottom is 350 - 120 = 230 and the server's y
    // remains 900 - 230 - 120 = 550. Frame() must answer at once, while the server is polled
    // because it applies the resize later.
    EXPECT_EQ(window->Frame(), (Rect{100, 230, 300, 120}));
    EXPECT_TRUE(PumpUntil([&] {
        return server_->Geometry(xid) == XRect{100, 550, 300, 120};
    })) << server_->Geometry(xid).y
        << " " << server_->Geometry(xid).height;

    window->Center();
    // Centred in 1440 by 900: (1440 - 300) / 2 = 570 and (900 - 120) / 2 = 390.
    EXPECT_EQ(window->Frame(), (Rect{570, 390, 300, 120}));
    EXPECT_TRUE(PumpUntil([&] { return server_->Geometry(xid) == XRect{570, 900 - 390 - 120, 300, 120}; }));
}

TEST_F(GtkWindowLayerX11, PressDragAndReleaseArriveAsYUpViewPoints) {
    RecordingView view;
    unsigned long xid = 0;
    auto window = Show(view, "input", {100, 150}, {300, 200}, &xid);
    // The view's top-left is at root (100, 550).
    server_->MovePointer(110, 570);
    server_->Button(1, true);
    server_->MovePointer(140, 600);
    server_->Button(1, false);
    // Other buttons are not reported.
    server_->Button(3, true);
    server_->Button(3, false);
    Settle();
    // Root (110, 570) is 10 right of and 20 below the view's top-left, so y is 200 - 20 = 180.
    // Root (140, 600) is 40 right and 50 below, which gives (40, 150).
    EXPECT_EQ(view.events, (std::vector<std::string>{"down 10,180", "drag 40,150", "up 40,150"}));
    EXPECT_EQ(window->PointerPosition(), (Point{40, 150}));

    // A double click is two presses, never a third for the double.
    view.events.clear();
    // GTK delivers an extra double-press event after the second press of a quick pair; forwarding
    // it would show up as a third "down". The pointer has not moved, so the points are still (40,
    // 150).
    for (int i = 0; i < 2; ++i) {
        server_->Button(1, true);
        server_->Button(1, false);
    }
    Settle();
    EXPECT_EQ(view.events,
              (std::vector<std::string>{"down 40,150", "up 40,150", "down 40,150", "up 40,150"}));
}

TEST_F(GtkWindowLayerX11, CrossingAdjacentTrackingRectanglesExitsBeforeItEnters) {
    RecordingView view;
    unsigned long xid = 0;
    auto window = Show(view, "tracking", {100, 150}, {300, 200}, &xid);
    // The rectangles are in view coordinates and share the edge x = 50, so one move can leave the
    // first and enter the second.
    const int left = window->AddTrackingRect({0, 0, 50, 50});
    const int right = window->AddTrackingRect({50, 0, 50, 50});
    // The view's top is at root y 550, so 725 is 175 below it and 200 - 175 = 25 above the bottom.
    // Settling after each move makes the layer handle that position before the next; merged moves
    // could skip a rectangle and lose its events.
    server_->MovePointer(125, 725);  // view (25, 25)
    Settle();
    server_->MovePointer(175, 725);  // view (75, 25)
    Settle();
    server_->MovePointer(10, 10);  // out of the window
    Settle();
    // The ids are whatever AddTrackingRect returned, so the expected strings are built from them.
    const std::string l = std::to_string(left), r = std::to_string(right);
    EXPECT_EQ(view.events, (std::vector<std::string>{"enter " + l, "exit " + l, "enter " + r, "exit " + r}));
}

TEST_F(GtkWindowLayerX11, ReturnAndKeypadEnterAreReportedOtherKeysAreNot) {
    RecordingView view;
    unsigned long xid = 0;
    auto window = Show(view, "keys", {100, 150}, {300, 200}, &xid);
    // Without a window manager the keyboard follows the pointer.
    server_->MovePointer(200, 650);
    // Root (200, 650) is inside the window, which covers x 100 to 400 and y 550 to 750 from the
    // top. The pointer has to be there before the first key is sent.
    Settle();
    ASSERT_TRUE(server_->TapKey(XK_Return));
    ASSERT_TRUE(server_->TapKey(XK_KP_Enter));
    // This key must leave no entry at all; the exact comparison below would catch one.
    ASSERT_TRUE(server_->TapKey(XK_a));
    Settle();
    EXPECT_EQ(view.events, (std::vector<std::string>{"return", "enter"}));
}

TEST_F(GtkWindowLayerX11, TheCloseRequestGoesToTheViewAndTheWindowStays) {
    RecordingView view;
    unsigned long xid = 0;
    auto window = Show(view, "close", {100, 150}, {300, 200}, &xid);
    server_->RequestClose(xid);
    EXPECT_TRUE(PumpUntil([&] { return !view.events.empty(); }));
    EXPECT_EQ(view.events, (std::vector<std::string>{"close"}));
    // Checked after the view has been told, so a layer that closed the window by itself while
    // handling the request would be caught.
    EXPECT_TRUE(server_->Viewable(xid));
    EXPECT_TRUE(window->IsVisible());
}

TEST_F(GtkWindowLayerX11, TicksKeepFiringWhileDialogsOpenedFromAOneShotCallbackAreUp) {
    // The tick answers each dialog, in turn, once it has fired three times
    // while it was up: the chooser is cancelled, then accepted (its start
    // folder is what is chosen), then the alert is dismissed.
    const std::string start = folder_->path() + "/start";
    // The chooser needs an existing folder to start in, since accepting it unchanged must return
    // that path.
    ASSERT_EQ(mkdir(start.c_str(), 0755), 0);
    const int responses[] = {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT, GTK_RESPONSE_OK};
    int ticksWhileUp = 0;
    std::vector<int> ticksPerDialog;
    std::string alertText, alertSecondary;
    const int timer = layer_->AddRepeatingTimer(10, [&] {
        GtkDialog* dialog = OpenDialog();
        // The order of the tests matters: without a dialog the count is not touched, so it holds
        // only ticks seen while one is up. The last test keeps the index below in range once the
        // three dialogs have been answered.
        if (!dialog || ++ticksWhileUp < 3 || ticksPerDialog.size() == std::size(responses))
            return;
        if (GTK_IS_MESSAGE_DIALOG(dialog)) {
            gchar *text = nullptr, *secondary = nullptr;
            // g_object_get hands over newly allocated strings, which is why both are freed after
            // copying.
            g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
            alertText = text ? text : "";
            alertSecondary = secondary ? secondary : "";
            g_free(text);
            g_free(secondary);
        }
        // The number of dialogs answered so far picks the response: 0 cancels, 1 accepts, 2
        // dismisses the alert. The count is recorded and reset before responding, so the next
        // dialog starts from 0.
        const int response = responses[ticksPerDialog.size()];
        ticksPerDialog.push_back(ticksWhileUp);
        ticksWhileUp = 0;
        gtk_dialog_response(dialog, response);
    });
    // Both results start as the opposite of what is expected, so a call that never assigned them
    // would fail the test.
    ChooserResult cancelled = ChooserResult::kChosen, accepted = ChooserResult::kCancelled;
    std::string cancelledPath = "unchanged", acceptedPath;
    // Each dialog call blocks until the tick answers it, and only then is the next one-shot
    // queued. Control thus returns to the outer loop between dialogs, and Quit runs after the
    // alert is gone.
    layer_->RunLater([&] {
        cancelled = layer_->ChooseFolder("Pick", "_Choose", start, &cancelledPath);
        layer_->RunLater([&] {
            accepted = layer_->ChooseFolder("Pick", "_Choose", start, &acceptedPath);
            layer_->RunLater([&] {
                // Title and text are data, never formats.
                layer_->ShowAlert("100%s %n", "%d%%");
                layer_->Quit();
            });
        });
    });
    layer_->Run();
    // The tick captures locals by reference, so it has to be removed before they go out of scope.
    layer_->RemoveTimer(timer);
    EXPECT_EQ(cancelled, ChooserResult::kCancelled);
    EXPECT_EQ(cancelledPath, "unchanged");
    EXPECT_EQ(accepted, ChooserResult::kChosen);
    EXPECT_EQ(acceptedPath, start);
    EXPECT_EQ(ticksPerDialog, (std::vector<int>{3, 3, 3}));
    EXPECT_EQ(alertText, "100%s %n");
    EXPECT_EQ(alertSecondary, "%d%%");
}

TEST_F(GtkWindowLayerX11, ADialogOpenedFromInsideATickStopsThatTick) {
    int ticks = 0, ticksWhileUp = 0, watches = 0;
    int timer = 0;
    // `timer` is declared first and captured by reference because the callback needs its own id.
    // The callback runs later, from Run, when the id has been assigned.
    timer = layer_->AddRepeatingTimer(10, [&] {
        // If this timer did fire again during the alert, the count would pass 1 and fail the
        // checks below without opening a second alert.
        if (++ticks > 1)
            return;
        layer_->ShowAlert("from the tick", "");
        layer_->RemoveTimer(timer);  // removing itself from inside is fine
        layer_->Quit();
    });
    // Another timer watches while the alert is up, then answers it.
    const int watcher = layer_->AddRepeatingTimer(10, [&] {
        if (GtkDialog* dialog = OpenDialog()) {
            // Overwritten on each watch, so it ends as the tick count at the last look: 1 if the
            // blocked timer stayed silent through all three watches.
            ticksWhileUp = ticks;
            if (++watches == 3)
                gtk_dialog_response(dialog, GTK_RESPONSE_OK);
        }
    });
    layer_->Run();
    layer_->RemoveTimer(watcher);
    layer_->RemoveTimer(timer);  // already gone: harmless
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(ticksWhileUp, 1);
    EXPECT_EQ(watches, 3);
}

TEST_F(GtkWindowLayerX11, TheScreenShowsThePixelsTheHeadlessFrameHas) {
    RecordingView view;
    // Boxes overlap, so the drawing order counts as well as the position: the later ones lie on
    // top of the first, which fills the view up to y = 200.
    view.boxes = {{{0, 0, 320, 200}, 0.2, 0.4, 0.6},
                  {{20, 30, 100, 50}, 1, 0, 0},
                  {{150, 120, 60, 60}, 0, 1, 0},
                  {{300, 180, 20, 20}, 1, 1, 1}};
    const Size size{320, 240};  // the top 40 rows stay transparent

    zn::platform::HeadlessWindowLayer headless;
    auto model = headless.CreateWindow(size, view);
    const std::string expectedPng = folder_->path() + "/headless.png";
    // WritePng is reached through the concrete type; the cast holds because the headless layer
    // created this window.
    ASSERT_EQ(static_cast<zn::platform::HeadlessWindow*>(model.get())->WritePng(expectedPng), 0);

    unsigned long xid = 0;
    auto window = Show(view, "pixels", {200, 300}, size, &xid);
    Settle();
    const std::string grabbedPng = folder_->path() + "/grabbed.png";
    ASSERT_EQ(server_->GrabRootPng(server_->Geometry(xid), grabbedPng), 0);

    cairo_surface_t* expected = cairo_image_surface_create_from_png(expectedPng.c_str());
    cairo_surface_t* grabbed = cairo_image_surface_create_from_png(grabbedPng.c_str());
    // Cairo returns an error surface of size 0 by 0 for a file it cannot read, so these checks
    // also stop the test before missing pixels are read.
    ASSERT_EQ(cairo_image_surface_get_width(grabbed), 320);
    ASSERT_EQ(cairo_image_surface_get_height(grabbed), 240);
    int opaque = 0, differing = 0;
    for (int y = 0; y < 240; ++y) {
        // The stride is in bytes and may exceed the row's pixels, so the row offset is added
        // before the cast to 32-bit pixels.
        const auto* want = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(expected) +
                                                             y * cairo_image_surface_get_stride(expected));
        const auto* got = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(grabbed) +
                                                            y * cairo_image_surface_get_stride(grabbed));
        for (int x = 0; x < 320; ++x) {
            // What shows on screen behind transparent pixels is not the view's, so only pixels
            // with full alpha in the top byte are compared.
            if ((want[x] >> 24) != 0xFF)
                continue;
            ++opaque;
            // The alpha byte is masked off because a grabbed screen need not carry a meaningful
            // one.
            if ((want[x] & 0xFFFFFF) != (got[x] & 0xFFFFFF))
                ++differing;
        }
    }
    cairo_surface_destroy(expected);
    cairo_surface_destroy(grabbed);
    // Guards against an empty comparison: 240 rows less the 40 transparent ones leave 200 full
    // rows.
    EXPECT_EQ(opaque, 320 * 200);
    EXPECT_EQ(differing, 0);
}

}  // namespace
