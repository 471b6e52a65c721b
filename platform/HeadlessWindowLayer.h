// The window layer without a display: timers on a clock the owner may drive,
// a window model with configurable screen metrics, synthetic input through the
// same tracking emulation as the real backend, each frame drawn into a fresh
// ARGB32 image (writable as PNG), and dialogs that answer from a script.
//
// The clock is fake unless the layer is made with a real one: Advance(ms)
// moves it, firing the due timers in time order and running the "later"
// callbacks between them. With a real clock Run sleeps until the next timer.
// A dialog that is "open" for N ticks fires the next N timer events (moving a
// fake clock to each), unless it was opened from inside a timer's callback,
// which stops the timers as a nested modal loop would not.
//
// Main thread only; Now may be read from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "platform/TrackingAreas.h"
#include "platform/WindowLayer.h"

typedef struct _cairo_surface cairo_surface_t;

namespace zn::platform {

class HeadlessWindow;

class HeadlessWindowLayer final : public WindowLayer {
  public:
    struct ChooserAnswer {
        ChooserResult result = ChooserResult::kCancelled;
        std::string path;
        int ticksOpen = 0;
    };
    struct AlertRecord {
        std::string title;
        std::string text;
    };

    // A fake clock starting at `start` milliseconds.
    explicit HeadlessWindowLayer(uint32_t start = 0);
    // A real clock.
    explicit HeadlessWindowLayer(std::function<uint32_t()> clock);
    ~HeadlessWindowLayer() override;

    // Fake clock: moves it by `ms`, firing due timers in order.
    void Advance(uint32_t ms);
    // Moves a fake clock to the next timer event and fires it; false when
    // there is no timer.
    bool FireNextTimer();
    // Runs the pending "later" callbacks (and those they add).
    void RunPending();
    bool quitRequested() const { return quit_; }

    void SetScreen(const ScreenMetrics& metrics) { screen_ = metrics; }

    // The folder chooser's next answers, in order; without one it cancels.
    void QueueChooserAnswer(ChooserAnswer answer) { chooserAnswers_.push_back(std::move(answer)); }
    // Ticks each alert stays up.
    void SetAlertTicksOpen(int ticks) { alertTicks_ = ticks; }
    const std::vector<AlertRecord>& alerts() const { return alerts_; }
    int choosersShown() const { return choosersShown_; }
    // Whether a dialog is up now.
    bool dialogOpen() const { return dialogOpen_; }

    // The last window made, or null.
    HeadlessWindow* window() const { return window_; }

    uint32_t Now() const override;
    void Run() override;
    void Quit() override { quit_ = true; }
    int AddRepeatingTimer(uint32_t periodMs, std::function<void()> tick) override;
    void RemoveTimer(int id) override;
    void RunLater(std::function<void()> callback) override;
    ScreenMetrics Screen() const override { return screen_; }
    std::unique_ptr<Window> CreateWindow(Size contentSize, ViewDelegate& view) override;
    ChooserResult ChooseFolder(const std::string& title, const std::string& acceptLabel,
                               const std::string& startFolder, std::string* path) override;
    void ShowAlert(const std::string& title, const std::string& text) override;

  private:
    friend class HeadlessWindow;
    struct Timer {
        uint32_t period;
        uint32_t due;  // on the layer's clock, compared as a difference from now
        std::function<void()> tick;
    };
    // The timer due first (ties by id); 0 when none.
    int NextTimer() const;
    void Fire(int id);
    void PassTicks(int ticks);

    std::function<uint32_t()> clock_;  // empty for the fake clock
    std::atomic<uint32_t> fakeNow_{0};
    std::map<int, Timer> timers_;
    int nextTimer_ = 1;
    int firing_ = 0;  // depth of timer callbacks running now
    std::deque<std::function<void()>> later_;
    bool quit_ = false;
    ScreenMetrics screen_;
    std::deque<ChooserAnswer> chooserAnswers_;
    int choosersShown_ = 0;
    int alertTicks_ = 0;
    std::vector<AlertRecord> alerts_;
    bool dialogOpen_ = false;
    HeadlessWindow* window_ = nullptr;
};

class HeadlessWindow final : public Window {
  public:
    HeadlessWindow(HeadlessWindowLayer& layer, Size contentSize, ViewDelegate& view);
    ~HeadlessWindow() override;

    // Synthetic input, in view coordinates. A press, then moves with the
    // button held (drags), then the release.
    void Press(Point p);
    void DragTo(Point p);
    void Release(Point p);
    // The pointer moves inside the window, or leaves it.
    void MoveTo(Point p);
    void Leave();
    bool Type(Key key) { return view_.KeyDown(key); }
    void RequestClose() { view_.CloseRequested(); }

    // Draws a frame into a fresh image of the content size; the caller owns
    // it (cairo_surface_destroy).
    cairo_surface_t* Render();
    // Renders a frame into a PNG file; 0 or an errno-like reason.
    int WritePng(const std::string& path);
    int redrawsAsked() const { return redraws_; }
    size_t trackingRectCount() const { return tracking_.size(); }

    void SetTitle(const std::string& title) override { title_ = title; }
    std::string Title() const override { return title_; }
    void SetContentSize(Size size) override;
    Rect Frame() const override { return frame_; }
    void SetFrameOrigin(Point origin) override;
    void Center() override;
    void OrderFront() override;
    void OrderOut() override { visible_ = false; }
    bool IsVisible() const override { return visible_; }
    void Iconify() override { iconified_ = true; }
    void Deiconify() override { iconified_ = false; }
    bool IsIconified() const override { return iconified_; }
    void SetNeedsDisplay() override { ++redraws_; }
    int AddTrackingRect(Rect rect) override { return tracking_.Add(rect); }
    void RemoveTrackingRects() override { tracking_.Clear(); }
    Point PointerPosition() const override { return pointer_; }

  private:
    HeadlessWindowLayer& layer_;
    ViewDelegate& view_;
    Rect frame_;
    std::string title_;
    bool visible_ = false;
    bool iconified_ = false;
    bool pressed_ = false;
    int redraws_ = 0;
    Point pointer_;
    TrackingAreas tracking_;
};

}  // namespace zn::platform
