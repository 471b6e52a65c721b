// The shell on the desktop backend, in this process, on a private X server:
// a screen's window as the server shows it against the headless frame of the
// same view, the drag strip moved by real pointer input, and a native error's
// alert from its opening to the end of the run.
#include <X11/keysym.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/MacApp.h"
#include "bootstrapper/Bootstrap.h"
#include "platform/HeadlessWindowLayer.h"
#include "platform/gtk/GtkWindowLayer.h"
#include "tools/bootstrap-standin/BootstrapStandin.h"
#include "tools/testsupport/TestSupport.h"
#include "tools/xharness/GtkX11Test.h"
#include "tools/xharness/XHarness.h"
#include "ui/Screen.h"

namespace {

using Bootstrapper::BootstrapperAppDelegate;
using Bootstrapper::GuiController;
using Bootstrapper::MacApp;
using Bootstrapper::ShellHooks;
using zn::platform::Rect;
using zn::standin::BootstrapScript;
using zn::xharness::OpenDialog;
using zn::xharness::XRect;
using zn::xharness::XServer;

constexpr int kWidth = 600;
constexpr int kHeight = 400;
constexpr int kStripHeight = 40;  // the drag strip along the top

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// An opaque image of one colour, drawn at its own size (no scaling blurs its edges).
Surface Solid(double r, double g, double b, int w, int h) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
    cairo_t* cr = cairo_create(surface.get());
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface.get());
    return surface;
}

// The images of the drag screen; they outlive every screen made of them.
struct DragImages {
    Surface background = Solid(0.9, 0.9, 0.85, kWidth, kHeight);
    Surface strip = Solid(0.1, 0.2, 0.5, kWidth, kStripHeight);
    Surface lowLeft = Solid(0.8, 0.1, 0.1, 120, 60);
    Surface highRight = Solid(0.1, 0.7, 0.2, 80, 100);
};

DragImages& Images() {
    static DragImages* images = new DragImages;
    return *images;
}

ui::Image* PlaceImage(ui::Screen& screen, const char* id, cairo_surface_t* image, float x, float y) {
    ui::Image* layer = screen.Add(std::make_unique<ui::Image>(id));
    layer->image = image;
    layer->x = x;
    layer->y = y;
    layer->w = static_cast<float>(cairo_image_surface_get_width(image));
    layer->h = static_cast<float>(cairo_image_surface_get_height(image));
    return layer;
}

// A 600x400 screen built in code: its background frame drags the window from
// the strip along its top; a red block near the bottom-left and a green one
// near the top-right tell up from down in the pictures.
std::unique_ptr<ui::Screen> DragScreen(MacApp& app) {
    auto screen = std::make_unique<ui::Screen>("screen.drag");
    ui::Frame* frame = screen->Add(std::make_unique<ui::Frame>("background"));
    frame->image = Images().background.get();
    frame->w = kWidth;
    frame->h = kHeight;
    frame->box = ui::Box{0, kHeight - kStripHeight, kWidth, kStripHeight};
    frame->dragCallback = [&app](float x, float y) { app.DragWindow(x, y); };
    PlaceImage(*screen, "strip", Images().strip.get(), 0, kHeight - kStripHeight);
    PlaceImage(*screen, "low-left", Images().lowLeft.get(), 20, 20);
    PlaceImage(*screen, "high-right", Images().highRight.get(), 480, 250);
    return screen;
}

// The number of pixels whose colour differs; the frames must be opaque and of one size.
int DifferingPixels(cairo_surface_t* headless, cairo_surface_t* grabbed, int* transparent) {
    *transparent = 0;
    if (cairo_surface_status(grabbed) != CAIRO_STATUS_SUCCESS ||
        cairo_image_surface_get_width(grabbed) != cairo_image_surface_get_width(headless) ||
        cairo_image_surface_get_height(grabbed) != cairo_image_surface_get_height(headless))
        return -1;
    cairo_surface_flush(headless);
    cairo_surface_flush(grabbed);
    const auto at = [](cairo_surface_t* s, int x, int y) {
        const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
        return reinterpret_cast<const uint32_t*>(row)[x];
    };
    int differing = 0;
    for (int y = 0; y < cairo_image_surface_get_height(headless); ++y) {
        for (int x = 0; x < cairo_image_surface_get_width(headless); ++x) {
            const uint32_t want = at(headless, x, y);
            if ((want >> 24) != 0xFF)
                ++*transparent;
            differing += (want & 0xFFFFFF) != (at(grabbed, x, y) & 0xFFFFFF);
        }
    }
    return differing;
}

// Where a frame in the layer's bottom-left points is on the 900-high root window.
XRect OnServer(const Rect& frame) {
    return XRect{static_cast<int>(frame.x), static_cast<int>(900 - frame.y - frame.height),
                 static_cast<int>(frame.width), static_cast<int>(frame.height)};
}

class ShellWindowX11 : public zn::xharness::GtkX11Test {};

TEST_F(ShellWindowX11, TheDragStripMovesTheWindowByThePointersDeltaBelowTheWorkAreasTop) {
    zn::standin::SetBootstrapScript(BootstrapScript().WaitFor("FinishInstallConfiguration"), true);
    BootstrapperAppDelegate delegate(*layer_);
    delegate.AwakeFromNib();
    MacApp& app = *delegate.macApp();
    app.SetScreenLoader([&app](const std::string&) { return DragScreen(app); });
    zn::platform::Window& window = *delegate.window();

    // A 300x200 window grows evenly to the screen's size.
    window.SetContentSize({300, 200});
    window.SetFrameOrigin({500, 300});
    app.ShowScreen("drag");
    ASSERT_EQ(window.Frame(), (Rect{350, 200, kWidth, kHeight}));
    unsigned long xid = 0;
    ASSERT_TRUE(PumpUntil([&] {
        xid = server_->FindWindow(app.GetWindowTitle());
        return xid != 0 && server_->Viewable(xid) && server_->Geometry(xid) == OnServer(window.Frame());
    })) << "the window never showed at its frame";

    // What the server shows equals the headless frame of the same view.
    zn::platform::HeadlessWindowLayer headlessLayer(0);
    auto headlessWindow = headlessLayer.CreateWindow({kWidth, kHeight}, delegate.view());
    Surface headless(static_cast<zn::platform::HeadlessWindow&>(*headlessWindow).Render());
    const std::string png = folder_->path() + "/window.png";
    int differing = -1, transparent = -1;
    const bool same = PumpUntil([&] {
        if (server_->GrabRootPng(server_->Geometry(xid), png) != 0)
            return false;
        Surface grabbed(cairo_image_surface_create_from_png(png.c_str()));
        return (differing = DifferingPixels(headless.get(), grabbed.get(), &transparent)) == 0;
    });
    EXPECT_TRUE(same) << differing << " pixels differ";
    EXPECT_EQ(transparent, 0);

    // Each drag presses in the strip, moves and releases; the window follows
    // the pointer, except that its top stops at the work area's top (the
    // screen's, as no panel runs here).
    struct Drag {
        const char* what;
        int dx;  // the pointer's move on the root window (y down)
        int dy;
        XRect after;
    } drags[] = {
        {"down and right", 40, 60, {390, 360, kWidth, kHeight}},
        {"up by less than the room above", -90, -200, {300, 160, kWidth, kHeight}},
        {"up past the top", 0, -400, {300, 0, kWidth, kHeight}},
        {"left past the screen's edge", -600, 0, {-300, 0, kWidth, kHeight}},
        {"right past the screen's edge", 1000, 50, {700, 50, kWidth, kHeight}},
    };
    for (const Drag& drag : drags) {
        SCOPED_TRACE(drag.what);
        const XRect before = server_->Geometry(xid);
        // The strip's middle, or its visible part's when the window sticks out.
        const int grabX =
            std::max(before.x, 0) + (std::min(before.x + kWidth, 1440) - std::max(before.x, 0)) / 2;
        const int grabY = before.y + kStripHeight / 2;
        server_->MovePointer(grabX, grabY);
        server_->Button(1, true);
        Settle();
        server_->MovePointer(grabX + drag.dx, grabY + drag.dy);
        Settle();
        server_->Button(1, false);
        EXPECT_TRUE(PumpUntil([&] { return server_->Geometry(xid) == drag.after; }))
            << server_->Geometry(xid).x << "," << server_->Geometry(xid).y;
        EXPECT_EQ(OnServer(window.Frame()), drag.after);
    }

    app.bootstrap().RequestExit();
}

// The texts of a message dialog's labels, in order.
std::vector<std::string> LabelTexts(GtkDialog* dialog) {
    std::vector<std::string> texts;
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* item = children; item; item = item->next) {
        if (GTK_IS_LABEL(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            texts.emplace_back(gtk_label_get_text(GTK_LABEL(item->data)));
    }
    g_list_free(children);
    return texts;
}

// What the run did, in order: the screens shown, the UI states after each
// tick, the first quit request, the worker's end, the loop's return and the
// Bootstrap's destruction. The worker's events arrive on its own thread.
class RunRecord : public ShellHooks {
  public:
    void ControllerMade(MacApp& app) override {
        app.SetScreenLoader(
            [](const std::string& name) { return std::make_unique<ui::Screen>("screen." + name); });
    }
    void ScreenShown(MacApp& app) override {
        Add("shown " + app.currentScreenName() +
            (app.owner().window()->IsVisible() ? " visible" : " hidden"));
    }
    void AfterTick(MacApp& app) override {
        ++ticks;
        // A tick that sees the quit request may already have acted on it.
        if (app.IsQuitRequested() && !quit_) {
            quit_ = true;
            Add("quit requested");
        }
        if (app.uiState() != state_) {
            state_ = app.uiState();
            Add("state " + std::to_string(state_));
        }
    }
    void LoopReturned() override { Add("loop returned"); }
    void Add(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    int ticks = 0;

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    int state_ = -1;
    bool quit_ = false;
};

TEST_F(ShellWindowX11, ANativeErrorsAlertShowsItsTextVerbatimWhileTicksGoOnAndReturnEndsTheRun) {
    static constexpr char kText[] = "100% %s %n %x {a}";
    zn::test::ScopedEnv tick("ZENTROVE_CONTROLLER_TICK_MS", "20");
    RunRecord record;
    zn::standin::SetEventSink([&record](const std::string& event) {
        if (event == "MarkWorkerDone" || event == "~Bootstrap")
            record.Add(event);
    });
    zn::standin::SetBootstrapScript(
        BootstrapScript()
            .Then([](GuiController& gui) { gui.ShowError("BLZBTS00042", kText, true); })
            .WaitFor("FinishInstallConfiguration"),
        true);
    auto delegate = std::make_unique<BootstrapperAppDelegate>(*layer_, std::vector<ShellHooks*>{&record});

    // Watches the alert from a timer of its own: once the alert has been up
    // for three ticks it is read, then dismissed with Return.
    struct Watch {
        bool seen = false;
        bool dismissed = false;
        int ticksAtOpen = 0;
        int ticksWhileUp = 0;
        bool windowShown = false;  // the main window, while the alert is up
        std::vector<std::string> labels;
    } watch;
    std::string title;
    const int timer = layer_->AddRepeatingTimer(10, [&] {
        GtkDialog* dialog = OpenDialog();
        if (!dialog || watch.dismissed)
            return;
        if (!watch.seen) {
            watch.seen = true;
            watch.ticksAtOpen = record.ticks;
            title = delegate->macApp()->GetWindowTitle();
            gdk_display_flush(gdk_display_get_default());
            server_->Sync();
            const unsigned long xid = server_->FindWindow(title);
            watch.windowShown = delegate->window()->IsVisible() || (xid != 0 && server_->Viewable(xid));
            watch.labels = LabelTexts(dialog);
            record.Add("alert open");
            return;
        }
        if (record.ticks < watch.ticksAtOpen + 3)
            return;
        watch.ticksWhileUp = record.ticks - watch.ticksAtOpen;
        watch.dismissed = true;
        // Without a window manager the keyboard follows the pointer.
        GtkWidget* widget = GTK_WIDGET(dialog);
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
        server_->MovePointer(x + gtk_widget_get_allocated_width(widget) / 2,
                             y + gtk_widget_get_allocated_height(widget) / 2);
        record.Add("Return");
        EXPECT_TRUE(server_->TapKey(XK_Return));
    });
    // A run that went wrong is wound up instead of hanging the test.
    const guint guard = g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
            ADD_FAILURE() << "the run did not end";
            if (GtkDialog* dialog = OpenDialog())
                gtk_dialog_response(dialog, GTK_RESPONSE_OK);
            static_cast<BootstrapperAppDelegate*>(data)->macApp()->bootstrap().RequestExit();
            return G_SOURCE_CONTINUE;
        },
        delegate.get());

    EXPECT_EQ(delegate->Run(), 0);
    g_source_remove(guard);
    layer_->RemoveTimer(timer);
    EXPECT_TRUE(delegate->terminating());
    delegate.reset();
    zn::standin::SetEventSink({});

    ASSERT_TRUE(watch.seen) << "no alert opened";
    EXPECT_FALSE(watch.windowShown) << "the window stays up behind the alert";
    EXPECT_EQ(watch.labels, (std::vector<std::string>{title, kText}));
    EXPECT_GE(watch.ticksWhileUp, 3);
    EXPECT_TRUE(watch.dismissed);
    EXPECT_FALSE(OpenDialog());

    // The error screen (shown inside the tick that enters its state), the
    // alert, then quit, SHUTDOWN, the worker's end and the loop's return; the
    // Bootstrap goes last, once.
    const std::vector<std::string> events = record.events();
    const auto index = [&](const std::string& event) {
        return std::find(events.begin(), events.end(), event) - events.begin();
    };
    const std::vector<std::string> order = {"shown error visible", "state 7", "alert open",    "Return",
                                            "quit requested",      "state 8", "loop returned", "~Bootstrap"};
    for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_LT(index(order[i]), static_cast<long>(events.size())) << order[i];
        if (i > 0) {
            EXPECT_LT(index(order[i - 1]), index(order[i])) << order[i - 1] << " before " << order[i];
        }
    }
    EXPECT_LT(index("MarkWorkerDone"), index("loop returned"));
    EXPECT_EQ(std::count(events.begin(), events.end(), "~Bootstrap"), 1);
    EXPECT_EQ(events.back(), "~Bootstrap");
}

}  // namespace
