// The window layer: what the interface needs of a windowing system, shaped by
// its controller and its screens. A clock, a main loop with repeating timers
// and "run once later" callbacks, the screen's metrics, one hidden borderless
// window whose view draws with cairo, and two modal dialogs (a folder chooser
// and an alert). Two backends implement it: a real one on the desktop and a
// headless one (platform/HeadlessWindowLayer.h) for tests and headless runs.
//
// Coordinates: every point, size and frame here is in bottom-left
// coordinates (screen and view y grow upwards); a backend converts only where
// it meets its system (drawing, input, window placement).
//
// Ownership: the caller owns the layer and every window it makes; a window
// keeps a reference to its view delegate, which must outlive it. Threads: the
// main thread only, except Now, which any thread may read.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct _cairo cairo_t;

namespace zn::platform {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// A rectangle by its bottom-left corner and its size.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
    // Half-open on the top and right edges, so two adjacent rectangles never
    // both hold a point.
    bool Contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
};

// The origin, in whole points, that centres a frame of `size` in `area`.
inline Point CenteredOrigin(const Rect& area, Size size) {
    return {std::floor(area.x + (area.width - size.width) / 2),
            std::floor(area.y + (area.height - size.height) / 2)};
}

struct ScreenMetrics {
    Rect frame;         // the primary monitor
    Rect visibleFrame;  // the frame less the menu bar
    double menuBarHeight = 0;
};

// kQuit is Ctrl+Q, the key of the application menu's Quit item.
enum class Key { kReturn, kEnter, kQuit };

// What a window's view is told. Points are in view coordinates (y up).
class ViewDelegate {
  public:
    virtual ~ViewDelegate() = default;
    // Paints the whole view; `cr` has its origin at the view's top-left corner
    // as cairo has it, and `viewHeight` lets the delegate flip its y.
    virtual void Draw(cairo_t* cr, double viewHeight) = 0;
    virtual void MouseDown(Point) {}
    virtual void MouseDragged(Point) {}
    virtual void MouseUp(Point) {}
    // The pointer entered or left a tracking rectangle (by its id).
    virtual void MouseEntered(int) {}
    virtual void MouseExited(int) {}
    // True when the key was handled.
    virtual bool KeyDown(Key) { return false; }
    // The window's close control, or the window manager's close request. The
    // window stays open; the delegate decides.
    virtual void CloseRequested() {}
};

class Window {
  public:
    virtual ~Window() = default;
    virtual void SetTitle(const std::string& title) = 0;
    virtual std::string Title() const = 0;
    // The size of the view; the window's frame follows it.
    virtual void SetContentSize(Size size) = 0;
    // The frame in screen coordinates (bottom-left origin).
    virtual Rect Frame() const = 0;
    virtual void SetFrameOrigin(Point origin) = 0;
    // Centres the window in the visible frame.
    virtual void Center() = 0;
    virtual void OrderFront() = 0;
    virtual void OrderOut() = 0;
    virtual bool IsVisible() const = 0;
    virtual void Iconify() = 0;
    virtual void Deiconify() = 0;
    virtual bool IsIconified() const = 0;
    // Asks for a redraw of the whole view.
    virtual void SetNeedsDisplay() = 0;
    // Tracking rectangles in view coordinates; the id comes back with each
    // enter and exit. Removing them all exits none.
    virtual int AddTrackingRect(Rect rect) = 0;
    virtual void RemoveTrackingRects() = 0;
    // The pointer in view coordinates.
    virtual Point PointerPosition() const = 0;
};

enum class ChooserResult {
    kChosen,     // `path` holds the folder
    kCancelled,  // the user cancelled
    kNoFile,     // accepted, but what was chosen is no local file
};

class WindowLayer {
  public:
    virtual ~WindowLayer() = default;

    // Milliseconds since boot (or the fake clock's time), wrapping at 32 bits.
    virtual uint32_t Now() const = 0;

    // Runs the main loop until Quit.
    virtual void Run() = 0;
    virtual void Quit() = 0;
    // A timer that calls `tick` every `periodMs` until removed; ids are never 0.
    virtual int AddRepeatingTimer(uint32_t periodMs, std::function<void()> tick) = 0;
    virtual void RemoveTimer(int id) = 0;
    // Runs `callback` once, from the main loop, after the current callback
    // returns.
    virtual void RunLater(std::function<void()> callback) = 0;

    virtual ScreenMetrics Screen() const = 0;
    // A hidden, borderless, titled window of the given content size.
    virtual std::unique_ptr<Window> CreateWindow(Size contentSize, ViewDelegate& view) = 0;

    // Modal dialogs. While one is up the timers keep firing, unless it was
    // opened from inside a timer's callback.
    virtual ChooserResult ChooseFolder(const std::string& title, const std::string& acceptLabel,
                                       const std::string& startFolder, std::string* path) = 0;
    virtual void ShowAlert(const std::string& title, const std::string& text) = 0;
};

}  // namespace zn::platform
