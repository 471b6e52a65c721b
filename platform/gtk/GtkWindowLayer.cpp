/*
 * Runs windows, timers and modal dialogs on GTK's main loop and turns GTK's top-left coordinates
 * into the bottom-left ones of the interface. Each window keeps its wanted frame in frame_, and
 * Place pushes that to GTK after a change; GTK's moves are not read back. Input arrives through
 * the static signal handlers, which convert the point with ToView, update the tracking rectangles
 * and then call the view. Heap callbacks handed to GLib are freed by its destroy notifications. A
 * layer must be opened before any window is made, since opening initialises GTK.
 */
#include "platform/gtk/GtkWindowLayer.h"

#include <gtk/gtk.h>

namespace zn::platform {
namespace {

// Null when the display has no monitor at all, so both callers test the result.
GdkMonitor* PrimaryMonitor() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // A server without a primary output (no RandR set-up) still has a first.
    return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

// Stays all zero without a monitor; Place then computes from a screen of no size.
GdkRectangle MonitorGeometry() {
    GdkRectangle geometry{0, 0, 0, 0};
    if (GdkMonitor* monitor = PrimaryMonitor())
        gdk_monitor_get_geometry(monitor, &geometry);
    return geometry;
}

// Returning G_SOURCE_REMOVE makes GLib drop the source, which calls DeleteCallback; the callback
// must not be deleted here as well.
gboolean RunOnce(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void DeleteCallback(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

// Owned by its GLib source from AddRepeatingTimer until Drop. The layer pointer is raw, so the
// layer's destructor has to remove the timers that are left.
struct GtkWindowLayer::Timer {
    GtkWindowLayer* layer;
    int id;
    std::function<void()> tick;

    static gboolean Fire(gpointer data) {
        // GLib holds the callback data while it runs, so a tick may remove
        // its own timer.
        static_cast<Timer*>(data)->tick();
        return G_SOURCE_CONTINUE;
    }
    // The one place that forgets the id and frees the timer. When a tick removes its own timer,
    // GLib calls this after the tick returns, so the running function is not destroyed under
    // itself.
    static void Drop(gpointer data) {
        Timer* timer = static_cast<Timer*>(data);
        timer->layer->timers_.erase(timer->id);
        delete timer;
    }
};

std::unique_ptr<GtkWindowLayer> GtkWindowLayer::Open(std::function<uint32_t()> clock) {
    if (!gtk_init_check(nullptr, nullptr))
        return nullptr;
    // Now calls the clock unchecked, so an empty one is replaced. GLib counts microseconds:
    // 5,000,000 becomes 5000 ms, and the cast wraps after about 49.7 days.
    if (!clock)
        clock = [] { return static_cast<uint32_t>(g_get_monotonic_time() / 1000); };
    return std::unique_ptr<GtkWindowLayer>(new GtkWindowLayer(std::move(clock)));
}

GtkWindowLayer::GtkWindowLayer(std::function<uint32_t()> clock) : clock_(std::move(clock)) {}

GtkWindowLayer::~GtkWindowLayer() {
    // Drop erases from timers_ during each removal; looping over timers_ itself would invalidate
    // the iterator in use.
    const std::set<int> timers = timers_;  // each removal erases its id
    for (int id : timers)
        g_source_remove(static_cast<guint>(id));
}

uint32_t GtkWindowLayer::Now() const {
    return clock_();
}

void GtkWindowLayer::Run() {
    ++loops_;
    gtk_main();
    --loops_;
}

// GTK complains when told to quit with no main loop running, hence the count. Only the innermost
// Run ends; a dialog's own loop is not counted and is not ended by this.
void GtkWindowLayer::Quit() {
    if (loops_ > 0)
        gtk_main_quit();
}

int GtkWindowLayer::AddRepeatingTimer(uint32_t periodMs, std::function<void()> tick) {
    // The id is known only once GLib has the source, so it starts as 0 and is filled in below. No
    // tick can come in between, because timeouts fire from the main loop on this same thread.
    Timer* timer = new Timer{this, 0, std::move(tick)};
    const guint id = g_timeout_add_full(G_PRIORITY_DEFAULT, periodMs, &Timer::Fire, timer, &Timer::Drop);
    timer->id = static_cast<int>(id);
    timers_.insert(timer->id);
    return timer->id;
}

void GtkWindowLayer::RemoveTimer(int id) {
    if (timers_.count(id))
        g_source_remove(static_cast<guint>(id));
}

void GtkWindowLayer::RunLater(std::function<void()> callback) {
    // Default priority puts the callback level with timers and input and ahead of pending redraws,
    // unlike GLib's usual idle priority.
    g_idle_add_full(G_PRIORITY_DEFAULT, RunOnce, new std::function<void()>(std::move(callback)),
                    DeleteCallback);
}

ScreenMetrics GtkWindowLayer::Screen() const {
    ScreenMetrics metrics;
    GdkMonitor* monitor = PrimaryMonitor();
    if (!monitor)
        return metrics;
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    metrics.frame = {0, 0, double(geometry.width), double(geometry.height)};
    // GDK gives both rectangles in desktop coordinates with y down. For a 1920x1080 monitor at 0,0
    // and a work area at y 30 of height 1010, the bottom gap is 1080 - 1040 = 40, so the visible
    // frame starts at y 40 and the menu bar is 30 high.
    metrics.visibleFrame = {double(work.x - geometry.x),
                            double((geometry.y + geometry.height) - (work.y + work.height)),
                            double(work.width), double(work.height)};
    // A panel along the top edge plays the menu bar.
    metrics.menuBarHeight = work.y - geometry.y;
    return metrics;
}

std::unique_ptr<Window> GtkWindowLayer::CreateWindow(Size contentSize, ViewDelegate& view) {
    return std::make_unique<GtkViewWindow>(*this, contentSize, view);
}

ChooserResult GtkWindowLayer::ChooseFolder(const std::string& title, const std::string& acceptLabel,
                                           const std::string& startFolder, std::string* path) {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                    GTK_RESPONSE_CANCEL, acceptLabel.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!startFolder.empty())
        gtk_file_chooser_set_current_folder(chooser, startFolder.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // Closing the dialog in any way other than accepting leaves this result. `path` is written
    // only for kChosen.
    ChooserResult result = ChooserResult::kCancelled;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // What is chosen may be no local file (a network location).
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
            *path = name;
            g_free(name);
            result = ChooserResult::kChosen;
        } else {
            result = ChooserResult::kNoFile;
        }
    }
    // The chooser is the dialog itself, so the file name has to be read before this.
    gtk_widget_destroy(dialog);
    return result;
}

void GtkWindowLayer::ShowAlert(const std::string& title, const std::string& text) {
    // Title and text are data: they go through "%s", never as formats.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    // The dialog was made without buttons, so this is its only one. The response is ignored:
    // closing the alert by other means counts the same.
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// The signal handlers of a window: the view hears of each in view coordinates.
struct GtkWindowSignals {
    static gboolean Draw(GtkWidget* area, cairo_t* cr, gpointer data) {
        GtkViewWindow* self = static_cast<GtkViewWindow*>(data);
        // Each frame starts empty, as a fresh image does.
        cairo_save(cr);
        // SOURCE replaces the pixels, alpha included; under the default OVER a fully transparent
        // paint would change nothing. The restore gives the view the default operator back.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        self->view_.Draw(cr, gtk_widget_get_allocated_height(area));
        return TRUE;
    }
    static gboolean ButtonPress(GtkWidget* area, GdkEventButton* event, gpointer data) {
        // A double or triple press arrives after its single presses: it is
        // not a press of its own.
        if (event->type != GDK_BUTTON_PRESS || event->button != 1)
            return FALSE;
        GtkViewWindow* self = static_cast<GtkViewWindow*>(data);
        // Keys are reported by the drawing area, so it must hold the focus to hear them.
        gtk_widget_grab_focus(area);
        self->view_.MouseDown(self->ToView(event->x, event->y));
        return TRUE;
    }
    // GTK keeps sending events to the area while the button is held, so a release may lie outside
    // the view, even at negative coordinates.
    static gboolean ButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
        if (event->button != 1)
            return FALSE;
        GtkViewWindow* self = static_cast<GtkViewWindow*>(data);
        self->view_.MouseUp(self->ToView(event->x, event->y));
        return TRUE;
    }
    static gboolean Motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
        GtkViewWindow* self = static_cast<GtkViewWindow*>(data);
        const Point p = self->ToView(event->x, event->y);
        // Tracking goes first, so the view has its exits and enters for this point before the drag
        // that may depend on them.
        self->tracking_.PointerAt(p, self->view_);
        if (event->state & GDK_BUTTON1_MASK)
            self->view_.MouseDragged(p);
        return TRUE;
    }
    // The view's answer is returned to GTK: false lets the key go on to other handlers.
    static gboolean KeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
        GtkViewWindow* self = static_cast<GtkViewWindow*>(data);
        switch (event->keyval) {
            case GDK_KEY_Return:
                return self->view_.KeyDown(Key::kReturn);
            case GDK_KEY_KP_Enter:
            case GDK_KEY_ISO_Enter:
                return self->view_.KeyDown(Key::kEnter);
            case GDK_KEY_q:
            // Shift or Caps Lock turns the key value into the capital, so both are matched.
            case GDK_KEY_Q:
                if (event->state & GDK_CONTROL_MASK)
                    return self->view_.KeyDown(Key::kQuit);
                return FALSE;
            default:
                return FALSE;
        }
    }
    // Updates the rectangles at once, without waiting for the first motion inside the window.
    static gboolean Enter(GtkWidget*, GdkEventCrossing* event, gpointer data) {
        GtkViewWindow* self = static_cast<GtkViewWindow*>(data);
        self->tracking_.PointerAt(self->ToView(event->x, event->y), self->view_);
        return FALSE;
    }
    static gboolean Leave(GtkWidget*, GdkEventCrossing* event, gpointer data) {
        if (event->detail == GDK_NOTIFY_INFERIOR)
            return FALSE;  // into a child window: still inside
        GtkViewWindow* self = static_cast<GtkViewWindow*>(data);
        self->tracking_.PointerLeft(self->view_);
        return FALSE;
    }
    static gboolean Delete(GtkWidget*, GdkEvent*, gpointer data) {
        // The window stays; the view decides what a close request means.
        static_cast<GtkViewWindow*>(data)->view_.CloseRequested();
        // TRUE stops GTK's default handling, which would destroy the window while this object
        // still points to it.
        return TRUE;
    }
    // The only writer of iconified_, so IsIconified changes when this event arrives, not when
    // Iconify is called.
    static gboolean WindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        static_cast<GtkViewWindow*>(data)->iconified_ =
            (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }
};

GtkViewWindow::GtkViewWindow(GtkWindowLayer& layer, Size contentSize, ViewDelegate& view)
    : layer_(layer), view_(view), frame_{0, 0, contentSize.width, contentSize.height} {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    // A toplevel that cannot be resized takes its size from its child's request, which is why
    // SetContentSize only changes the area's request.
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);
    // The visual must be chosen before the window is realised by its first showing. Without an
    // RGBA visual the default one stays.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
        gtk_widget_set_visual(window_, visual);

    area_ = gtk_drawing_area_new();
    gtk_widget_set_can_focus(area_, TRUE);
    gtk_widget_set_size_request(area_, int(contentSize.width), int(contentSize.height));
    // A drawing area does not receive these events unless asked. Plain pointer motion is included
    // because hovering needs it with no button held.
    gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_KEY_PRESS_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    gtk_container_add(GTK_CONTAINER(window_), area_);

    // The handlers receive a raw pointer to this object; destroying the toplevel in the destructor
    // ends the connections.
    g_signal_connect(area_, "draw", G_CALLBACK(GtkWindowSignals::Draw), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(GtkWindowSignals::ButtonPress), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(GtkWindowSignals::ButtonRelease), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(GtkWindowSignals::Motion), this);
    g_signal_connect(area_, "key-press-event", G_CALLBACK(GtkWindowSignals::KeyPress), this);
    g_signal_connect(area_, "enter-notify-event", G_CALLBACK(GtkWindowSignals::Enter), this);
    g_signal_connect(area_, "leave-notify-event", G_CALLBACK(GtkWindowSignals::Leave), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(GtkWindowSignals::Delete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(GtkWindowSignals::WindowState), this);
    Place();
}

GtkViewWindow::~GtkViewWindow() {
    gtk_widget_destroy(window_);
}

void GtkViewWindow::SetTitle(const std::string& title) {
    title_ = title;
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void GtkViewWindow::SetContentSize(Size size) {
    // The top edge stays where it was, as X11 keeps a window's top-left.
    frame_.y += frame_.height - size.height;
    // The line above needs the old height, so it comes first. With y 100 and height 300, a new
    // height of 200 gives y 200, and the top stays at 400.
    frame_.width = size.width;
    frame_.height = size.height;
    gtk_widget_set_size_request(area_, int(size.width), int(size.height));
    Place();
}

void GtkViewWindow::SetFrameOrigin(Point origin) {
    frame_.x = origin.x;
    frame_.y = origin.y;
    Place();
}

void GtkViewWindow::Center() {
    // In a visible frame at 0,40 of 1920x1010, a 400x300 window gets x 760 and y 40 + 355 = 395.
    SetFrameOrigin(CenteredOrigin(layer_.Screen().visibleFrame, {frame_.width, frame_.height}));
}

void GtkViewWindow::Place() {
    const GdkRectangle monitor = MonitorGeometry();
    // GTK wants the top-left corner in desktop coordinates. On a 1080-high monitor at 0,0, a frame
    // with y 395 and height 300 goes to 1080 - 395 - 300 = 385.
    gtk_window_move(GTK_WINDOW(window_), monitor.x + int(frame_.x),
                    monitor.y + monitor.height - int(frame_.y) - int(frame_.height));
}

void GtkViewWindow::OrderFront() {
    // Shows the drawing area too, which nothing else does.
    gtk_widget_show_all(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_grab_focus(area_);
}

void GtkViewWindow::OrderOut() {
    gtk_widget_hide(window_);
}

bool GtkViewWindow::IsVisible() const {
    // Tells whether the window is shown, so it stays true while iconified or covered.
    return gtk_widget_get_visible(window_);
}

void GtkViewWindow::Iconify() {
    // Only a window manager iconifies; the state follows its answer.
    gtk_window_iconify(GTK_WINDOW(window_));
}

void GtkViewWindow::Deiconify() {
    gtk_window_deiconify(GTK_WINDOW(window_));
}

void GtkViewWindow::SetNeedsDisplay() {
    // Only queues the paint: Draw runs later from the main loop, and repeated requests before then
    // merge.
    gtk_widget_queue_draw(area_);
}

Point GtkViewWindow::ToView(double x, double y) const {
    // Uses the height GTK allocated, the same one Draw hands to the view, so input and painting
    // agree. In a 300-high area, GDK y 10 becomes 290.
    return {x, gtk_widget_get_allocated_height(area_) - y};
}

Point GtkViewWindow::PointerPosition() const {
    GdkWindow* window = gtk_widget_get_window(area_);
    // There is no GDK window until the area is realised, so a window not yet shown reports 0,0.
    // Once it exists, a pointer outside the view gives coordinates outside its bounds.
    if (!window)
        return {};
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    double x = 0, y = 0;
    gdk_window_get_device_position_double(window, pointer, &x, &y, nullptr);
    return ToView(x, y);
}

}  // namespace zn::platform
