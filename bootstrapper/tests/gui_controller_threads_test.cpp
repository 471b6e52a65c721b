/*
 * Checks how a GuiController shares work between threads: callbacks posted from a worker must run
 * in a tick on the main thread, and a tick must not wait for the controller's mutex. The
 * controller used here stubs out the window hooks and counts refreshes. No timer drives it, so the
 * tests call Tick themselves and decide what happens between two ticks. InChild runs each body in
 * a child and returns its findings as a string for the parent to compare.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/CommandLine.h"
#include "bootstrapper/GuiController.h"
#include "platform/HeadlessWindowLayer.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using Bootstrapper::GuiController;
using zn::platform::HeadlessWindowLayer;
using zn::test::ChildStatus;
using zn::test::ReadFile;
using zn::test::RunInChild;
using zn::test::TempDir;
using zn::test::WriteFile;

class TestController : public GuiController {
  public:
    // The clock reads the layer through a reference, so the layer must outlive the controller.
    explicit TestController(HeadlessWindowLayer& layer) : GuiController([&layer] { return layer.Now(); }) {}
    // Goes up by one for each refresh that a tick completes, which is how a skipped refresh is
    // noticed.
    std::atomic<int> refreshes{0};

  protected:
    void ShowWindow() override {}
    bool ChooseFolder(std::string&, const std::string&) override { return false; }
    void UpdateProgressPage() override {}
    void UpdateErrorPage() override {}
    void OnRefreshed() override { ++refreshes; }
    void ShowFatalAlert() override {}
    void Terminate() override {}
    void UpdateWindowTitle() override {}
    void Close() override {}
    void DragWindow(float, float) override {}
    void ToggleMiniaturize() override {}
    // Drops the function, so work put off until after a tick is not run in these tests.
    void RunAfterTick(std::function<void()>) override {}
};

std::string InChild(const TempDir& dir,
                    const std::function<std::string(HeadlessWindowLayer&, TestController&)>& body) {
    const std::string out = dir / "trace";
    ChildStatus status = RunInChild([&] {
        setenv("ZENTROVE_PLATFORM_ROOT", dir.path().c_str(), 1);
        Bootstrapper::GetInstallerCommandLine().Parse({"--mode=setup"});
        HeadlessWindowLayer layer;
        std::string trace;
        {
            // Built after the layer and destroyed before it, because its clock refers to the
            // layer.
            TestController controller(layer);
            trace = body(layer, controller);
        }
        WriteFile(out, trace);
        return 0;
    });
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
    return ReadFile(out);
}

TEST(GuiControllerThreads, WorkerCallbacksRunOnceInOrderOnTheMainThread) {
    TempDir dir;
    std::string trace = InChild(dir, [](HeadlessWindowLayer& layer, TestController& c) {
        constexpr int kCount = 100000;
        const pthread_t main = pthread_self();
        // Needs no lock as long as the callbacks run in Tick, which only the main thread calls;
        // the worker merely posts them.
        std::vector<int> ran;  // main thread only
        ran.reserve(kCount);
        bool offMain = false;
        std::atomic<bool> posted{false};
        std::thread worker([&] {
            for (int i = 0; i < kCount; ++i) {
                // `i` is copied because the loop has moved on by the time the callback runs. The
                // rest is held by reference, so the queue must be empty before this body returns.
                c.Post([&, i] {
                    offMain |= !pthread_equal(pthread_self(), main);
                    ran.push_back(i);
                });
                // Mixes other calls in between the posts. As 97 and 14 share no factor, `i % 14`
                // goes through the zones 0 to 13, and the waiting flag flips each time because 97
                // is odd.
                if (i % 97 == 0) {
                    c.SetProgress(i % 14, 0.5f);
                    c.SetUpdateWaiting(i % 2 == 0);
                    c.RequestUIState(Bootstrapper::UISTATE_RUNNING_BOOTSTRAP);
                }
                if (i == kCount / 2)
                    c.ShowError("QXRZNTBTS0000000C", "full", false);
            }
            posted.store(true);
        });
        while (!posted.load())
            c.Tick();
        worker.join();
        // The worker may post its last callbacks after the loop's last tick has emptied the queue.
        // With the worker joined, nothing more can arrive, and this tick runs what is left.
        c.Tick();
        // The right count together with ran[i] == i rules out lost, repeated and swapped
        // callbacks.
        bool ordered = ran.size() == size_t(kCount);
        for (size_t i = 0; ordered && i < ran.size(); ++i)
            ordered = ran[i] == int(i);
        (void)layer;
        return std::string(ordered ? "ordered " : "unordered ") + (offMain ? "off-main" : "main");
    });
    EXPECT_EQ(trace, "ordered main");
}

TEST(GuiControllerThreads, CallbackPostedFromACallbackRunsOneTickLater) {
    TempDir dir;
    std::string trace = InChild(dir, [](HeadlessWindowLayer&, TestController& c) {
        std::string out;
        // The inner callback has to wait for the second tick, so "second" must land after the bar.
        // If a tick went on until the queue was empty, a callback that posts itself again would
        // keep it from returning.
        c.Post([&] {
            out += "first ";
            c.Post([&] { out += "second "; });
        });
        c.Tick();
        out += "| ";
        c.Tick();
        return out;
    });
    EXPECT_EQ(trace, "first | second ");
}

TEST(GuiControllerThreads, TickSkipsItsRefreshWhileAnotherThreadHoldsTheMutex) {
    TempDir dir;
    std::string trace = InChild(dir, [](HeadlessWindowLayer&, TestController& c) {
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            // Locked and unlocked by the same thread, with the main thread's tick falling in
            // between.
            c.mutex().Lock();
            held.store(true);
            while (!release.load())
                std::this_thread::yield();
            c.mutex().Unlock();
        });
        while (!held.load())
            std::this_thread::yield();
        bool ran = false;
        // Posting must work while the mutex is held elsewhere, and the next tick must run the
        // callback even though it skips the refresh.
        c.Post([&] { ran = true; });
        const int before = c.refreshes.load();
        // If this waited for the mutex the test would hang, since `release` is set only after it
        // returns.
        c.Tick();  // must return while the mutex is held elsewhere
        std::string out = ran ? "ran " : "not run ";
        out += c.refreshes.load() == before ? "skipped " : "refreshed ";
        release.store(true);
        holder.join();
        // With the holder joined the mutex is free, so this tick must refresh exactly once.
        c.Tick();
        out += c.refreshes.load() == before + 1 ? "refreshed" : "skipped";
        return out;
    });
    EXPECT_EQ(trace, "ran skipped refreshed");
}

}  // namespace
