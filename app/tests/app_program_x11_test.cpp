// The scripted build of the program as a real child on a private X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/Localization.h"
#include "tools/testsupport/TestSupport.h"
#include "tools/xharness/XHarness.h"

// Passed to posix_spawn so that the child inherits the variables set by the ScopedEnv objects.
extern char** environ;

namespace {

using zn::xharness::XRect;
using zn::xharness::XServer;

// The child, killed by its pid (its main thread blocks SIGINT and SIGTERM)
// unless the test reaped it.
struct Child {
    pid_t pid = -1;
    ~Child() {
        // The guard matters: after a failed spawn or a successful Reap the pid is -1, and kill
        // with -1 would signal every process the user may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The exit status once it ended; -1 when it is still running.
    int Reap(bool wait) {
        int status = 0;
        // With WNOHANG a child that is still running gives 0 rather than its pid, which falls into
        // the same -1 result as an error.
        if (waitpid(pid, &status, wait ? 0 : WNOHANG) != pid)
            return -1;
        // Forgets the pid, so the destructor cannot signal an unrelated process that was later
        // given the same number.
        pid = -1;
        // A death by signal is reported as a shell does, so SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// A final newline adds no empty entry, so the last element is the last record written.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Waits for `done`, checking every few milliseconds; false after 30 s.
template <typename F>
bool Eventually(F done) {
    for (int i = 0; i < 3000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The quotes around the name make the match exact: a search for "Bootstrap" does not find
// "~Bootstrap". A missing call gives the line count, which the callers test for before using the
// index.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& call) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("\"call\":\"" + call + "\"") != std::string::npos)
            return i;
    }
    return lines.size();
}

// The script keeps the worker waiting until the exit request, so the close button has to set off
// the whole chain: quit asked, worker done, loop returned, Bootstrap destroyed, exit status
// recorded.
TEST(ScriptedProgram, ShowsItsWindowAsksToQuitOnCloseAndEndsWithItsWorker) {
    zn::test::TempDir dir;
    std::string error;
    std::unique_ptr<XServer> server = XServer::Start(dir.path(), &error);
    ASSERT_TRUE(server) << error;

    const std::string script = dir.path() + "/script.json";
    const std::string record = dir.path() + "/record.jsonl";
    // The "bootstrap" screen, then a wait that only the exit request ends.
    ASSERT_TRUE(
        zn::test::WriteFile(script, R"({"setup_mode": true, "steps": [{"call": "RequestUIState", "state": 2},
                                  {"wait_for": "FinishInstallConfiguration"}]})"));
    zn::test::ScopedEnv scriptEnv("ZENTROVE_BOOTSTRAP_STANDIN_SCRIPT", script);
    zn::test::ScopedEnv recordEnv("ZENTROVE_BOOTSTRAP_STANDIN_RECORD", record);
    zn::test::ScopedEnv tick("ZENTROVE_CONTROLLER_TICK_MS", "50");

    Child child;
    char* argv[] = {const_cast<char*>(ZN_STANDIN_PROGRAM), nullptr};
    // The child inherits the mask at spawn, so a known value is set just around the call and
    // restored at once. The check of the child's "Umask" line below depends on it.
    const mode_t before = umask(022);
    const int spawned = posix_spawn(&child.pid, ZN_STANDIN_PROGRAM, nullptr, nullptr, argv, environ);
    umask(before);
    ASSERT_EQ(spawned, 0);

    const std::string title = Bootstrapper::Localization::Get().GetString("WindowTitle_Setup");
    unsigned long window = 0;
    ASSERT_TRUE(Eventually([&] {
        // A window can carry its title before it is mapped, so both conditions are polled
        // together.
        window = server->FindWindow(title);
        return window != 0 && server->Viewable(window);
    })) << "no window titled "
        << title;
    // The numbers fit a 1440 by 900 screen: 420 + 600 + 420 across and 250 + 400 + 250 down.
    EXPECT_EQ(server->Geometry(window), (XRect{420, 250, 600, 400}));  // centred; no menu bar under Xvfb
    EXPECT_NE(zn::test::ReadFile("/proc/" + std::to_string(child.pid) + "/status").find("Umask:\t0022"),
              std::string::npos);

    server->RequestClose(window);
    ASSERT_TRUE(
        Eventually([&] { return zn::test::ReadFile(record).find("QuitRequested") != std::string::npos; }));
    // The quit waits for the worker: the window is still there.
    EXPECT_TRUE(server->Viewable(window));
    // Blocks until the child has ended, so the record read next is complete.
    EXPECT_EQ(child.Reap(true), 0);

    const std::vector<std::string> lines = Lines(zn::test::ReadFile(record));
    const size_t done = IndexOf(lines, "MarkWorkerDone");
    const size_t returned = IndexOf(lines, "LoopReturned");
    const size_t destroyed = IndexOf(lines, "~Bootstrap");
    ASSERT_LT(done, lines.size());
    ASSERT_LT(returned, lines.size());
    ASSERT_LT(destroyed, lines.size());
    size_t ticks = 0;
    // Adds one for each Tick line from the worker's end up to the loop's return. The limit of two
    // leaves room for a tick already under way and one that notices the end.
    for (size_t i = done; i < returned; ++i)
        ticks += lines[i].find("\"call\":\"Tick\"") != std::string::npos;
    EXPECT_LE(ticks, 2u) << "ticks between the worker's end and the loop's";
    EXPECT_LT(returned, destroyed);
    // IndexOf gives the first match, so the rest of the record is scanned for a second
    // destruction, skipping the known one, and for ticks after the loop.
    for (size_t i = returned + 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("\"call\":\"Tick\""), std::string::npos) << lines[i];
        if (i != destroyed) {
            EXPECT_EQ(lines[i].find("~Bootstrap"), std::string::npos) << "destroyed twice";
        }
    }
    // The exit status must be the very last line, after the teardown.
    EXPECT_NE(lines.back().find("\"exit\":0"), std::string::npos);
}

TEST(Program, WithoutADisplaySaysSoAndFails) {
    zn::test::ScopedEnv display("DISPLAY", std::nullopt);
    zn::test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    zn::test::TempDir dir;
    zn::test::ScopedEnv root("ZENTROVE_PLATFORM_ROOT", dir.path());
    zn::test::ChildStatus status = zn::test::RunCommand({ZN_SETUP_PROGRAM});
    // Asks for a normal exit with a failing status, so a death by signal does not pass as the
    // expected failure.
    EXPECT_TRUE(status.exited && status.code != 0) << status.Describe();
}

}  // namespace
