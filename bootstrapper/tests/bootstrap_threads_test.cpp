// The real worker in-process, under the headless controller on the test's
// main thread, so that a test can put a fault layer under it or swap steps
// into its loop. Each run happens in a forked child: the installer command
// line is program-wide, and a run shuts the log down when it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/CommandLine.h"
#include "bootstrapper/GuiController.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/tests/SetupRun.h"
#include "core/base/Time.h"
#include "core/file/FileStack.h"
#include "core/log/Log.h"
#include "tools/analytics-peer/AnalyticsPeer.h"
#include "tools/headless-driver/ControllerRecord.h"
#include "tools/headless-driver/HeadlessController.h"
#include "tools/headless-driver/ScriptedUser.h"
#include "tools/testsupport/FileFault.h"

namespace zn::test {
namespace {

using Bootstrapper::Bootstrap;
using Bootstrapper::BootstrapperException;
using zn::headless::HeadlessController;

// A folder layout of a run that names its product family and Setup folders.
struct InProcessRun {
    // Handed to the child as ZENTROVE_PLATFORM_ROOT, while `family` and `setup` go in as command
    // line folders. `record` is where the child writes its controller calls, which the parent
    // reads back once the child has ended.
    std::string root;
    std::string family;
    std::string setup;
    std::string record;
    // The child always runs an analytics peer for both endpoints, so nothing
    // leaves the loopback; with a path, it records what it got there.
    std::string analytics;
    // Only forms the paths and creates nothing. `analytics` stays empty here, so a test that wants
    // to read the peer's messages has to set it before Run.
    explicit InProcessRun(const TempDir& dir)
        : root(dir / "root"), family(dir / "family"), setup(dir / "setup"), record(dir / "record") {}

    // Takes its list by value, so the folder switches are added to a copy and the test's own
    // arguments can be used again. They come after whatever the test passed.
    std::vector<std::string> Arguments(std::vector<std::string> more) const {
        more.push_back("--zntvdir=" + family);
        more.push_back("--setupdir=" + setup);
        return more;
    }
    // Holds for runs whose logs go under the `zntv` name. The conversion test below looks under a
    // different subfolder of `setup`.
    std::string LogsFolder() const { return setup + "/zntv/Logs"; }

    // Runs the worker to its end in a child, after `prepare` had the Bootstrap
    // before it starts; `drive` (when given) replaces the controller's own loop.
    ChildStatus Run(const std::vector<std::string>& arguments, zn::headless::UserScript script,
                    const std::function<void(Bootstrap&)>& prepare = {},
                    const std::function<void(HeadlessController&)>& drive = {}, bool asNobody = false) const {
        // Captures by reference, which works because the parent stays in this call until it has
        // the child's status. Whatever the child changes in memory is lost to the parent, so
        // results come back only as the exit status and through files. Returning 0 is what the
        // tests' ExitedWith(0) expects.
        return RunInChild(
            [&] {
                // Set inside the child, so neither the test program's own environment nor the next
                // case sees these values.
                setenv("ZENTROVE_PLATFORM_ROOT", root.c_str(), 1);
                setenv("ZENTROVE_CONTROLLER_TICK_MS", "2", 1);
                Bootstrapper::GetInstallerCommandLine().Parse(Arguments(arguments));
                zn::headless::ControllerRecord out(record);
                zn::headless::ScriptedUser user(script);
                // In the child, so that the child's threads are all its own;
                // it outlives the controller, whose analytics sends the rest.
                AnalyticsPeer peer(0, analytics);
                // The address comes from the running peer, so the peer has to exist before these
                // two are set, and both have to be set before the controller below is built.
                setenv("ZENTROVE_ANALYTICS_BI_HOST", peer.HostAndPort().c_str(), 1);
                setenv("ZENTROVE_ANALYTICS_COLLECT_HOST", peer.HostAndPort().c_str(), 1);
                {
                    // The inner block destroys the controller before Exit writes its entry. That
                    // keeps "exit" the last call in the record, which the tests compare as an
                    // exact list, and the peer is still there while the controller winds down.
                    HeadlessController controller(out, user);
                    // Runs before Start, so swapped steps and fault layers are in place before the
                    // worker can reach them.
                    if (prepare)
                        prepare(controller.bootstrap());
                    // Leaves without an "exit" entry and with status 1, so a run that can't start
                    // fails the ExitedWith(0) check instead of looking like a short but normal
                    // one.
                    if (!controller.Start())
                        return 1;
                    // Runs on the child's main thread while the worker is already going. Run still
                    // follows once `drive` returns and takes the controller to its end, so `drive`
                    // need only cover the part a test wants to control itself.
                    if (drive)
                        drive(controller);
                    controller.Run();
                }
                out.Exit(0);
                return 0;
            },
            asNobody);
    }
};

// Reduces a log to the names of the states entered, in order. The prefix is 20 characters long
// with its trailing space, so "Bootstrapper State: STATE_EXITING" gives "STATE_EXITING". Change
// the number together with the text.
std::vector<std::string> StateLines(const std::vector<std::string>& log) {
    std::vector<std::string> states;
    for (const std::string& m : log) {
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test; a message that merely quotes the text further in is left out.
        if (m.rfind("Bootstrapper State: ", 0) == 0)
            states.push_back(m.substr(20));
    }
    return states;
}

// Uses EXPECT because the ASSERT macros only work in functions that return void. With no log it
// returns an empty list, so callers must check before indexing; with several it records the
// failure and still reads the first.
std::vector<std::string> OnlyLog(const std::string& folder) {
    std::vector<std::string> logs = FilesStartingWith(folder, "zentrove-setup-");
    EXPECT_EQ(logs.size(), 1u) << folder;
    return logs.empty() ? std::vector<std::string>() : LogMessages(logs[0]);
}

// Fails the creation of the family folder with a chosen error, and checks that the reaction
// depends on both the error and the user. Error 8 shows a page to an administrator but asks for a
// restart when run as nobody, while error 11 shows the same page to both.
TEST(BootstrapWorker, FailureToMakeTheProductFamilyFolderShowsItsCodeOrAsksForElevation) {
    struct Case {
        const char* what;
        int lastError;  // what the failed mkdir leaves
        bool asNobody;
        const char* code;  // "" = no error page
        // Read only when `code` is empty, which is why the cases that expect an error page can
        // leave it null.
        const char* firstState;
    } cases[] = {
        {"disk full", 11, false, "QXRZNTBTS0000000C", nullptr},
        {"refused, as an administrator", 8, false, "QXRZNTBTS0000000F", nullptr},
        {"refused, as a user who may elevate", 8, true, "", "STATE_TRIGGER_RESTART"},
        {"disk full, as a user", 11, true, "QXRZNTBTS0000000C", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir(true);
        InProcessRun run(dir);
        // No arguments and no scripted answers are needed: in these cases the failure comes before
        // the run would need a language.
        ChildStatus status = run.Run(
            {}, {},
            [&](Bootstrap& b) {
                // Lives until the child ends.
                new FileFaultLayer({{Corvanth::File::Op::CreateDirectory, "/family", false, c.lastError}});
                // Only the request matters here, not the relaunch.
                b.Steps()[Bootstrapper::STATE_TRIGGER_RESTART] = [](Bootstrap& b) {
                    b.SetState(Bootstrapper::STATE_EXITING);
                };
            },
            {}, c.asNobody);
        // An ASSERT leaves the whole test, not just this round of the loop, so the cases after a
        // failed one don't run.
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
        std::vector<json::Object> record = ReadRecord(run.record);
        std::vector<std::string> calls = RecordCalls(record);
        if (*c.code != '\0') {
            // The full sequence of a failed run: the error page first, then the worker reporting
            // its end, then the exit entry written once the controller is gone.
            EXPECT_EQ(calls, (std::vector<std::string>{"ShowError", "MarkWorkerDone", "exit"}));
            // The EXPECT above doesn't stop the test, so an empty record still gets here and must
            // not be indexed.
            if (!record.empty()) {
                EXPECT_EQ(Text(record[0], "code"), c.code);
            }
        } else {
            EXPECT_EQ(std::find(calls.begin(), calls.end(), "ShowError"), calls.end());
            std::vector<std::string> states = StateLines(OnlyLog(run.LogsFolder()));
            // An EXPECT wouldn't be enough here, since the next line reads the first element.
            ASSERT_FALSE(states.empty());
            EXPECT_EQ(states[0], c.firstState);
        }
        // Holds for every case: whether the run showed an error or asked for elevation, it must
        // not leave the folder behind.
        EXPECT_FALSE(Exists(run.family));
    }
}

// Replaces the STATE_CHECK_ENVIRONMENT step and lets the real loop deal with what it does. A
// standard exception and an unknown state end in the same general code, while the bootstrapper's
// own exceptions keep their number; `native` tells the native kind from the rest.
TEST(BootstrapWorker, SwappedStepsRunInTheRealLoopAndTheirFailuresReachTheErrorPage) {
    struct Case {
        const char* what;
        Bootstrap::Step step;
        const char* code;
        bool native;
        // The exact list of state lines in the log. State 42 has no name and appears as "Unknown",
        // so the loop logs a state on entry before it fails for lack of a step.
        std::vector<std::string> states;
        bool quit = false;  // the user quits once the step ran
    } cases[] = {
        {"a runtime error",
         [](Bootstrap&) { throw std::runtime_error("boom"); },
         "QXRZNTBTS000007D0",
         false,
         {"STATE_CHECK_ENVIRONMENT"}},
        {"a state outside the table",
         [](Bootstrap& b) { b.SetState(42); },
         "QXRZNTBTS000007D0",
         false,
         {"STATE_CHECK_ENVIRONMENT", "Unknown"}},
        {"a bootstrapper exception",
         [](Bootstrap&) {
             // The page shows the number as eight hexadecimal digits: 33 is 0x21, hence the ending
             // 00000021. In the same way the native 16 below ends in 00000010.
             throw BootstrapperException(33, {{"a", "1"}});
         },
         "QXRZNTBTS00000021",
         false,
         {"STATE_CHECK_ENVIRONMENT"}},
        {"a native exception",
         [](Bootstrap&) { throw Bootstrapper::NativeException(16, {}); },
         "QXRZNTBTS00000010",
         true,
         {"STATE_CHECK_ENVIRONMENT"}},
        // The loop then waits on an unchanged state until the user quits.
        {"a step that stores its own state runs once",
         [](Bootstrap& b) {
             // Counts within one child only, because each forked child starts with its own copy at
             // zero. A second entry throws 99, which would bring up an error page and fail the
             // case's expectation of none.
             static int runs = 0;
             if (++runs > 1)
                 throw BootstrapperException(99, {});
             b.SetState(Bootstrapper::STATE_CHECK_ENVIRONMENT);
         },
         "",
         false,
         {"STATE_CHECK_ENVIRONMENT"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        InProcessRun run(dir);
        zn::headless::UserScript script;
        // Only the case that stores its own state needs this. Its loop has nothing further to do,
        // so without the scripted quit the run wouldn't end.
        if (c.quit)
            script.quitAt = Bootstrapper::STATE_CHECK_ENVIRONMENT;
        // With the language on the command line the run doesn't stop at the language page, which
        // the last test reaches by passing no arguments.
        ChildStatus status = run.Run({"--lang=enUS"}, script, [&](Bootstrap& b) {
            b.Steps()[Bootstrapper::STATE_CHECK_ENVIRONMENT] = c.step;
        });
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
        std::vector<json::Object> record = ReadRecord(run.record);
        if (*c.code != '\0') {
            // ASSERT, because the checks that follow index the first entry, and only this sequence
            // makes that entry the ShowError call.
            ASSERT_EQ(RecordCalls(record), (std::vector<std::string>{"ShowError", "MarkWorkerDone", "exit"}));
            EXPECT_EQ(Text(record[0], "code"), c.code);
            EXPECT_EQ(Flag(record[0], "native"), c.native);
        } else {
            EXPECT_EQ(RecordCalls(record), (std::vector<std::string>{"MarkWorkerDone", "exit"}));
        }
        // Compares the whole list, so an additional state entered after the failure fails the case
        // too.
        EXPECT_EQ(StateLines(OnlyLog(run.LogsFolder())), c.states);
    }
}

// The business-intelligence messages a run's peer recorded, in order of
// arrival, each as its decoded fields with "type", the message name.
std::vector<json::Object> BiMessages(const std::string& recordFile) {
    std::vector<json::Object> messages;
    for (json::Object& request : ReadRecord(recordFile)) {
        // The peer answers for both analytics hosts, so its record also holds requests of the
        // other kind; the path tells them apart.
        if (Text(request, "path") != "/submit/ZNTV_APP")
            continue;
        json::UnknownElement* decoded = request.Find("decoded");
        // Counts as a test failure but doesn't stop the collection, so the messages that can be
        // read are still returned.
        if (decoded == nullptr) {
            ADD_FAILURE() << "undecodable message: " << Text(request, "undecodable");
            continue;
        }
        json::Object message = decoded->Get<json::Object>();
        // Headers are recorded as an array of name and value pairs, not as an object, so the
        // message type has to be searched for. A message without that header is returned without
        // "type".
        for (const auto& header : request.Find("headers")->Get<json::Array>()) {
            const json::Array& pair = header.Get<json::Array>();
            if (pair.size() == 2 &&
                pair.begin()->Get<json::String>().Value() == "irrh-x-proto-message-type") {
                const std::string type = std::next(pair.begin())->Get<json::String>().Value();
                // Keeps what follows the last dot, so "a.b.BootstrapperError" becomes
                // "BootstrapperError". Without a dot rfind gives npos, and adding 1 wraps it to 0,
                // which keeps the whole name.
                message.Append("type", json::String(type.substr(type.rfind('.') + 1)));
            }
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

// Table of recoveries: one step throws whenever it is entered, the others are stubs, and the path
// the worker takes is compared with the expected one. It is checked from several sides: the state
// lines, the verify flag the stubs saw, the error page and, for one case, the analytics message.
TEST(BootstrapRecovery, FailedStepsRecoverByTheirStateOrShowTheirCode) {
    using namespace Bootstrapper;
    // 2 to the power of 40 bytes, far above the 100000000 that the last two cases probe, so a full
    // disk can't decide any other case.
    constexpr uint64_t kPlenty = uint64_t{1} << 40;
    using Raise = std::function<void()>;
    // Returns a closure instead of throwing, so the table can be built here and the exception
    // raised later inside the worker. It holds its own copies of the code and details, since this
    // lambda's parameters are gone by then.
    auto code = [](int c, BootstrapperException::Details d = {}) -> Raise {
        return [=] { throw BootstrapperException(c, d); };
    };
    // The counterpart for Agent errors. These either keep their own code, as 805 does (0x325,
    // shown as QXRZNTAGT00000325), or are converted, as 2602 is to 13 (QXRZNTBTS0000000D).
    auto agent = [](int c, BootstrapperException::Details d = {}) -> Raise {
        return [=] { throw AgentException(c, d); };
    };
    // Switches a case from Setup to Launcher mode, which changes the outcome of the same
    // exception: 75 stays 75 (0x4B) in Setup mode and becomes 77 (0x4D) here.
    const char* kLauncher = "--mode=launcher";
    // The cases name their fields, and C++ wants such names in the order of declaration, so a new
    // field must be placed with that in mind. Fields left out take the defaults given here.
    struct Case {
        const char* what;
        int failing;  // its step throws at every entry
        Raise raise;
        std::vector<std::string> args = {};
        // Stands for a run that has already extracted the Agent. Recoveries by re-extraction are
        // then used up, so the same failure goes to the error page, as the paired cases show.
        bool agentExtracted = false;
        bool clientUpdateRequested = false;
        // Builds the loops that the retry limits need. With STATE_UPDATE_CLIENT leading back to
        // STATE_LAUNCH_CLIENT, the launch step fails ten times with nine updates in between, and
        // the tenth exception is shown. Registration likewise fails five times with four client
        // checks in between.
        std::map<int, int> moves = {};  // steps that only go on to another state; the rest exit
        uint64_t freeSpace = kPlenty;
        // Includes the failing state itself and every repeated entry, and ends with STATE_EXITING
        // only when the run recovered.
        std::vector<int> states = {};  // entered after STATE_CHECK_ENVIRONMENT
        const char* shown = "";        // the error page's code; "" when none
        // Null means the text isn't checked, only the code. The cases that set it mostly show that
        // a detail, such as a file name, is filled into the sentence.
        const char* message = nullptr;
        bool verified = false;                // the next step saw verifyAgentInstall
        std::vector<std::string> lines = {};  // log lines that must be there
        bool analytics = false;
    } cases[] = {
        {.what = "Agent 2 while starting the Agent: a verified re-extraction",
         .failing = STATE_START_AGENT,
         .raise = agent(2),
         .states = {STATE_START_AGENT, STATE_EXTRACT_AGENT, STATE_EXITING},
         .verified = true,
         .lines = {"Handling exception in state STATE_START_AGENT: AgentException(code=QXRZNTAGT00000002, "
                   "details={}",
                   "Exception converted to: BootstrapperException(code=QXRZNTBTS0000005C, details={}"}},
        {.what = "Agent 2 once this run extracted the Agent",
         .failing = STATE_START_AGENT,
         .raise = agent(2),
         .agentExtracted = true,
         .states = {STATE_START_AGENT},
         .shown = "QXRZNTBTS0000005C"},
        {.what = "Agent 1 in any state re-extracts first",
         .failing = STATE_UPDATE_CLIENT,
         .raise = agent(1),
         .states = {STATE_UPDATE_CLIENT, STATE_EXTRACT_AGENT, STATE_EXITING},
         .verified = true},
        {.what = "Agent 805 is shown at once",
         .failing = STATE_UPDATE_CLIENT,
         .raise = agent(805, {{"error_message", "Games"}}),
         .states = {STATE_UPDATE_CLIENT},
         .shown = "QXRZNTAGT00000325",
         .message =
             "There's already a folder named Games here. We'll replace it and delete any files in it. OK?"},
        {.what = "75 in Setup mode stays 75",
         .failing = STATE_EXTRACT_AGENT,
         .raise = code(75),
         .states = {STATE_EXTRACT_AGENT},
         .shown = "QXRZNTBTS0000004B"},
        {.what = "75 in Launcher mode is 77",
         .failing = STATE_EXTRACT_AGENT,
         .raise = code(75, {{"file", "x"}}),
         .args = {kLauncher},
         .states = {STATE_EXTRACT_AGENT},
         .shown = "QXRZNTBTS0000004D",
         .lines = {"Exception converted to: BootstrapperException(code=QXRZNTBTS0000004D, details={file=x}"}},
        {.what = "a step's Agent 2602 is 13 with its file",
         .failing = STATE_UPDATE_CLIENT,
         .raise = agent(2602, {{"filename", "/opt/zen/Game.app"}}),
         .states = {STATE_UPDATE_CLIENT},
         .shown = "QXRZNTBTS0000000D",
         .message =
             "We're trying to patch a file that is currently in use (\"/opt/zen/Game.app\"). Please try "
             "closing the program and try again. If you see this error again, you may need to reinstall "
             "Zentrove."},
        {.what = "Agent network codes are 74",
         .failing = STATE_CHECK_AGENT,
         .raise = agent(2250, {{"a", "b"}}),
         .states = {STATE_CHECK_AGENT},
         .shown = "QXRZNTBTS0000004A"},
        {.what = "registration is tried five times",
         .failing = STATE_CHECK_UNREGISTERED_CLIENT,
         .raise = code(73),
         .moves = {{STATE_CHECK_CLIENT, STATE_CHECK_UNREGISTERED_CLIENT}},
         .states = {STATE_CHECK_UNREGISTERED_CLIENT, STATE_CHECK_CLIENT, STATE_CHECK_UNREGISTERED_CLIENT,
                    STATE_CHECK_CLIENT, STATE_CHECK_UNREGISTERED_CLIENT, STATE_CHECK_CLIENT,
                    STATE_CHECK_UNREGISTERED_CLIENT, STATE_CHECK_CLIENT, STATE_CHECK_UNREGISTERED_CLIENT},
         .shown = "QXRZNTBTS00000049"},
        {.what = "the tenth exception ends the run",
         .failing = STATE_LAUNCH_CLIENT,
         .raise = code(93),
         .moves = {{STATE_UPDATE_CLIENT, STATE_LAUNCH_CLIENT}},
         .states = {STATE_LAUNCH_CLIENT, STATE_UPDATE_CLIENT, STATE_LAUNCH_CLIENT, STATE_UPDATE_CLIENT,
                    STATE_LAUNCH_CLIENT, STATE_UPDATE_CLIENT, STATE_LAUNCH_CLIENT, STATE_UPDATE_CLIENT,
                    STATE_LAUNCH_CLIENT, STATE_UPDATE_CLIENT, STATE_LAUNCH_CLIENT, STATE_UPDATE_CLIENT,
                    STATE_LAUNCH_CLIENT, STATE_UPDATE_CLIENT, STATE_LAUNCH_CLIENT, STATE_UPDATE_CLIENT,
                    STATE_LAUNCH_CLIENT, STATE_UPDATE_CLIENT, STATE_LAUNCH_CLIENT},
         .shown = "QXRZNTBTS0000005D",
         .analytics = true},
        {.what = "a failed Agent update is skipped once, then re-extracted",
         .failing = STATE_UPDATE_AGENT,
         .raise = code(70),
         .moves = {{STATE_CHECK_CLIENT, STATE_UPDATE_AGENT}},
         .states = {STATE_UPDATE_AGENT, STATE_CHECK_CLIENT, STATE_UPDATE_AGENT, STATE_EXTRACT_AGENT,
                    STATE_EXITING},
         .verified = true,
         .lines = {"Failed to update agent. Continuing on."}},
        {.what = "a failed Agent update twice, once extracted",
         .failing = STATE_UPDATE_AGENT,
         .raise = code(70),
         .agentExtracted = true,
         .moves = {{STATE_CHECK_CLIENT, STATE_UPDATE_AGENT}},
         .states = {STATE_UPDATE_AGENT, STATE_CHECK_CLIENT, STATE_UPDATE_AGENT},
         .shown = "QXRZNTBTS00000046"},
        {.what = "a failed client update asks for an Agent update first",
         .failing = STATE_UPDATE_CLIENT,
         .raise = code(70),
         .args = {kLauncher},
         .states = {STATE_UPDATE_CLIENT, STATE_UPDATE_AGENT, STATE_EXITING}},
        {.what = "a failed client update after the Agent update was wanted",
         .failing = STATE_UPDATE_CLIENT,
         .raise = code(70),
         .states = {STATE_UPDATE_CLIENT},
         .shown = "QXRZNTBTS00000046"},
        {.what = "a failed launch after a client update goes the client's way",
         .failing = STATE_LAUNCH_CLIENT,
         .raise = code(93),
         .args = {kLauncher},
         .clientUpdateRequested = true,
         .states = {STATE_LAUNCH_CLIENT, STATE_UPDATE_AGENT, STATE_EXITING}},
        {.what = "a failed client check re-extracts",
         .failing = STATE_CHECK_CLIENT,
         .raise = code(41),
         .states = {STATE_CHECK_CLIENT, STATE_EXTRACT_AGENT, STATE_EXITING},
         .verified = true},
        {.what = "a failed client check once extracted",
         .failing = STATE_CHECK_CLIENT,
         .raise = code(41),
         .agentExtracted = true,
         .states = {STATE_CHECK_CLIENT},
         .shown = "QXRZNTBTS00000029"},
        {.what = "a state without recovery",
         .failing = STATE_INSTALL_CLIENT,
         .raise = code(51, {{"file", "/opt/zen/a.bin"}}),
         .states = {STATE_INSTALL_CLIENT},
         .shown = "QXRZNTBTS00000033",
         .message =
             "Something went wrong while trying to create a file (\"/opt/zen/a.bin\"). Please try again, "
             "or check for more solutions at the link below."},
        {.what = "exactly 100000000 bytes free is enough",
         .failing = STATE_START_AGENT,
         .raise = agent(2),
         .freeSpace = 100000000,
         .states = {STATE_START_AGENT, STATE_EXTRACT_AGENT, STATE_EXITING},
         .verified = true},
        {.what = "99999999 bytes free is a full disk",
         .failing = STATE_START_AGENT,
         .raise = agent(2),
         .freeSpace = 99999999,
         .states = {STATE_START_AGENT},
         .shown = "QXRZNTBTS0000000C",
         .message = "Your hard drive is full! Please clear some space and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        InProcessRun run(dir);
        // Must come before Run, which hands the path to the peer inside the child.
        if (c.analytics)
            run.analytics = dir / "analytics";
        std::vector<std::string> args = c.args;
        args.push_back("--lang=enUS");
        ChildStatus status = run.Run(args, {}, [&](Bootstrap& b) {
            // Free space comes from the case instead of the machine's disk, so the limit can be
            // tested to the byte: with 100000000 the Agent is extracted again, with 99999999 the
            // same failure shows the disk page.
            new FileFaultLayer({{Corvanth::File::Op::GetFreeSpace, "", true, 0, c.freeSpace}});  // lives on
            // Every state gets the stub first, so no real step runs. The three assignments after
            // the loop then overwrite single entries, which is why they have to follow it.
            for (int state = 0; state < kStateCount; ++state) {
                b.Steps()[state] = [&c](Bootstrap& b) {
                    // The flag can't be read from the parent process, so each stub writes it to
                    // the log, where the check for `verified` finds it.
                    ZNTV_LOG(zntv::log::MainSource, zntv::log::kLevelInfo)
                        << "Step saw verifyAgentInstall=" << b.verifyAgentInstall();
                    // One stub serves all states by looking up the one it is running for. In the
                    // registration case STATE_CHECK_CLIENT finds an entry and goes back to the
                    // failing step; a state without an entry, such as STATE_EXTRACT_AGENT, goes to
                    // STATE_EXITING.
                    auto next = c.moves.find(b.GetLastState());
                    b.SetState(next != c.moves.end() ? next->second : STATE_EXITING);
                };
            }
            // The first step puts the worker into the case's starting condition and jumps straight
            // to the failing state, skipping whatever normally lies between.
            b.Steps()[STATE_CHECK_ENVIRONMENT] = [&c](Bootstrap& b) {
                b.SetAgentExtracted(c.agentExtracted);
                b.SetClientUpdateRequested(c.clientUpdateRequested);
                b.SetState(c.failing);
            };
            // Never sets a state, so where the run goes next is decided by the recovery alone.
            b.Steps()[c.failing] = [&c](Bootstrap&) { c.raise(); };
            // Takes the stub off again, as it would only set STATE_EXITING from within
            // STATE_EXITING.
            b.Steps()[STATE_EXITING] = nullptr;
        });
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();

        // A shorter prefix than the one in OnlyLog, because the table also has Launcher runs,
        // whose log need not have "setup" in its name.
        std::vector<std::string> logs = FilesStartingWith(run.LogsFolder(), "zentrove-");
        ASSERT_EQ(logs.size(), 1u);
        std::vector<std::string> log = LogMessages(logs[0]);
        // The table leaves out this first state, as it is the same for all cases, so it is added
        // before the comparison.
        std::vector<std::string> states = {"STATE_CHECK_ENVIRONMENT"};
        for (int state : c.states)
            states.push_back(Bootstrapper::BootstrapStateName(state));
        EXPECT_EQ(StateLines(log), states);
        // Each line must equal a whole log message; part of one doesn't count.
        for (const std::string& line : c.lines)
            EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << "missing: " << line;
        // Checked in both directions: a case that doesn't expect verification fails if a stub saw
        // the flag set.
        EXPECT_EQ(std::find(log.begin(), log.end(), "Step saw verifyAgentInstall=1") != log.end(),
                  c.verified);

        std::vector<json::Object> record = ReadRecord(run.record);
        if (*c.shown != '\0') {
            ASSERT_EQ(RecordCalls(record), (std::vector<std::string>{"ShowError", "MarkWorkerDone", "exit"}));
            EXPECT_EQ(Text(record[0], "code"), c.shown);
            if (c.message != nullptr) {
                EXPECT_EQ(Text(record[0], "message"), c.message);
            }
        } else {
            EXPECT_EQ(RecordCalls(record), (std::vector<std::string>{"MarkWorkerDone", "exit"}));
        }
        if (c.analytics) {
            std::vector<json::Object> messages = BiMessages(run.analytics);
            // The run may send other messages as well, so the error report is searched for by type
            // and not by position.
            auto reported = std::find_if(messages.begin(), messages.end(), [](const json::Object& message) {
                return Text(message, "type") == "BootstrapperError";
            });
            ASSERT_NE(reported, messages.end());
            EXPECT_EQ(Text(*reported, "error_type"), "bootstrapper error-invisible");
            EXPECT_EQ(Text(*reported, "error_message"), "Exceeded maximum exception count");
            // The report names the same code as the error page, while its message gives the
            // exception count as the reason the run ended.
            EXPECT_EQ(Text(*reported, "context"), c.shown);
        }
    }
}

// The conversion variant accepts a run only when both --game and --gamepath are given; either
// missing ends in a native error 16 (0x10) and a complaint in the log.
TEST(BootstrapWorker, ConversionVariantNeedsItsGameArguments) {
    struct Case {
        std::vector<std::string> args;
        bool error;
    } cases[] = {
        {{"--lang=enUS"}, true},
        {{"--lang=enUS", "--game=zntv"}, true},
        {{"--lang=enUS", "--game=zntv", "--gamepath=/opt/zen"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        TempDir dir;
        InProcessRun run(dir);
        // The variant is switched on through the settings, in the child and before the worker
        // starts, so it doesn't carry over to other tests.
        ChildStatus status =
            run.Run(c.args, {}, [](Bootstrap&) { Bootstrapper::Settings::Get().HasGameMap = true; });
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
        std::vector<json::Object> record = ReadRecord(run.record);
        std::vector<std::string> log = OnlyLog(run.setup + "/dirud.adarozuv/Logs");
        bool complained = std::find(log.begin(), log.end(),
                                    "Dirudadarozuv launched without the proper arguments!") != log.end();
        // Compares both ways, so a complaint in the run with complete arguments is a failure as
        // well.
        EXPECT_EQ(complained, c.error);
        if (c.error) {
            ASSERT_EQ(RecordCalls(record), (std::vector<std::string>{"ShowError", "MarkWorkerDone", "exit"}));
            EXPECT_EQ(Text(record[0], "code"), "QXRZNTBTS00000010");
            EXPECT_TRUE(Flag(record[0], "native"));
        } else {
            EXPECT_EQ(RecordCalls(record), (std::vector<std::string>{"MarkWorkerDone", "exit"}));
        }
    }
}

TEST(BootstrapWorker, ControllerLogsAndRecordsZoneChangesAndRunsPostedCallbacksInOrder) {
    TempDir dir;
    InProcessRun run(dir);
    ChildStatus status = run.Run({"--lang=enUS"}, {}, [](Bootstrap& b) {
        b.Steps()[Bootstrapper::STATE_CHECK_ENVIRONMENT] = [](Bootstrap& b) {
            Bootstrapper::GuiController* gui = b.gui();
            gui->SetProgress(Bootstrapper::ZONE_INSTALLAGENT, 0.0f);
            gui->SetProgress(Bootstrapper::ZONE_INSTALLAGENT, 0.5f);  // same zone: no line
            gui->SetProgress(Bootstrapper::ZONE_UPDATECOMPLETE, 1.0f);
            // Copies the pointer, because the callback runs on the controller's thread, possibly
            // after this step has returned and its locals are gone.
            gui->Post([gui] { gui->RequestUIState(Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS); });
            gui->Post([gui] { gui->SetUpdateWaiting(true); });
            b.SetState(Bootstrapper::STATE_EXITING);
        };
    });
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    std::vector<json::Object> record = ReadRecord(run.record);
    std::vector<std::string> calls = RecordCalls(record);
    EXPECT_EQ(calls[0], "SetProgress");
    EXPECT_EQ(calls[1], "SetProgress");
    // Three SetProgress calls were made but only zone changes are recorded, so the second entry is
    // already zone 12. Had the repeated call been recorded, this entry would show zone 3 again.
    EXPECT_EQ(Number(record[0], "zone"), 3);
    EXPECT_EQ(Number(record[1], "zone"), 12);
    // The posted callbacks ran on the controller's thread, in posting order.
    // The worker's own MarkWorkerDone may land between them: it is recorded
    // from the worker's thread as soon as the state loop ends.
    auto ui = std::find(calls.begin(), calls.end(), "RequestUIState");
    // Must stop the test on failure, since the search below starts one past this position.
    ASSERT_NE(ui, calls.end());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetUpdateWaiting"), 1);
    // Searching only behind RequestUIState is what proves the order; the count above rules out a
    // second SetUpdateWaiting elsewhere.
    EXPECT_NE(std::find(ui + 1, calls.end(), "SetUpdateWaiting"), calls.end());
    std::vector<std::string> log = OnlyLog(run.LogsFolder());
    std::vector<std::string> zones;
    for (const std::string& m : log) {
        if (m.rfind("Progress zone changed to: ", 0) == 0)
            zones.push_back(m);
    }
    // Whole messages are compared, so the two spaces before ZONE_INSTALLAGENT matter. Zone 12 is
    // logged as "Unknown", although the record keeps its number.
    EXPECT_EQ(zones, (std::vector<std::string>{"Progress zone changed to:  ZONE_INSTALLAGENT",
                                               "Progress zone changed to: Unknown"}));
}

// Notes, on the worker, when a log line that begins with `prefix` is written.
class LineClock : public zntv::log::Sink {
  public:
    // Doesn't own `at`, which has to live as long as the log may still write to this sink.
    LineClock(std::string prefix, std::atomic<uint64_t>* at) : prefix_(std::move(prefix)), at_(at) {}
    void Write(const zntv::log::Entry& entry) override {
        // Zero means not seen yet, so only the first matching line sets the time and later ones
        // leave it alone.
        if (entry.message.rfind(prefix_, 0) == 0 && at_->load() == 0)
            at_->store(Corvanth::Time::MicrosecondsSinceBoot());
    }

  private:
    std::string prefix_;
    std::atomic<uint64_t>* at_;
};

// The waiting worker wakes on the language choice and on the quit request;
// how soon is measured and printed, not judged.
TEST(BootstrapWorker, WaitingWorkerWakesOnTheLanguageChoiceAndOnQuit) {
    struct Case {
        const char* what;
        const char* line;  // the worker's first line after the wake-up
        bool quit;
    } cases[] = {
        {"language chosen", "Bootstrapper State: STATE_CHECK_ENVIRONMENT", false},
        {"quit", "Bootstrapper thread completed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        InProcessRun run(dir);
        // The time is taken in the child and printed by the parent, so it travels through this
        // file.
        const std::string report = dir / "latency";
        zn::headless::UserScript script;
        script.answerDelayMs = 600000;  // the test answers itself
        // The environment check would look for other copies of this test's
        // bundle, which side-by-side tests are: the wake-up is all that counts.
        auto prepare = [](Bootstrap& b) {
            b.Steps()[Bootstrapper::STATE_CHECK_ENVIRONMENT] = [](Bootstrap& b) {
                b.SetState(Bootstrapper::STATE_EXITING);
            };
        };
        ChildStatus status = run.Run({}, script, prepare, [&](HeadlessController& controller) {
            // Static, because the sink stays with the log after this function has returned. Each
            // case runs in a fresh child, so it starts at zero every time.
            static std::atomic<uint64_t> seen{0};
            zntv::log::AddSink(new LineClock(c.line, &seen));  // the log deletes it at shut-down
            // The controller's own loop isn't running yet, so the test ticks it by hand until the
            // language page is up and the worker has something to wait for.
            while (controller.uiState() != Bootstrapper::UISTATE_RUNNING_LANGUAGE)
                controller.Tick();
            // Read before the request is made, so the measured time includes making it. The sink
            // uses the same clock, which lets the two be subtracted.
            uint64_t asked = Corvanth::Time::MicrosecondsSinceBoot();
            if (c.quit) {
                controller.RequestQuit();
            } else {
                controller.bootstrap().SetLanguage("deDE");
                Bootstrapper::Localization::Get().SetLocale("deDE");
                // Comes last, once the language and the locale are both set, so the worker doesn't
                // go on with only half of the choice made.
                controller.bootstrap().ApplyLanguage();
            }
            // The controller isn't ticked here, so the worker has to wake and log by itself.
            // Yielding gives it the processor while this thread waits.
            while (seen.load() == 0)
                sched_yield();
            WriteFile(report, std::to_string(seen.load() - asked));
        });
        ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
        std::printf("[ measured ] %s: the worker logged \"%s\" %s us later\n", c.what, c.line,
                    ReadFile(report).c_str());
        std::vector<std::string> states = StateLines(OnlyLog(run.LogsFolder()));
        // After a quit only the state it was waiting in has been logged. After a language choice
        // there are three: that one, STATE_CHECK_ENVIRONMENT and the STATE_EXITING set by the
        // swapped step.
        EXPECT_EQ(states.size(), c.quit ? 1u : 3u);
    }
}

}  // namespace
}  // namespace zn::test
