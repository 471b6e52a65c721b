// The capture end to end: a real child crashes on purpose in its bundle, and
// the report it leaves and the reporter it starts are read back.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crash/tests/CrashBundle.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using zn::test::ChildStatus;
using zn::test::CrashBundle;
using zn::test::ModeOf;
using zn::test::ReadFile;

// Runs the crash child in a temporary bundle, lets it die or signals it, and reads back three
// things: the exit status, the report text and the line the started reporter records. Record()
// cuts one named section out of a report and Line() one value out of the child's printed output;
// most checks are made on those pieces. Tests that signal the child first wait for its "ready"
// line, so the signal cannot arrive before the capture is installed. The text below is the start
// that a report must match byte for byte, up to the point where the crash itself is described.
const char kRecordOrder[] =
    "<Inspector.ProjectId:>\r\n127\r\n<:Inspector.ProjectId>\r\n\r\n"
    "<Application:>\r\nTest\r\n<:Application>\r\n\r\n"
    "<Inspector.Module:>\r\nVarnel Launcher\r\n<:Inspector.Module>\r\n\r\n"
    "<Inspector.BuildNumber:>\r\nBootstrapper 1.0.0.2696\r\n<:Inspector.BuildNumber>\r\n\r\n"
    "<Inspector.Platform:>\r\nAll Mac\r\n<:Inspector.Platform>\r\n\r\n"
    "<Inspector.IssueType:>\r\nException\r\n<:Inspector.IssueType>\r\n\r\n"
    "<Inspector.Priority:>\r\nNone\r\n<:Inspector.Priority>\r\n\r\n"
    "<Inspector.HashBlock:>\r\nMac\n";

// The value of record `name` in a report, "" when it has none.
std::string Record(const std::string& report, const std::string& name) {
    // Records are framed by "<name:>" and "<:name>" with CRLF line ends. A value's own trailing
    // "\n" stays in the result, because the closing mark is searched for together with the "\r\n"
    // before it.
    std::string open = "<" + name + ":>\r\n";
    size_t start = report.find(open);
    if (start == std::string::npos)
        return "";
    start += open.size();
    size_t end = report.find("\r\n<:" + name + ">\r\n\r\n", start);
    // A record that is opened but not closed gives "" as well, so callers cannot tell it from a
    // missing or an empty one.
    return end == std::string::npos ? "" : report.substr(start, end - start);
}

// The text of the child's "key=value" line.
std::string Line(const std::string& out, const std::string& key) {
    std::smatch m;
    // The key goes into the pattern as it is and is not tied to the start of a line, so the first
    // "key=" anywhere in the output wins. The value runs to the line end and may be empty.
    std::regex re(key + "=([^\n]*)");
    return std::regex_search(out, m, re) ? m[1].str() : "";
}

// The heading a report puts over a thread's frames: the decimal id as eight uppercase hex digits,
// so "4660" becomes "Thread 0x00001234". The text must start with a number, since std::stoul
// throws otherwise.
std::string ThreadHeader(const std::string& tid) {
    char text[32];
    std::snprintf(text, sizeof text, "Thread 0x%08X", static_cast<unsigned>(std::stoul(tid)));
    return text;
}

// Gives "" for no report and for several, so the comparisons that follow in the caller fail
// instead of reading an arbitrary one.
std::string OnlyReport(const CrashBundle& b) {
    std::vector<std::string> reports = b.Reports();
    if (reports.size() != 1)
        return "";
    return ReadFile(b.errors() + "/" + reports[0]);
}

// The kernel ends the comm file with a newline, which has to go before the name is placed in the
// middle of an expected line.
std::string CommandNameOfSelf() {
    std::string comm = ReadFile("/proc/self/comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

TEST(CrashCapture, EachWayOfCrashingLeavesOneOwnerOnlyReportAndStartsTheReporter) {
    struct Case {
        const char* mode;
        const char* head;      // what the HashBlock starts with after "Mac\n"
        const char* function;  // the child's crash function, named on the crash thread
        bool onWorker;         // the crash thread is the worker the child named
    } cases[] = {
        {"null-worker", "EXC_BAD_ACCESS\nKERN_INVALID_ADDRESS at 0x0000000000000000\n", "CrashChildNullRead",
         true},
        {"divide", "EXC_ARITHMETIC\nEXC_I386_DIV\n", "CrashChildDivide", false},
        {"abort-worker", "SIGABRT\nAborted\n", "CrashChildAbort", true},
        {"throw", "std::runtime_error\nthe child threw on purpose\n", "CrashChildThrow", false},
        {"trap", "EXC_BAD_INSTRUCTION\nEXC_I386_INVOP\n", "CrashChildTrap", false},
        {"recurse", "EXC_BAD_ACCESS\nKERN_", "CrashChildRecurse", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new bundle for each mode keeps the counts below at one report and one reporter line.
        CrashBundle b;
        b.PlaceReporter(b.bundle() + "/Contents/MacOS");
        std::string out;
        // The given folder is a path this test does not create, which leaves the reporter inside
        // the bundle as the one to be found.
        ChildStatus status = b.Run({c.mode, b.folder() + "/nowhere"}, true, &out);
        // A captured crash ends in exit status 1 and not in death by the signal; the tests further
        // down use that difference to tell whether the capture took the signal.
        EXPECT_TRUE(status.ExitedWith(1)) << status.Describe();
        std::vector<std::string> reports = b.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(
            std::regex_match(reports[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d Crash\.txt)")))
            << reports[0];
        std::string path = b.errors() + "/" + reports[0];
        EXPECT_EQ(ModeOf(path), 0600u);
        std::string report = ReadFile(path);
        ASSERT_EQ(report.compare(0, sizeof kRecordOrder - 1, kRecordOrder), 0) << report.substr(0, 600);
        std::string hash = Record(report, "Inspector.HashBlock");
        // Offset 4 steps over "Mac\n". Only a prefix is compared because the recursion's fault
        // address is not known beforehand, which is why its head stops after "KERN_".
        EXPECT_EQ(hash.compare(4, std::strlen(c.head), c.head), 0) << hash.substr(0, 200);
        EXPECT_NE(hash.find(std::string(80, '=') + "\n"), std::string::npos);
        // The crash thread's own frames name the function that crashed.
        std::string stack = hash.substr(hash.find(std::string(80, '=')));
        EXPECT_NE(stack.find(c.function), std::string::npos) << stack.substr(0, 2000);
        if (c.onWorker) {
            // The stack text begins with 80 '=' and a newline, so a heading found at 81 is the
            // first thing after the rule. Main-thread modes print worker=0, which names no thread,
            // and are left out.
            EXPECT_EQ(stack.find(ThreadHeader(Line(out, "worker"))), 81u) << stack.substr(0, 200);
        }
        // The sections after the records, in order.
        size_t assertion = report.find("<Inspector.Assertion:>");
        size_t modules = report.find("<Inspector.DebugModules:>");
        ASSERT_NE(assertion, std::string::npos);
        ASSERT_NE(modules, std::string::npos);
        // This also fails when the summary is missing, since npos is the largest size_t.
        EXPECT_LT(report.find("<Inspector.Summary:>"), assertion);
        // The search starts behind the assertion record, so the crash thread's heading inside the
        // HashBlock cannot satisfy it.
        EXPECT_NE(report.find("Thread 0x", report.find("<:Inspector.Assertion>")), std::string::npos);
        std::string moduleList = Record(report, "Inspector.DebugModules");
        EXPECT_TRUE(std::regex_search(
            moduleList,
            std::regex(R"("libc\.so\.6" +\([^)]*\) +<[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-)"
                       R"([0-9A-F]{12}> ")")))
            << moduleList.substr(0, 1500);
        // The pattern above would accept an identifier made of zeros too, so that case is ruled
        // out on its own.
        EXPECT_EQ(
            moduleList.find("<00000000-0000-0000-0000-000000000000> \"/usr/lib/x86_64-linux-gnu/libc.so.6\""),
            std::string::npos);
        EXPECT_NE(report.find("       rax : 0x"), std::string::npos);
        std::vector<std::string> lines = b.RecordLines(1);
        ASSERT_EQ(lines.size(), 1u);
        // With no attachment added, the reporter gets two arguments: the report's full path and
        // "-simple".
        EXPECT_NE(lines[0].find("{\"argv\":[\"" + path + "\",\"-simple\"],\"uid\":65534"), std::string::npos)
            << lines[0];
    }
}

TEST(CrashCapture, TerminationWhileTheMainThreadHangsIsReportedAsAHangFromItsSender) {
    CrashBundle b;
    b.PlaceReporter(b.bundle() + "/Contents/MacOS");
    zn::test::RunningChild child = zn::test::StartCrashChild(b, {"hang", b.folder()}, true);
    ASSERT_TRUE(child.WaitForLine("ready"));
    // The signal comes from this process, so its own name and pid are what the report must give as
    // the sender.
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    ChildStatus status = child.Wait();
    EXPECT_TRUE(status.ExitedWith(1)) << status.Describe();
    std::string report = OnlyReport(b);
    std::string hash = Record(report, "Inspector.HashBlock");
    // A dropped child cannot read root's program path: the command name stands in.
    std::string sender = " from " + CommandNameOfSelf() + "[" + std::to_string(getpid()) + "]\n";
    // The 20 characters are "Mac\n" (4), "SIGTERM [HANG]\n" (15) and the first letter of the
    // description.
    EXPECT_EQ(hash.compare(0, 20, "Mac\nSIGTERM [HANG]\nT"), 0) << hash.substr(0, 200);
    // On Linux the main thread's id equals the process id, so the child's pid gives the heading of
    // the hanging thread.
    EXPECT_NE(hash.find(sender + std::string(80, '=') + "\n" + ThreadHeader(std::to_string(child.pid))),
              std::string::npos)
        << hash.substr(0, 300);
    EXPECT_NE(hash.find("CrashChildBlock"), std::string::npos);
    EXPECT_EQ(b.RecordLines(1).size(), 1u);
}

TEST(CrashCapture, TerminationWhileTheMainThreadRunsIsLeftToTheNextOne) {
    CrashBundle b;
    b.PlaceReporter(b.bundle() + "/Contents/MacOS");
    zn::test::RunningChild child = zn::test::StartCrashChild(b, {"busy", b.folder()}, true);
    ASSERT_TRUE(child.WaitForLine("ready"));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    // The first one is taken when the handler no longer catches the signal.
    for (;;) {
        std::string status = ReadFile("/proc/" + std::to_string(child.pid) + "/status");
        std::smatch m;
        // SigCgt is a hex mask in which signal n has bit n - 1, so SIGTERM (15) is 0x4000. If the
        // status can no longer be read the match fails and ends the test, which keeps the loop
        // from spinning on.
        ASSERT_TRUE(std::regex_search(status, m, std::regex("SigCgt:\\s*([0-9a-f]+)")));
        if ((std::stoull(m[1].str(), nullptr, 16) & (1ull << (SIGTERM - 1))) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(kill(child.pid, 0), 0);
    // Standard signals do not queue: sent while the first was still pending, this one would merge
    // with it. After the wait above it meets the default action, which ends the child by SIGTERM.
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    ChildStatus status = child.Wait();
    EXPECT_TRUE(status.signaled && status.signal == SIGTERM) << status.Describe();
    EXPECT_TRUE(b.Reports().empty());
}

TEST(CrashCapture, InterruptWhileTheMainThreadRunsIsReportedWithoutAThread) {
    CrashBundle b;
    b.PlaceReporter(b.bundle() + "/Contents/MacOS");
    zn::test::RunningChild child = zn::test::StartCrashChild(b, {"busy", b.folder()}, true);
    ASSERT_TRUE(child.WaitForLine("ready"));
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    ChildStatus status = child.Wait();
    EXPECT_TRUE(status.ExitedWith(1)) << status.Describe();
    std::string report = OnlyReport(b);
    std::string sender = " from " + CommandNameOfSelf() + "[" + std::to_string(getpid()) + "]\n";
    // The whole block is compared, so any frame or thread heading after the rule would fail here.
    EXPECT_EQ(Record(report, "Inspector.HashBlock"),
              "Mac\nSIGINT\nInterrupt" + sender + std::string(80, '=') + "\n");
    EXPECT_EQ(Record(report, "Inspector.Assertion"), "Interrupt" + sender);
    // The all-threads section still lists the threads; no register text ends the file.
    size_t threads = report.find("<:Inspector.Assertion>\r\n\r\n") + 26;
    EXPECT_EQ(report.compare(threads, 9, "Thread 0x"), 0);
    std::string tail = "<:Inspector.DebugModules>\r\n\r\n";
    EXPECT_EQ(report.compare(report.size() - tail.size(), tail.size(), tail), 0);
}

// Runs the child traced by this process, passing every signal on.
ChildStatus RunTraced(const CrashBundle& b, const std::vector<std::string>& args) {
    std::vector<std::string> argv{b.bundle() + "/Contents/MacOS/crash_child"};
    argv.insert(argv.end(), args.begin(), args.end());
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [name, value] : b.Environment())
            setenv(name.c_str(), value.c_str(), 1);
        // The request outlasts execv, so the child is already traced when its main() installs the
        // capture.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        // Reached only if execv fails. An exit status of 127 is no death by signal, so the
        // caller's check fails.
        _exit(127);
    }
    bool execStop = true;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, 0) < 0)
            return {};
        if (!WIFSTOPPED(status))
            return zn::test::DecodeWaitStatus(status);
        int signal = WSTOPSIG(status);
        // A traced process stops with SIGTRAP after a successful exec. Passing that one on would
        // kill the child before it ran, so the first is dropped and later ones are delivered.
        if (signal == SIGTRAP && execStop) {
            execStop = false;
            signal = 0;
        }
        // The last argument is the signal to deliver on resuming; 0 delivers none.
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
    }
}

TEST(CrashCapture, NothingIsInstalledWhenTheCaptureIsTurnedOffTracedOrHasNoReporter) {
    struct Case {
        const char* what;
        bool disabled;
        bool traced;
        // Each case has one thing that prevents the capture; the other two conditions would allow
        // it.
        bool reporter;
    } cases[] = {
        {"turned off in the bundle's defaults", true, false, true},
        {"under a tracer", false, true, true},
        {"no reporter anywhere", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashBundle b;
        if (c.reporter)
            b.PlaceReporter(b.bundle() + "/Contents/MacOS");
        if (c.disabled) {
            std::filesystem::create_directories(b.platformRoot() + "/Library/Preferences");
            ASSERT_TRUE(
                zn::test::WriteFile(b.platformRoot() + "/Library/Preferences/net.zentrove.crashtest.plist",
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                                    "<dict>\n\t<key>DisableExceptionHandler</key>\n\t<true/>\n</dict>\n"
                                    "</plist>\n"));
        }
        ChildStatus status =
            c.traced ? RunTraced(b, {"null-worker", b.folder()}) : b.Run({"null-worker", b.folder()}, true);
        // Without a handler the null read ends the child by SIGSEGV, and not even the folder for
        // reports may have been created.
        EXPECT_TRUE(status.signaled && status.signal == SIGSEGV) << status.Describe();
        EXPECT_FALSE(zn::test::Exists(b.errors()));
    }
}

TEST(CrashCapture, CallbackThatFaultsEndsTheProcessByTheFaultWithoutASecondReport) {
    CrashBundle b;
    b.PlaceReporter(b.bundle() + "/Contents/MacOS");
    ChildStatus status = b.Run({"faulting-callback", b.folder()}, true);
    EXPECT_TRUE(status.signaled && status.signal == SIGSEGV) << status.Describe();
    // The first crash and the callback's fault are both null reads with the same signal, so the
    // missing report and reporter line are what show that neither was reported.
    EXPECT_TRUE(b.Reports().empty());
    EXPECT_TRUE(b.RecordLines(0).empty());
}

}  // namespace

namespace {

TEST(CrashCapture, UncaughtExceptionRecordKeepsItsFirst37AndLast13Addresses) {
    CrashBundle b;
    b.PlaceReporter(b.bundle() + "/Contents/MacOS");
    std::string out;
    ChildStatus status = b.Run({"uncaught-record", b.folder()}, true, &out);
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    EXPECT_EQ(Line(out, "type"), "NSRangeException");
    EXPECT_EQ(Line(out, "reason"), "index 7 beyond bounds");
    EXPECT_EQ(Line(out, "count"), "50");
    std::string expected;
    for (uint32_t i = 0; i < 60; ++i) {
        // Of 60 addresses, depths 0-36 (37) and 47-59 (13) are kept, 50 in total. The expected
        // text runs "0:1000" to "36:1024", then "47:102f" to "59:103b", so kept frames hold their
        // original depth.
        if (i >= 37 && i < 47)
            continue;
        char item[32];
        std::snprintf(item, sizeof item, "%s%u:%x", expected.empty() ? "" : ",", i, 0x1000 + i);
        expected += item;
    }
    EXPECT_EQ(Line(out, "depths"), expected);
    // A callback that answers other than 0 hands the record back to the program.
    EXPECT_NE(out.find("returned\n"), std::string::npos);
    EXPECT_TRUE(b.Reports().empty());
}

}  // namespace
