/*
 * Drives a GuiController on a headless clock and checks which ticks change its state, which window
 * and alert events follow, and what progress, texts and log lines result. InChild sets the root
 * and the mode, builds the layer and a controller ticked by a repeating timer, runs a test's body
 * and passes the body's string back through a file, since the child's variables do not reach the
 * parent. The bodies therefore describe what they saw and leave the comparing to the parent. Play
 * is the body for the table of timed actions, while other tests advance the layer themselves. The
 * text resolution test needs no controller and starts its child directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/CommandLine.h"
#include "bootstrapper/GuiController.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/tests/TestController.h"
#include "core/log/Log.h"
#include "platform/HeadlessWindowLayer.h"
#include "tools/testsupport/TestSupport.h"
#include "ui/Screen.h"

namespace {

using Bootstrapper::GuiController;
using zn::platform::HeadlessWindowLayer;
using zn::test::ChildStatus;
using zn::test::ReadFile;
using zn::test::RunInChild;
using zn::test::TempDir;
using zn::test::TestController;
using zn::test::WriteFile;

// The tick period. The expected traces are worked out from it (1650 is the fifth tick), so another
// value here means working out those times again.
constexpr uint32_t kTickMs = 330;

// Runs `body` in a child (the Bootstrap's settings, log and command line are
// process-wide) with a controller in the given mode, its clock starting at
// `start`; `body` returns a trace, compared in the parent.
std::string InChild(const TempDir& dir, const char* mode, uint32_t start,
                    const std::function<std::string(HeadlessWindowLayer&, TestController&)>& body) {
    const std::string out = dir / "trace";
    ChildStatus status = RunInChild([&] {
        // The root and the mode go in before the controller is built, so that they are already in
        // place when its constructor runs.
        setenv("ZENTROVE_PLATFORM_ROOT", dir.path().c_str(), 1);
        Bootstrapper::GetInstallerCommandLine().Parse({std::string("--mode=") + mode});
        HeadlessWindowLayer layer(start);
        std::string trace;
        {
            // The controller takes its clock from the layer and so is built after it and destroyed
            // before it. The timer's callback holds the controller by reference, so the layer must
            // not be advanced once this block has ended.
            TestController controller(layer);
            controller.timer = layer.AddRepeatingTimer(kTickMs, [&] { controller.Tick(); });
            trace = body(layer, controller);
        }
        WriteFile(out, trace);
        return 0;
    });
    // An ASSERT cannot stand here, since it needs a function that returns void; the trace is read
    // even after a failed exit.
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
    return ReadFile(out);
}

// Ticks until `until` ms after the clock's start, writing "<ms>:<state>" at each state
// change, and the platform events as they come.
std::string Play(HeadlessWindowLayer& layer, TestController& controller, uint32_t until,
                 const std::map<uint32_t, std::function<void()>>& at = {}) {
    std::ostringstream trace;
    int state = controller.uiState();
    size_t events = 0;
    // `t` counts from the clock's start, whatever value the clock had then, so no time may have
    // passed before the call. It ends on the first tick at or past `until`: 700 plays up to 990.
    for (uint32_t t = 0; t < until;) {
        uint32_t next = t + kTickMs;
        for (const auto& [when, action] : at) {
            // An action has to fall strictly between two ticks. The map yields the times in rising
            // order, so several can share one gap. An action set exactly on a tick, say at 660, is
            // not below this gap's end nor above the next one's start, and would not run.
            if (when > t && when < next) {
                layer.Advance(when - t);
                t = when;
                action();
            }
        }
        // Only the rest of the gap is left after an action: with one at 500, this advances 160 ms
        // to reach the tick at 660.
        layer.Advance(next - t);
        t = next;
        // The state is looked at only after a tick, so a change made by an action in the gap is
        // written under the tick that follows it, and of two changes in one gap only the last is
        // seen.
        if (controller.uiState() != state) {
            state = controller.uiState();
            trace << t << ":" << state << " ";
        }
        // The index is kept from one tick to the next, so each event is written once. Events come
        // after the state of the same tick, hence "1650:2 1650:ShowWindow bootstrap".
        for (; events < controller.events.size(); ++events)
            trace << t << ":" << controller.events[events] << " ";
    }
    return trace.str();
}

// States 2, 4 and 8 in these traces are the bootstrap, the splash and the shut-down. A time limit
// takes effect on the first tick at or past it: the launcher's 1500 ms end between the ticks at
// 1320 and 1650, so its window comes at 1650. Terminate follows state 8 by one tick.
TEST(GuiControllerTiming, StateChangesFallOnTheRightTicks) {
    struct Case {
        const char* what;
        const char* mode;
        // In the wrap case the clock starts 1000 ms short of 2^32 and passes zero between the
        // ticks at 990 and 1320, before the 1500 ms are over. The trace must equal that of the
        // start at 5000, so a plain comparison of clock values instead of elapsed time would fail
        // here.
        uint32_t start;
        // Takes the controller as an argument because it exists only later, inside the child; the
        // actions it returns keep a reference to it. Left empty when a case has no actions.
        std::function<std::map<uint32_t, std::function<void()>>(TestController&)> script;
        uint32_t until;
        const char* trace;
    } cases[] = {
        {"launcher stays invisible until 1500 ms",
         "launcher",
         5000,
         {},
         2000,
         "1650:2 1650:ShowWindow bootstrap "},
        {"the same across the 32-bit wrap",
         "launcher",
         0xFFFFFFFFu - 999,
         {},
         2000,
         "1650:2 1650:ShowWindow bootstrap "},
        {"setup shows bootstrap at the first tick", "setup", 0, {}, 700, "330:2 330:ShowWindow bootstrap "},
        {"launcher worker done at 1000 ms never shows a window", "launcher", 0,
         [](TestController& c) {
             // The worker ends before the 1500 ms are up, so the tick at 1320 goes straight to
             // state 8 and no ShowWindow appears.
             return std::map<uint32_t, std::function<void()>>{{1000, [&c] { c.MarkWorkerDone(); }}};
         },
         2400, "1320:8 1650:Terminate "},
        {"quit on bootstrap waits 1000 ms", "setup", 0,
         [](TestController& c) {
             // 1000 ms after the request at 500 is 1500, and the first tick past that is 1650.
             // Terminate then comes at 1980.
             return std::map<uint32_t, std::function<void()>>{{500, [&c] { c.RequestQuit(); }}};
         },
         2000, "330:2 330:ShowWindow bootstrap 1650:8 1980:Terminate "},
        {"quit on splash takes the next tick", "setup", 0,
         [](TestController& c) {
             // The request at 100 comes before the first tick, so state 4 is the first one seen.
             // Quitting from there has no 1000 ms wait: asked at 500, it takes effect at 660.
             return std::map<uint32_t, std::function<void()>>{
                 {100, [&c] { c.RequestUIState(Bootstrapper::UISTATE_RUNNING_INSTALL_INIT); }},
                 {500, [&c] { c.RequestQuit(); }}};
         },
         1000, "330:4 330:ShowWindow splash 660:8 990:Terminate "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string trace =
            InChild(dir, c.mode, c.start, [&](HeadlessWindowLayer& layer, TestController& ctl) {
                // Calling an empty std::function throws, so a case without a script gets an empty
                // map instead.
                return Play(layer, ctl, c.until, c.script ? c.script(ctl) : decltype(c.script(ctl)){});
            });
        EXPECT_EQ(trace, c.trace);
    }
}

TEST(GuiControllerTiming, QuitOnBootstrapShowsCloseWaitingFromTheNextTick) {
    TempDir dir;
    std::string trace = InChild(dir, "setup", 0, [](HeadlessWindowLayer& layer, TestController& controller) {
        layer.Advance(330);  // bootstrap
        layer.Advance(170);
        controller.RequestQuit();
        // Read after the request but before the next tick. It must still be the old text, which
        // shows that the tick changes it and not RequestQuit itself.
        const std::string before = controller.progressText();
        layer.Advance(160);  // the tick at 660
        const std::string waiting = Bootstrapper::Localization::Get().GetString("Close_Waiting");
        // The state is still 2 at 660 because the wait after the request is not over; only the
        // text has changed.
        return std::string(before != waiting && controller.progressText() == waiting ? "waiting "
                                                                                     : "not waiting ") +
               std::to_string(controller.uiState());
    });
    EXPECT_EQ(trace, "waiting 2") << "the progress text must switch to the localised Close_Waiting";
}

TEST(GuiControllerTiming, WorkerDoneAloneLeavesTheWaitingStatesAlone) {
    // State 7 is the error state and is entered through ShowError, the others by request. The 5000
    // ms hold 15 ticks, well past the 1000 and 1500 ms limits of the timing cases, so a late
    // change would show.
    for (int state : {1, 3, 4, 5, 7}) {
        SCOPED_TRACE(state);
        TempDir dir;
        std::string trace = InChild(dir, "setup", 0, [state](HeadlessWindowLayer& layer, TestController& c) {
            if (state == Bootstrapper::UISTATE_RUNNING_ERROR)
                c.ShowError("QXRZNTBTS0000000C", "full", false);
            else
                c.RequestUIState(state);
            c.MarkWorkerDone();
            layer.Advance(5000);
            return std::to_string(c.uiState());
        });
        EXPECT_EQ(trace, std::to_string(state));
    }
}

// Keeps the messages of the "Main" source.
class MessageSink : public zntv::log::Sink {
  public:
    // Borrows `out`. The log keeps the sink until shut-down, after the test's body has returned,
    // so the vector must live as long; the tests make theirs static for this reason.
    explicit MessageSink(std::vector<std::string>* out) : out_(out) {}
    void Write(const zntv::log::Entry& entry) override { out_->push_back(entry.message); }

  private:
    std::vector<std::string>* out_;
};

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines) {
        if (l == line)
            return true;
    }
    return false;
}

TEST(GuiControllerLog, StateAndZoneLinesMatchByteForByte) {
    TempDir dir;
    std::string trace = InChild(dir, "setup", 0, [](HeadlessWindowLayer& layer, TestController& c) {
        static std::vector<std::string> lines;
        zntv::log::AddSink(new MessageSink(&lines));  // the log deletes it at shut-down
        // The sink has to be in place before these calls, or their lines would be missed. The
        // expected texts differ in spacing, with two spaces before ZONE_INSTALLAGENT and one
        // before Unknown, which is how ZONE_UPDATECOMPLETE is logged.
        c.SetProgress(Bootstrapper::ZONE_INSTALLAGENT, 0);
        c.SetProgress(Bootstrapper::ZONE_UPDATECOMPLETE, 0);
        layer.Advance(330);
        std::string found;
        // A line that is found adds a plus, and one that is not adds its own text, so a failed
        // comparison names the missing line.
        for (const char* line :
             {"Progress zone changed to:  ZONE_INSTALLAGENT", "Progress zone changed to: Unknown",
              "UI State changed to: UISTATE_RUNNING_BOOTSTRAP"})
            found += Has(lines, line) ? "+" : std::string("missing ") + line + " ";
        return found;
    });
    EXPECT_EQ(trace, "+++");
}

TEST(GuiControllerProgress, SpansAndTextsFollowTheZoneTable) {
    TempDir dir;
    std::string trace = InChild(dir, "setup", 0, [](HeadlessWindowLayer& layer, TestController& c) {
        std::ostringstream out;
        struct Row {
            int zone;
            float fraction;
        } rows[] = {{7, 0.5f}, {10, 0.5f}, {6, 0.0f}, {9, 1.0f}, {5, 2.0f}};
        // The progress is not held to the range 0 to 1: zone 5 at a fraction of 2 gives 1.35. Nor
        // does it only grow, since zone 6 at 0 gives 1 and zone 9 at 1 gives 0.
        for (const Row& row : rows)
            out << c.SetProgress(row.zone, row.fraction).progress() << " ";
        c.SetProgress(14, 0.5f);  // outside the table: the progress and the text stay
        out << c.progress() << " ";
        c.SetProgress(0, 0);
        layer.Advance(330);
        out << "[" << c.progressText() << "] ";
        c.SetProgress(2, 0);
        layer.Advance(330);
        // Zone 2's text is the reference: after a further tick with zone 14, which has no row, the
        // text must still be this one.
        const std::string downloading = c.progressText();
        c.SetProgress(14, 0);
        layer.Advance(330);
        out << (c.progressText() == downloading ? "kept" : "changed");
        return out.str();
    });
    EXPECT_EQ(trace, "0.1 0.45 1 0 1.35 1.35 [] kept");
}

// The "install" screen of the progress state, built in code.
std::unique_ptr<ui::Screen> InstallScreen(const std::string& name) {
    // Names other than "install" get a screen without widgets. The ids added below must match the
    // ones the test looks up.
    auto screen = std::make_unique<ui::Screen>("screen." + name);
    if (name != "install")
        return screen;
    screen->Add(std::make_unique<ui::Progress>("install_progress"));
    screen->Add(std::make_unique<ui::Label>("install_zone_text"));
    screen->Add(std::make_unique<ui::Label>("install_progress_text"));
    screen->Add(std::make_unique<ui::Button>("cancel_button"));
    // Starts disabled so that the change to zone 12 has something to bring alive.
    screen->Add(std::make_unique<ui::Button>("launch_button"))->state = ui::Button::kDisabled;
    return screen;
}

TEST(GuiControllerProgress, InstallScreenFollowsTheZone) {
    TempDir dir;
    std::string trace = InChild(dir, "setup", 0, [](HeadlessWindowLayer& layer, TestController& c) {
        c.SetScreenLoader(InstallScreen);
        c.RequestUIState(Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS);
        layer.Advance(330);
        // Fetched after the tick that enters the state. The pointers below lead into this screen
        // and hold only as long as its widgets do.
        ui::Screen& screen = c.GetScreen("install");
        auto* bar = screen.Find<ui::Progress>("install_progress");
        auto* launch = screen.Find<ui::Button>("launch_button");
        auto* cancel = screen.Find<ui::Button>("cancel_button");
        auto* text = screen.Find<ui::Label>("install_progress_text");
        std::ostringstream out;
        // Writes the zone, then 1 if the bar is hidden, 1 if the cancel button is hidden, and the
        // launch button's state, where 1 is disabled and 2 is up. So "12:112" means both are
        // hidden and the launch button is up.
        auto row = [&](int zone, float fraction) {
            c.SetProgress(zone, fraction);
            layer.Advance(330);
            out << zone << ":" << !bar->visible << !cancel->visible << launch->state << " ";
        };
        // Another kind under a known id, and a missing id, find nothing.
        out << (screen.Find<ui::Label>("launch_button") == nullptr)
            << (screen.Find<ui::Layer>("none") == nullptr) << " ";
        row(11, 0.5f);
        // The percentage is cut to a whole number, not rounded, and comes from the overall
        // progress rather than from the zone's fraction of 0.5.
        out << (text->text == Bootstrapper::Localization::Get().FormatString(
                                  "Installing_App", static_cast<int>(c.progress() * 100)))
            << " ";
        row(12, 0);
        out << (text->text == Bootstrapper::Localization::Get().GetString("Update_Complete")) << " ";
        launch->state = 0;
        row(12, 0);  // only a disabled button comes alive
        launch->state = ui::Button::kUp;
        row(13, 0);  // left alone
        // Going back to zone 11 shows the bar and disables the launch button again, but the cancel
        // button stays hidden, hence "11:011".
        row(11, 0);  // forced back
        return out.str();
    });
    EXPECT_EQ(trace, "11 11:001 1 12:112 1 12:110 13:112 11:011 ");
}

TEST(GuiControllerError, NativeErrorShowsTheAlertAfterTheTickThenShutsDownOnce) {
    TempDir dir;
    std::string trace = InChild(dir, "setup", 0, [](HeadlessWindowLayer& layer, TestController& c) {
        static std::vector<std::string> lines;
        zntv::log::AddSink(new MessageSink(&lines));  // the log deletes it at shut-down
        layer.SetAlertTicksOpen(3);
        c.ShowError("QXRZNTBTS0000000C", "Your hard drive is full!", true);
        std::ostringstream out;
        std::vector<int> statesWhileUp;
        // The alert lets its three ticks pass inside this one call, so the clock ends at 330 + 3 *
        // 330 = 1320 although only 330 ms were asked for.
        layer.Advance(330);  // the error screen, then the alert with its 3 ticks, then Close
        for (const std::string& e : c.events)
            out << e << ", ";
        out << "state " << c.uiState() << " alerts " << layer.alerts().size() << " now " << layer.Now()
            << "; ";
        // From 1320 this passes six more ticks, up to 3300, so a second Terminate would have time
        // to show.
        layer.Advance(2000);
        int terminates = 0;
        for (const std::string& e : c.events)
            terminates += e == "Terminate";
        out << "terminates " << terminates << "; ";
        // The error's report logs its line first; the session stops right after
        // the shut-down state's line.
        size_t error = std::string::npos, stop = std::string::npos;
        // Keeps the first report of the error but the last shut-down line.
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == "Reporting error string: QXRZNTBTS0000000C additionalInfo: " &&
                error == std::string::npos)
                error = i;
            if (lines[i] == "UI State changed to: UISTATE_SHUTDOWN")
                stop = i;
        }
        // Both must have been found: npos is the largest size_t, so without the check a missing
        // shut-down line would count as coming after the error.
        out << (error != std::string::npos && stop != std::string::npos && error < stop ? "error before stop"
                                                                                        : "wrong order");
        return out.str();
    });
    // Three ticks pass while the alert is up, none opens a second one, and the
    // quit comes with Close, after the alert.
    EXPECT_EQ(trace,
              "ShowWindow error, alert, Close, state 7 alerts 1 now 1320; terminates 1; error before stop");
}

class WarningCounter : public zntv::log::Sink {
  public:
    // Borrows the counter, which has to outlive the sink just as MessageSink's vector does.
    explicit WarningCounter(int* count) : count_(count) {}
    void Write(const zntv::log::Entry& entry) override { *count_ += entry.level == zntv::log::kLevelWarning; }

  private:
    int* count_;
};

TEST(GuiControllerText, ResolveTextFollowsTheResourceMapThenTheStringTable) {
    TempDir dir;
    const std::string out = dir / "trace";
    ChildStatus status = RunInChild([&] {
        setenv("ZENTROVE_PLATFORM_ROOT", dir.path().c_str(), 1);
        auto& map = Bootstrapper::Settings::Get().ResourceMap;
        // `title` leads to Bytes, which is no key of this map and so comes from the string table.
        // `two` takes two steps inside the map. A names itself, and B and C name each other, which
        // gives a cycle of one step and one of two.
        map = {{"title", "{Bytes}"}, {"two", "{step}"}, {"step", "final"},
               {"A", "{A}"},         {"B", "{C}"},      {"C", "{B}"}};
        // Looked up instead of spelled out, so the expected text follows the table.
        const std::string bytes = Bootstrapper::Localization::Get().GetString("Bytes");
        struct Row {
            const char* text;
            std::string expected;
        } rows[] = {{"plain", "plain"}, {"{}", "{}"},           {"{a", "{a"},   {"{title}", bytes},
                    {"{two}", "final"}, {"{nokey}", "{nokey}"}, {"{A}", "{A}"}, {"{B}", "{B}"}};
        static int warnings = 0;
        zntv::log::AddSink(new WarningCounter(&warnings));  // the log deletes it at shut-down
        std::string trace;
        for (const Row& row : rows) {
            // The counter runs on over the rows, so each row reports only what it added.
            const int before = warnings;
            const std::string got = Bootstrapper::ResolveText(row.text);
            trace += row.text + std::string(got == row.expected ? " ok" : " -> " + got) + " " +
                     std::to_string(warnings - before) + "; ";
        }
        WriteFile(out, trace);
        return 0;
    });
    // Stops the test here on a bad exit, when the child may not have written its trace.
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    // Only the cycles warn, once each.
    EXPECT_EQ(ReadFile(out),
              "plain ok 0; {} ok 0; {a ok 0; {title} ok 0; {two} ok 0; {nokey} ok 0; {A} ok 1; "
              "{B} ok 1; ");
}

}  // namespace
