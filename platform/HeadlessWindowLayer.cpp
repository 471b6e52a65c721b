/*
 * Runs the window layer's timers, deferred callbacks, dialogs and windows in memory. FireNextTimer
 * is the common step: it picks the earliest timer, brings a fake clock up to its due time and
 * calls it. Advance, Run and open dialogs all repeat that step and drain the deferred callbacks
 * between firings. The layer keeps a bare pointer to the latest window, which the window clears
 * when destroyed, so the layer must outlive its windows.
 */
#include "platform/HeadlessWindowLayer.h"

#include <cairo.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace zn::platform {
namespace {

// The screen a headless run sees unless told otherwise: a common laptop
// panel with a 22-point menu bar along its top.
ScreenMetrics DefaultScreen() {
    ScreenMetrics metrics;
    metrics.frame = {0, 0, 1440, 900};
    metrics.menuBarHeight = 22;
    metrics.visibleFrame = {0, 0, 1440, 900 - 22};
    return metrics;
}

// Signed distance from `from` to `to` on a wrapping 32-bit clock.
int32_t Ahead(uint32_t to, uint32_t from) {
    // The unsigned difference wraps, so order survives the clock's overflow: from 0xFFFFFFFB to 5
    // gives 10. This holds while the two times are less than 2^31 ms apart, about 24 days.
    return static_cast<int32_t>(to - from);
}

}  // namespace

HeadlessWindowLayer::HeadlessWindowLayer(uint32_t start) : fakeNow_(start), screen_(DefaultScreen()) {}

HeadlessWindowLayer::HeadlessWindowLayer(std::function<uint32_t()> clock)
    : clock_(std::move(clock)), screen_(DefaultScreen()) {}

HeadlessWindowLayer::~HeadlessWindowLayer() = default;

uint32_t HeadlessWindowLayer::Now() const {
    return clock_ ? clock_() : fakeNow_.load();
}

int HeadlessWindowLayer::AddRepeatingTimer(uint32_t periodMs, std::function<void()> tick) {
    // Ids start at 1, which leaves 0 free to mean "no timer" in NextTimer and its callers.
    const int id = nextTimer_++;
    timers_[id] = Timer{periodMs, Now() + periodMs, std::move(tick)};
    return id;
}

void HeadlessWindowLayer::RemoveTimer(int id) {
    timers_.erase(id);
}

void HeadlessWindowLayer::RunLater(std::function<void()> callback) {
    later_.push_back(std::move(callback));
}

int HeadlessWindowLayer::NextTimer() const {
    int best = 0;
    const uint32_t now = Now();
    for (const auto& [id, timer] : timers_) {
        // The map runs in id order and the comparison is strict, so of two timers due together the
        // older one wins.
        if (!best || Ahead(timer.due, now) < Ahead(timers_.at(best).due, now))
            best = id;
    }
    return best;
}

void HeadlessWindowLayer::Fire(int id) {
    auto it = timers_.find(id);
    if (it == timers_.end())
        return;
    // The next due time counts from the last one, not from now, so a late timer keeps its rhythm:
    // due at 100 with period 30 and fired at 175, it is next due at 130. A zero period steps by 1,
    // or Advance would never get past its target. The step comes before the callback so that
    // timers fired from within it see the new time.
    it->second.due += it->second.period ? it->second.period : 1;
    // The callback may remove its own timer.
    std::function<void()> tick = it->second.tick;
    ++firing_;
    tick();
    --firing_;
}

bool HeadlessWindowLayer::FireNextTimer() {
    const int id = NextTimer();
    if (!id)
        return false;
    const uint32_t due = timers_[id].due;
    // The clock only moves forwards here; an overdue timer fires at the present time.
    if (!clock_ && Ahead(due, fakeNow_.load()) > 0)
        fakeNow_.store(due);
    Fire(id);
    return true;
}

void HeadlessWindowLayer::RunPending() {
    while (!later_.empty()) {
        // Taken off the queue before it runs, because the callback may add others or drain the
        // queue itself through a dialog.
        std::function<void()> callback = std::move(later_.front());
        later_.pop_front();
        callback();
    }
}

void HeadlessWindowLayer::Advance(uint32_t ms) {
    // The target is fixed before any callback can move the clock. From 0, Advance(100) with a 40
    // ms timer fires it at 40 and 80, then sets the clock to 100 and leaves the timer due at 120.
    const uint32_t target = Now() + ms;
    RunPending();
    for (int id = NextTimer(); id && Ahead(timers_[id].due, target) <= 0; id = NextTimer()) {
        FireNextTimer();
        RunPending();
    }
    // A dialog may have moved the clock past the target already.
    if (!clock_ && Ahead(target, fakeNow_.load()) > 0)
        fakeNow_.store(target);
    RunPending();
}

void HeadlessWindowLayer::Run() {
    // Forgets an earlier Quit, so only one made while the loop runs can end it.
    quit_ = false;
    while (!quit_) {
        RunPending();
        // A deferred callback may have asked to quit, and then no further timer may fire.
        if (quit_)
            break;
        const int id = NextTimer();
        if (!id)
            break;  // nothing could ever happen again
        if (clock_) {
            const int32_t wait = Ahead(timers_[id].due, Now());
            if (wait > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
        FireNextTimer();
    }
    // Callbacks queued by the last timer still run after a quit.
    RunPending();
}

void HeadlessWindowLayer::PassTicks(int ticks) {
    // Opened from inside a timer's callback: the timers stop while it is up.
    if (firing_ > 0)
        return;
    // The count covers timer events in total, not rounds of all timers: 3 ticks with timers of 10
    // and 25 ms started at 0 fire at 10, 20 and 25.
    for (int i = 0; i < ticks && FireNextTimer(); ++i)
        RunPending();
}

std::unique_ptr<Window> HeadlessWindowLayer::CreateWindow(Size contentSize, ViewDelegate& view) {
    auto window = std::make_unique<HeadlessWindow>(*this, contentSize, view);
    window_ = window.get();
    return window;
}

ChooserResult HeadlessWindowLayer::ChooseFolder(const std::string&, const std::string&, const std::string&,
                                                std::string* path) {
    ++choosersShown_;
    ChooserAnswer answer;
    if (!chooserAnswers_.empty()) {
        // With an empty script the default answer stands: cancelled, open for no ticks, and the
        // caller's path left untouched.
        answer = std::move(chooserAnswers_.front());
        chooserAnswers_.pop_front();
    }
    dialogOpen_ = true;
    PassTicks(answer.ticksOpen);
    dialogOpen_ = false;
    if (answer.result == ChooserResult::kChosen)
        *path = answer.path;
    return answer.result;
}

void HeadlessWindowLayer::ShowAlert(const std::string& title, const std::string& text) {
    // Recorded before the ticks pass, so timer callbacks that run while the alert is up already
    // find it in the list.
    alerts_.push_back({title, text});
    dialogOpen_ = true;
    PassTicks(alertTicks_);
    dialogOpen_ = false;
}

HeadlessWindow::HeadlessWindow(HeadlessWindowLayer& layer, Size contentSize, ViewDelegate& view)
    : layer_(layer), view_(view), frame_{0, 0, contentSize.width, contentSize.height} {}

HeadlessWindow::~HeadlessWindow() {
    // A newer window may have taken the place since, and its pointer must stay.
    if (layer_.window_ == this)
        layer_.window_ = nullptr;
}

// The origin is the lower left corner, so y has to give way: growing from 300 to 400 high takes y
// from 0 to -100 and keeps the top at 300. The shift needs the old height and so comes before the
// assignments.
void HeadlessWindow::SetContentSize(Size size) {
    // The top edge stays where it was, as a window that grows downwards would.
    frame_.y += frame_.height - size.height;
    frame_.width = size.width;
    frame_.height = size.height;
}

void HeadlessWindow::SetFrameOrigin(Point origin) {
    frame_.x = origin.x;
    frame_.y = origin.y;
}

void HeadlessWindow::Center() {
    SetFrameOrigin(CenteredOrigin(layer_.Screen().visibleFrame, {frame_.width, frame_.height}));
}

void HeadlessWindow::OrderFront() {
    visible_ = true;
    iconified_ = false;
}

void HeadlessWindow::Press(Point p) {
    // The pointer and the tracking areas are brought up to date first, so the view hears of an
    // entered area before the press.
    MoveTo(p);
    pressed_ = true;
    view_.MouseDown(p);
}

void HeadlessWindow::DragTo(Point p) {
    MoveTo(p);
    if (pressed_)
        view_.MouseDragged(p);
}

void HeadlessWindow::Release(Point p) {
    MoveTo(p);
    // A release without a press still moves the pointer but sends no MouseUp.
    if (!pressed_)
        return;
    pressed_ = false;
    view_.MouseUp(p);
}

void HeadlessWindow::MoveTo(Point p) {
    pointer_ = p;
    tracking_.PointerAt(p, view_);
}

void HeadlessWindow::Leave() {
    tracking_.PointerLeft(view_);
}

cairo_surface_t* HeadlessWindow::Render() {
    // The image has whole pixels, so a fraction is cut off, while Draw is still given the exact
    // height.
    const int width = static_cast<int>(frame_.width);
    const int height = static_cast<int>(frame_.height);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    view_.Draw(cr, frame_.height);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

int HeadlessWindow::WritePng(const std::string& path) {
    cairo_surface_t* surface = Render();
    // If the image could not be made, cairo hands back a surface in an error state, and that error
    // comes out here as the status.
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status == CAIRO_STATUS_SUCCESS)
        return 0;
    return status == CAIRO_STATUS_NO_MEMORY ? ENOMEM : EIO;
}

}  // namespace zn::platform
