// The window layer on the desktop: GTK 3 on X11. One borderless, app-paintable
// toplevel per window (an RGBA visual when the screen has one) holding a
// single focusable drawing area that the view paints with cairo; repeating
// timers are GLib timeouts, "run once later" an idle callback; the folder
// chooser and the alert are GTK dialogs run modally with gtk_dialog_run, so a
// timer keeps firing while one is up unless the dialog was opened from inside
// that timer's own callback (GLib never re-enters a source that is running).
//
// Coordinates follow WindowLayer.h: screen points have their origin at the
// primary monitor's bottom-left corner. The layer converts where it meets GTK:
// drawing (the view gets cairo's top-left origin and its height), input (view
// y = height - GDK y) and placement (X11 y = monitor height - y - height).
//
// Input: button 1 only (double and triple presses are not reported again);
// motion with button 1 held is a drag; Return, keypad Enter, ISO Enter and
// Ctrl+Q are the only keys reported, every other key goes on to GTK. The window manager's
// close request goes to the view and the window stays open. GTK has no
// tracking rectangles: TrackingAreas keeps them, fed by every motion, enter
// and leave event.
//
// Main thread only (the thread that opened the layer); Now may be read from
// any thread. The layer must outlive its windows.
#pragma once

#include <functional>
#include <memory>
#include <set>

#include "platform/TrackingAreas.h"
#include "platform/WindowLayer.h"

typedef struct _GtkWidget GtkWidget;

namespace zn::platform {

class GtkWindowLayer final : public WindowLayer {
  public:
    // Opens the default display (gtk_init_check); null when there is none.
    // `clock` defaults to GLib's monotonic clock in milliseconds.
    static std::unique_ptr<GtkWindowLayer> Open(std::function<uint32_t()> clock = {});
    ~GtkWindowLayer() override;

    uint32_t Now() const override;
    void Run() override;
    void Quit() override;
    int AddRepeatingTimer(uint32_t periodMs, std::function<void()> tick) override;
    void RemoveTimer(int id) override;
    void RunLater(std::function<void()> callback) override;
    ScreenMetrics Screen() const override;
    std::unique_ptr<Window> CreateWindow(Size contentSize, ViewDelegate& view) override;
    ChooserResult ChooseFolder(const std::string& title, const std::string& acceptLabel,
                               const std::string& startFolder, std::string* path) override;
    void ShowAlert(const std::string& title, const std::string& text) override;

  private:
    struct Timer;
    explicit GtkWindowLayer(std::function<uint32_t()> clock);

    std::function<uint32_t()> clock_;
    // The timeouts still installed, so that removing one twice (or one GLib
    // already dropped) is harmless.
    std::set<int> timers_;
    int loops_ = 0;  // depth of Run
};

class GtkViewWindow final : public Window {
  public:
    GtkViewWindow(GtkWindowLayer& layer, Size contentSize, ViewDelegate& view);
    ~GtkViewWindow() override;

    void SetTitle(const std::string& title) override;
    std::string Title() const override { return title_; }
    void SetContentSize(Size size) override;
    Rect Frame() const override { return frame_; }
    void SetFrameOrigin(Point origin) override;
    void Center() override;
    void OrderFront() override;
    void OrderOut() override;
    bool IsVisible() const override;
    void Iconify() override;
    void Deiconify() override;
    bool IsIconified() const override { return iconified_; }
    void SetNeedsDisplay() override;
    int AddTrackingRect(Rect rect) override { return tracking_.Add(rect); }
    void RemoveTrackingRects() override { tracking_.Clear(); }
    Point PointerPosition() const override;

  private:
    // The signal handlers (GtkWindowLayer.cpp).
    friend struct GtkWindowSignals;

    // A GDK point of the drawing area in view coordinates.
    Point ToView(double x, double y) const;
    // Moves the toplevel to where frame_ says.
    void Place();

    GtkWindowLayer& layer_;
    ViewDelegate& view_;
    GtkWidget* window_ = nullptr;
    GtkWidget* area_ = nullptr;
    Rect frame_;
    std::string title_;
    bool iconified_ = false;
    TrackingAreas tracking_;
};

}  // namespace zn::platform
