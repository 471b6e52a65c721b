/*
 * Launches a real fixture bundle and checks each launch from up to three sides: the LaunchResult,
 * the exit callback's counter, and the record the child writes to the path in ARGV_ECHO_OUT.
 * Elevation 1 takes the plain path, or the task path with useTask; 0 and 2 take the privileged
 * path, which starts the program directly for root and through an elevation helper for other
 * users. Settings travel to the children through the environment, so the ScopedEnv objects have to
 * be alive when the launch is made. Children that would sleep on are killed by the test and then
 * have to disappear from /proc.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/system/Process.h"
#include "core/system/tests/FixtureSupport.h"
#include "core/thread/Thread.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Process {
namespace {

using zn::test::EchoRecord;

// Sets an environment variable for the scope (launched children inherit it).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) {
            had_ = true;
            // A copy is needed because setenv may invalidate the text getenv returned.
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name has to outlive this object; the tests pass string
    // literals.
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Counts exit-callback calls. With `result` set it also notes what that result
// held when the callback fired: the caller may read it from the callback on.
struct Counter {
    // Atomic because the callback can run on the launch's monitor thread while the test reads on
    // its own.
    std::atomic<int> calls{0};
    const LaunchResult* result = nullptr;
    // -1 stands for "no callback has stored anything yet".
    std::atomic<int32_t> state{-1}, error{-1}, exitStatus{-1};
    static void Bump(void* data) {
        auto* counter = static_cast<Counter*>(data);
        if (counter->result) {
            counter->state = counter->result->state.load();
            counter->error = counter->result->error.load();
            counter->exitStatus = counter->result->exitStatus.load();
        }
        // Counted last, so a thread that sees the new count also sees the values stored above.
        counter->calls++;
    }
};

// 'Z' while the process is an unreaped zombie, 0 when gone, else its state.
char ProcessState(int64_t pid) {
    std::string stat = zn::test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or a ')', so the search
    // runs from the end. In "7 (a)b) S 1" the last ')' is followed by a space and then the state,
    // S.
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Waits up to ~5 s for the process to be reaped (its /proc entry gone).
bool WaitUntilReaped(int64_t pid) {
    for (int i = 0; i < 5000; ++i) {
        // A zombie still reads as 'Z' here, so the process merely ending is not enough: something
        // must have collected its exit status.
        if (ProcessState(pid) == 0)
            return true;
        usleep(1000);
    }
    return false;
}

// The test framework builds a new object for each test, so each one works with its own folder,
// bundle copy and record path. Tests that count running copies by bundle path depend on this.
class LaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InitLaunchServices();  // as the core start-up does
        bundle_ = zn::test::CopyFixture(dir_.path());
        out_ = dir_ / "echo.plist";
    }
    zn::test::TempDir dir_{true};
    std::string bundle_;
    std::string out_;
};

TEST_F(LaunchTest, MissingProgramOrBundleWithoutExecutableIsNotFound) {
    std::filesystem::create_directories(dir_ / "Empty.app/Contents/MacOS");
    std::filesystem::create_directories(dir_ / "plain folder");
    const std::string cases[] = {dir_ / "absent", dir_ / "Empty.app", dir_ / "plain folder", ""};
    for (const auto& path : cases) {
        // Four paths, two elevations and the task flag on or off make 16 launches, and the reason
        // for failure has to be the same in each.
        for (uint32_t elevation : {1u, 2u}) {
            for (bool task : {false, true}) {
                LaunchOptions o;
                o.elevation = elevation;
                o.useTask = task;
                LaunchResult r;
                EXPECT_FALSE(Launch(path.c_str(), o, &r)) << path;
                EXPECT_EQ(r.error, kLaunchNotFound) << path;
                EXPECT_EQ(r.state, kNotLaunched) << path;
            }
        }
    }
    // Without a result record the failure shows in the return value alone; the null record must
    // not be written to.
    EXPECT_FALSE(Launch(nullptr, LaunchOptions(), nullptr));
}

TEST_F(LaunchTest, PlainPathKeepsALineBreakInsideOneArgument) {
    ScopedEnv env("ARGV_ECHO_OUT", out_);
    Counter counter;
    LaunchOptions o;
    o.elevation = 1;
    // Three arguments go in and the same three must come out, the empty one included. The task
    // path would split the first and drop the last.
    o.arguments = {"a\nb", "c", ""};
    o.wait = true;
    o.exitCallback = &Counter::Bump;
    o.callbackData = &counter;
    LaunchResult r;
    // Linked before the launch, because with wait the callback fires before Launch returns.
    counter.result = &r;
    // A backslash path is taken as a slash path.
    std::string backslashed = dir_.path() + "\\Fixture.app";
    ASSERT_TRUE(Launch(backslashed.c_str(), o, &r));
    EXPECT_EQ(r.state, kLaunchEnded);
    EXPECT_EQ(r.error, kLaunchOk);
    // Read without joining the monitor: a waiting launch returns only after the callback has run.
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(counter.state, kLaunchEnded);
    EXPECT_EQ(counter.error, kLaunchOk);
    EchoRecord e;
    ASSERT_TRUE(zn::test::WaitForEcho(out_, &e));
    EXPECT_EQ(e.arguments, (std::vector<std::string>{"a\nb", "c", ""}));
    EXPECT_EQ(e.bundlePath, bundle_);
    EXPECT_EQ(e.program, zn::test::FixtureExecutable(bundle_));
    // The child's own idea of its process id has to match the one reported to the caller.
    EXPECT_EQ(e.processId, r.processId);
    EXPECT_TRUE(e.sessionLeader);  // detached from our session and terminal
}

TEST_F(LaunchTest, TaskPathSplitsArgumentsUsesTheFolderAndReportsTheExitStatus) {
    ScopedEnv env("ARGV_ECHO_OUT", out_);
    // Makes the fixture exit with 42, a status that cannot be mistaken for a default or for
    // success.
    ScopedEnv code("ARGV_ECHO_EXIT", "42");
    std::string work = dir_ / "work dir";
    std::filesystem::create_directories(work);
    Counter counter;
    LaunchOptions o;
    o.elevation = 1;
    o.useTask = true;
    o.workingDirectory = work.c_str();
    // Each argument is split at line breaks and empty pieces are dropped: the first gives a and b,
    // the second c and d, the third nothing. Three arguments thus become four.
    o.arguments = {"a\nb", "\n\nc\n\n\nd\n", "\n"};
    o.wait = true;
    o.exitCallback = &Counter::Bump;
    o.callbackData = &counter;
    LaunchResult r;
    counter.result = &r;
    ASSERT_TRUE(Launch(bundle_.c_str(), o, &r));
    EXPECT_EQ(r.state, kLaunchEnded);
    EXPECT_EQ(r.exitStatus, 42);
    EXPECT_EQ(counter.calls, 1);
    // The status was there when the callback fired.
    EXPECT_EQ(counter.state, kLaunchEnded);
    EXPECT_EQ(counter.error, kLaunchOk);
    EXPECT_EQ(counter.exitStatus, 42);
    EchoRecord e;
    // Read once, without polling: the child has ended by now, so its record must be complete.
    ASSERT_TRUE(zn::test::ReadEcho(out_, &e));
    EXPECT_EQ(e.arguments, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(e.workingDirectory, work);
    EXPECT_EQ(e.processId, r.processId);
    // Unlike the plain path, the task path leaves the child without a session of its own.
    EXPECT_FALSE(e.sessionLeader);
    EXPECT_TRUE(WaitUntilReaped(e.processId));
}

TEST_F(LaunchTest, TaskPathFailureToStartIsError3) {
    LaunchOptions o;
    o.elevation = 1;
    o.useTask = true;
    // The bundle itself is good here, so the folder that cannot be entered is the sole cause of
    // the failure.
    o.workingDirectory = "/nonexistent/folder";
    LaunchResult r;
    EXPECT_FALSE(Launch(bundle_.c_str(), o, &r));
    EXPECT_EQ(r.error, kLaunchFailed);
    // A file that exists but cannot be executed.
    std::string text = dir_ / "text";
    ASSERT_TRUE(zn::test::WriteFile(text, "not a program"));
    // Cleared so that the next failure comes from the file and not from the folder again.
    o.workingDirectory = nullptr;
    EXPECT_FALSE(Launch(text.c_str(), o, &r));
    EXPECT_EQ(r.error, kLaunchFailed);
}

TEST_F(LaunchTest, AsRootThePrivilegedPathSpawnsDirectlyWithoutTheHelper) {
    ASSERT_EQ(geteuid(), 0u) << "this branch is the root one (CI runs as root)";
    std::string log = dir_ / "helper.log";
    // The helper is set up to grant and to log, so that a launch wrongly going through it would
    // succeed but leave the log file behind.
    ScopedEnv helper("ZENTROVE_ELEVATION_HELPER", zn::test::FakeElevate());
    ScopedEnv helperLog("FAKE_ELEVATE_LOG", log);
    ScopedEnv mode("FAKE_ELEVATE_MODE", "grant");
    ScopedEnv env("ARGV_ECHO_OUT", out_);
    for (uint32_t elevation : {0u, 2u}) {
        // A record left by the previous round would satisfy WaitForEcho before the new child has
        // written its own.
        std::filesystem::remove(out_);
        Counter counter;
        LaunchOptions o;
        o.elevation = elevation;
        o.arguments = {"x\ny", "z"};
        o.wait = true;
        o.exitCallback = &Counter::Bump;
        o.callbackData = &counter;
        LaunchResult r;
        // A marker value: finding it unchanged after the launch shows that this path does not
        // store a process id.
        r.processId = -1;
        counter.result = &r;
        ASSERT_TRUE(Launch(bundle_.c_str(), o, &r));
        // With wait, the monitor read the output to its end.
        EXPECT_EQ(r.state, kLaunchEnded);
        EXPECT_EQ(counter.calls, 1);
        EXPECT_EQ(counter.state, kLaunchEnded);
        EXPECT_EQ(counter.error, kLaunchOk);
        EXPECT_EQ(r.processId, -1);  // this path does not learn it
        EchoRecord e;
        ASSERT_TRUE(zn::test::WaitForEcho(out_, &e));
        // The privileged path splits at line breaks like the task path, so two arguments arrive as
        // three.
        EXPECT_EQ(e.arguments, (std::vector<std::string>{"x", "y", "z"}));
        EXPECT_EQ(e.effectiveUser, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(log)) << "the helper ran";

    // Fifty arguments after splitting are refused before anything starts; 49 proceed.
    LaunchOptions o;
    o.elevation = 2;
    o.wait = true;
    // 25 arguments of two lines each come to 50, which shows that the limit applies to the pieces
    // and not to the 25 entries.
    for (int i = 0; i < 25; ++i)
        o.arguments.push_back("p\nq");
    LaunchResult r;
    std::filesystem::remove(out_);
    EXPECT_FALSE(Launch(bundle_.c_str(), o, &r));
    EXPECT_EQ(r.error, kLaunchTooManyArguments);
    EXPECT_EQ(r.state, kNotLaunched);
    // One piece fewer: 24 times 2 plus 1 is 49, the largest count accepted.
    o.arguments.back() = "p";
    LaunchResult r49;
    EXPECT_TRUE(Launch(bundle_.c_str(), o, &r49));
    EchoRecord e;
    ASSERT_TRUE(zn::test::WaitForEcho(out_, &e));
    EXPECT_EQ(e.arguments.size(), 49u);
}

TEST_F(LaunchTest, PrivilegedOutputNobodyReadsGoesNowhereAndTheChildLivesOn) {
    // Without wait the monitor reports the end at once; the child, still
    // running, then writes to standard output, which must not kill it.
    ScopedEnv env("ARGV_ECHO_OUT", out_);
    // The sleep keeps the child alive well past the monitor's end, so the check inside the block
    // can still find no record.
    ScopedEnv slow("ARGV_ECHO_SLEEP_MS", "400");
    Counter counter;
    LaunchOptions o;
    o.elevation = 2;
    o.arguments = {"line one", "line two"};
    o.exitCallback = &Counter::Bump;
    o.callbackData = &counter;
    {
        // The result lives only in this block, and the child outlasts it: nothing the child does
        // later may depend on the record.
        LaunchResult r;
        counter.result = &r;
        ASSERT_TRUE(Launch(bundle_.c_str(), o, &r));
        // Without wait, Launch may return before the monitor has stored the end or called back;
        // the join makes the checks below dependable.
        Corvanth::Thread::Join(r.monitor);
        EXPECT_EQ(r.state, kLaunchEnded);
        EXPECT_EQ(counter.calls, 1);
        EXPECT_EQ(counter.state, kLaunchEnded);
        EXPECT_EQ(counter.error, kLaunchOk);
        EXPECT_FALSE(std::filesystem::exists(out_));  // the child has not written yet
    }
    EchoRecord e;
    ASSERT_TRUE(zn::test::WaitForEcho(out_, &e));
    EXPECT_EQ(e.arguments, (std::vector<std::string>{"line one", "line two"}));
    // The monitor is long gone, yet the child's exit still has to be collected by someone.
    EXPECT_TRUE(WaitUntilReaped(e.processId));
}

// The non-root branches: the launch is made by launch-probe, run as 65534.
class PrivilegedAsNobodyTest : public LaunchTest {
  protected:
    void SetUp() override {
        // The base set-up comes first, since it makes the bundle copy that the probe launches by
        // default.
        LaunchTest::SetUp();
        ASSERT_EQ(geteuid(), 0u) << "dropping to 65534 needs root (CI runs as root)";
        // Everything the dropped process runs lives in its own folder.
        helper_ = dir_ / "fake-elevate";
        probe_ = dir_ / "launch-probe";
        std::filesystem::copy_file(zn::test::FakeElevate(), helper_);
        std::filesystem::copy_file(zn::test::BuildDir() + "/core/system/launch-probe", probe_);
        log_ = dir_ / "helper.log";
    }

    // Runs the probe as 65534 with the helper in `mode`; returns its line.
    // `target` "" launches the fixture bundle.
    std::string Probe(const std::string& mode, const std::vector<std::string>& args, bool wait = false,
                      const std::string& helperPath = "", const std::string& target = "") {
        // Set in this process and inherited down the chain: the probe reads the helper's path, the
        // helper its log and mode, and the target its record path.
        ScopedEnv helper("ZENTROVE_ELEVATION_HELPER", helperPath.empty() ? helper_ : helperPath);
        ScopedEnv helperLog("FAKE_ELEVATE_LOG", log_);
        ScopedEnv helperMode("FAKE_ELEVATE_MODE", mode);
        ScopedEnv env("ARGV_ECHO_OUT", out_);
        // The order is the one the probe expects: path, wait flag, then the arguments to pass on.
        std::vector<std::string> argv = {probe_, target.empty() ? bundle_ : target, wait ? "1" : "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        auto status = zn::test::RunCommand(argv, true, &out);
        // The probe exits with 0 even when its launch fails, so another status means the probe
        // itself did not get through. A launch's outcome is found only in the printed line.
        EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
        return out;
    }

    std::string helper_, probe_, log_;
};

// Whatever the path, a launch that cannot start says why: a program that is
// not there (or a folder that is no bundle) is not found, one that exists but
// cannot be executed failed to launch. As root the privileged path spawns the
// program itself; a user without rights goes through the elevation helper,
// whose failed exec ends it with an ordinary failure.
TEST_F(PrivilegedAsNobodyTest, FailureToStartIsReportedOnEveryPath) {
    const std::string text = dir_ / "text";
    ASSERT_TRUE(zn::test::WriteFile(text, "not a program"));
    // Root passes ordinary permission checks, but running a file still needs at least one execute
    // bit. Mode 0644 has none, so this fails for root too.
    ASSERT_EQ(chmod(text.c_str(), 0644), 0);
    std::filesystem::create_directories(dir_ / "plain folder");
    const std::string stale = zn::test::CopyFixture(dir_.path(), "Stale.app");
    // The bundle stays well formed and its program is found; just the execute bits are gone, which
    // separates "failed" from "not found".
    ASSERT_EQ(chmod(zn::test::FixtureExecutable(stale).c_str(), 0644), 0);
    struct Case {
        const char* what;
        std::string path;
        int32_t error;
    } cases[] = {
        {"missing file", dir_ / "absent", kLaunchNotFound},
        {"not executable", text, kLaunchFailed},
        {"a folder", dir_ / "plain folder", kLaunchNotFound},
        {"bundle with a program that is not executable", stale, kLaunchFailed},
    };
    struct Path {
        const char* what;
        uint32_t elevation;
        bool task;
    } paths[] = {{"plain", 1, false}, {"task", 1, true}, {"privileged as root", 2, false}};
    // These serve the launches made directly below, which run as root; Probe sets its own values
    // for the time of each call.
    ScopedEnv helper("ZENTROVE_ELEVATION_HELPER", helper_);
    ScopedEnv mode("FAKE_ELEVATE_MODE", "grant");
    for (const Case& c : cases) {
        for (const Path& p : paths) {
            LaunchOptions o;
            o.elevation = p.elevation;
            o.useTask = p.task;
            LaunchResult r;
            EXPECT_FALSE(Launch(c.path.c_str(), o, &r)) << c.what << ", " << p.what;
            EXPECT_EQ(r.error, c.error) << c.what << ", " << p.what;
            EXPECT_EQ(r.state, kNotLaunched) << c.what << ", " << p.what;
        }
        // The probe prints bare numbers; state=2 is what it shows for a launch that never started.
        const std::string expected = "ok=0 error=" + std::to_string(c.error) + " state=2\n";
        EXPECT_EQ(Probe("grant", {}, false, "", c.path), expected)
            << c.what << ", privileged through the helper";
    }
    // The helper is asked only for programs that exist.
    EXPECT_EQ(zn::test::ReadFile(log_), text + "\n" + zn::test::FixtureExecutable(stale) + "\n");
}

TEST_F(PrivilegedAsNobodyTest, CancelAndDenyAreError5AndOtherHelperFailuresError3) {
    EXPECT_EQ(Probe("cancel", {"a"}), "ok=0 error=5 state=2\n");
    EXPECT_EQ(Probe("deny", {"a"}), "ok=0 error=5 state=2\n");
    EXPECT_EQ(Probe("broken", {"a"}), "ok=0 error=3 state=2\n");
    // The helper that does not exist cannot log anything, so this fourth launch adds no line to
    // the log checked below.
    EXPECT_EQ(Probe("grant", {"a"}, false, dir_ / "no-such-helper"), "ok=0 error=3 state=2\n");
    // The helper was asked three times, each with the executable and the arguments.
    std::string exe = zn::test::FixtureExecutable(bundle_);
    // A log line is the executable followed by a tab before the argument, so three requests give
    // three equal lines.
    EXPECT_EQ(zn::test::ReadFile(log_), exe + "\ta\n" + exe + "\ta\n" + exe + "\ta\n");
    EXPECT_FALSE(std::filesystem::exists(out_)) << "the target ran";
}

TEST_F(PrivilegedAsNobodyTest, GrantRunsTheTargetWithSplitArgumentsAsRoot) {
    for (bool wait : {false, true}) {
        // Otherwise the second round could read the first round's record.
        std::filesystem::remove(out_);
        // Without wait the monitor reports the end at once, so the state may already be 0.
        std::string line = Probe("grant", {"one\ntwo", "three"}, wait);
        if (wait)
            EXPECT_EQ(line, "ok=1 error=0 state=0\n");
        else
            EXPECT_TRUE(line == "ok=1 error=0 state=1\n" || line == "ok=1 error=0 state=0\n") << line;
        EchoRecord e;
        ASSERT_TRUE(zn::test::WaitForEcho(out_, &e));
        EXPECT_EQ(e.arguments, (std::vector<std::string>{"one", "two", "three"}));
        // Inside the helper's user namespace the target is root (where the
        // kernel offers user namespaces; else the helper runs it as it is).
        const bool namespaces =
            std::atoi(zn::test::ReadFile("/proc/sys/user/max_user_namespaces").c_str()) > 0;
        EXPECT_EQ(e.effectiveUser, namespaces ? 0 : static_cast<int64_t>(zn::test::kNobodyUid));
        EXPECT_EQ(e.bundlePath, bundle_);
    }
}

TEST_F(PrivilegedAsNobodyTest, FiftyArgumentsNeverReachTheHelperAndFortyNineDo) {
    std::vector<std::string> fifty(50, "arg");
    // Refused as error 2 before any helper is involved, hence no log file, although the helper
    // stands ready to grant.
    EXPECT_EQ(Probe("grant", fifty), "ok=0 error=2 state=2\n");
    EXPECT_FALSE(std::filesystem::exists(log_)) << "the helper ran";
    std::vector<std::string> split(25, "a\nb");  // 50 after splitting
    EXPECT_EQ(Probe("grant", split), "ok=0 error=2 state=2\n");
    EXPECT_FALSE(std::filesystem::exists(log_));
    std::vector<std::string> fortyNine(49, "arg");
    // With wait the final state is certain to be 0; without it the line could show 1 as well.
    EXPECT_EQ(Probe("grant", fortyNine, true), "ok=1 error=0 state=0\n");
    EchoRecord e;
    ASSERT_TRUE(zn::test::WaitForEcho(out_, &e));
    EXPECT_EQ(e.arguments, fortyNine);
}

TEST_F(LaunchTest, TimeoutIsError6AndAbandonError7WithoutExitCallback) {
    // Twenty seconds outlast both the timeout and the abandoned monitor, so neither result can
    // come from the child ending by itself.
    ScopedEnv slow("ARGV_ECHO_SLEEP_MS", "20000");
    for (bool plain : {false, true}) {
        Counter counter;
        LaunchOptions o;
        o.elevation = 1;
        o.useTask = !plain;
        o.wait = true;
        // The timeout is counted in nanoseconds: 30 * 1000 * 1000 is 30,000,000 of them.
        o.timeout = 30 * 1000 * 1000;  // 30 ms
        o.exitCallback = &Counter::Bump;
        o.callbackData = &counter;
        LaunchResult r;
        // Running into the timeout still returns true, because the program did start; the error
        // field carries the news and the state stays "launched".
        ASSERT_TRUE(Launch(bundle_.c_str(), o, &r));
        EXPECT_EQ(r.error, kLaunchTimedOut);
        EXPECT_EQ(r.state, kLaunched);
        EXPECT_EQ(counter.calls, 0);
        // This has to hold before the kill: a process id of 0 or -1 would signal a whole group of
        // processes or nearly all of them.
        ASSERT_GT(r.processId, 0);
        // Success here also proves that the timeout left the child alive.
        EXPECT_EQ(kill(r.processId, SIGKILL), 0);
        EXPECT_TRUE(WaitUntilReaped(r.processId));  // handed to the reaper

        // A separate counter, so a late call for the timed-out launch could not be taken for one
        // of this launch.
        Counter abandoned;
        o.wait = false;
        o.timeout = 0;
        o.callbackData = &abandoned;
        LaunchResult a;
        ASSERT_TRUE(Launch(bundle_.c_str(), o, &a));
        // Checked before the flag is set, to show that the monitor was still watching and ends
        // because of the flag.
        EXPECT_TRUE(Corvanth::Thread::IsRunning(a.monitor));
        a.abandon = true;
        // Returns long before the child's twenty seconds are over, since the monitor gives up on
        // the flag instead of the child's exit.
        Corvanth::Thread::Join(a.monitor);
        EXPECT_EQ(a.error, kLaunchAbandoned);
        EXPECT_EQ(abandoned.calls, 0);
        EXPECT_EQ(kill(a.processId, SIGKILL), 0);
        EXPECT_TRUE(WaitUntilReaped(a.processId));
    }
}

TEST_F(LaunchTest, UnmonitoredChildrenLeaveNoZombies) {
    std::vector<int64_t> pids;
    for (int i = 0; i < 20; ++i) {
        // Each child gets its own record file, so a process id read here belongs to this round's
        // child.
        std::string out = dir_ / ("echo" + std::to_string(i) + ".plist");
        ScopedEnv env("ARGV_ECHO_OUT", out);
        LaunchOptions o;
        // The remainder of i by 3 picks the path: 0 plain, 1 task, 2 privileged. Twenty rounds
        // give 7, 7 and 6 launches.
        o.elevation = i % 3 == 2 ? 2 : 1;  // plain, task and privileged paths
        o.useTask = i % 3 == 1;
        // With no result record the caller has no monitor to join and no process id, so the id has
        // to come from the child's record.
        ASSERT_TRUE(Launch(bundle_.c_str(), o, nullptr));
        EchoRecord e;
        ASSERT_TRUE(zn::test::WaitForEcho(out, &e));
        pids.push_back(e.processId);
    }
    for (int64_t pid : pids)
        EXPECT_TRUE(WaitUntilReaped(pid)) << "pid " << pid << " state " << ProcessState(pid);
}

TEST_F(LaunchTest, WrappersReleaseTheResultSoOnlyAWaitingOneCallsBack) {
    ScopedEnv env("ARGV_ECHO_OUT", out_);
    Counter counter;
    pid_t pid = 0;
    const char* argv[] = {"a\nb", "c"};
    // The closing true makes the wrapper wait, so the callback has run and the record can be read
    // at once.
    ASSERT_TRUE(LaunchWithArgv(bundle_.c_str(), 2, argv, &Counter::Bump, &counter, false, &pid, true));
    EXPECT_EQ(counter.calls, 1);
    EchoRecord e;
    ASSERT_TRUE(zn::test::ReadEcho(out_, &e));
    EXPECT_EQ(e.processId, pid);
    EXPECT_EQ(e.arguments, (std::vector<std::string>{"a\nb", "c"}));

    std::filesystem::remove(out_);
    ASSERT_TRUE(
        LaunchWithArgumentText(bundle_.c_str(), "one\n\ntwo\n", &Counter::Bump, &counter, false, &pid, true));
    EXPECT_EQ(counter.calls, 2);
    ASSERT_TRUE(zn::test::ReadEcho(out_, &e));
    EXPECT_EQ(e.arguments, (std::vector<std::string>{"one", "two"}));

    std::filesystem::remove(out_);
    // This wrapper has no wait argument, so the record has to be polled for.
    ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &Counter::Bump, &counter, false, &pid));
    ASSERT_TRUE(zn::test::WaitForEcho(out_, &e));
    EXPECT_EQ(e.processId, pid);
    // Waiting for the exit first gives a callback its chance to fire; only then does the unchanged
    // count below mean something.
    EXPECT_TRUE(WaitUntilReaped(pid));
    EXPECT_EQ(counter.calls, 2);  // its monitor was abandoned at once

    // Reset so that the -1 below must have been stored by the failing call.
    pid = 0;
    EXPECT_FALSE(LaunchApplication((dir_ / "absent").c_str(), nullptr, nullptr, false, &pid));
    EXPECT_EQ(pid, -1);
}

TEST_F(LaunchTest, ReusingAnInstanceStartsNoSecondCopy) {
    ScopedEnv slow("ARGV_ECHO_SLEEP_MS", "20000");
    // Copies running from our own folder.
    auto ours = [&] { return zn::test::RunningIn(bundle_).size(); };
    LaunchOptions o;
    o.elevation = 1;
    LaunchResult first;
    ASSERT_TRUE(Launch(bundle_.c_str(), o, &first));
    EXPECT_EQ(ours(), 1u);
    o.reuseInstance = true;
    LaunchResult again;
    // Reuse counts as success although nothing new was started; the number of running copies is
    // what tells the two apart.
    ASSERT_TRUE(Launch(bundle_.c_str(), o, &again));
    EXPECT_EQ(ours(), 1u);
    o.reuseInstance = false;
    LaunchResult second;
    ASSERT_TRUE(Launch(bundle_.c_str(), o, &second));
    EXPECT_EQ(ours(), 2u);
    // Two processes for three launches: the reused one added none. Both would otherwise sleep on
    // for twenty seconds after the test.
    for (pid_t pid : {first.processId.load(), second.processId.load()}) {
        kill(pid, SIGKILL);
        EXPECT_TRUE(WaitUntilReaped(pid));
    }
}

}  // namespace
}  // namespace Corvanth::Process
