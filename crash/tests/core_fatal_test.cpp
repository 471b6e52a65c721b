// The core fatal-error path end to end: fatal_child in a bundle beside a
// "Hollowmere.app" that holds the stand-in reporter, failing in each way.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "crash/tests/CrashBundle.h"

namespace {

namespace fs = std::filesystem;
using zn::test::ChildStatus;
using zn::test::CrashBundle;

// The reporter's application lies directly in folder(), as a neighbour of Test.app and outside
// platformRoot(). The root case at the end depends on that place.
struct FatalBundle : CrashBundle {
    FatalBundle() : CrashBundle("Test", ZN_FATAL_CHILD) {
        std::string resources = folder() + "/Hollowmere.app/Contents/Resources";
        fs::create_directories(resources);
        fs::copy(ZN_CORE_REPORTER_APP, resources + "/Error Reporter.app", fs::copy_options::recursive);
    }
    // The one report's path ("" unless there is exactly one).
    std::string OnlyReport() const {
        auto names = Reports();
        return names.size() == 1 ? errors() + "/" + names[0] : "";
    }
};

// The mask can only be read by replacing it, so it is 0 for a moment and then put back. It belongs
// to the whole process: a file created by another thread in between would get the wider mode.
mode_t CurrentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

size_t Find(const std::string& text, const std::string& part, size_t from = 0) {
    return text.find(part, from);
}

// Each part is found after the one before.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
    // The search resumes behind the previous match, so a part listed twice must occur twice and
    // parts cannot overlap. A failed ASSERT leaves this helper alone; the calling test goes on
    // with its next check.
    size_t at = 0;
    for (const auto& part : parts) {
        size_t found = Find(text, part, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << part;
        at = found + part.size();
    }
}

TEST(CoreFatalError, AssertionWritesOneOwnerOnlyReportAndStartsTheReporterWithItsPath) {
    FatalBundle b;
    ChildStatus status = b.Run({"assert"}, true);
    // An assertion ends the child with status 3, whereas the faults in the cases below end it with
    // status 1 or by a signal.
    ASSERT_TRUE(status.ExitedWith(3)) << status.Describe();

    auto names = b.Reports();
    ASSERT_EQ(names.size(), 1u);
    // The whole name has to match, as in "2024-01-02 03.04.05 Error.txt"; a prefix or a counter
    // would fail.
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d Error\.txt)")))
        << names[0];
    std::string path = b.OnlyReport();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The report is readable and writable by its owner alone, whereas the folder gets the ordinary
    // mode: with a umask of 022 that is 0755. The child inherits the test's umask, so the expected
    // value is computed from it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(b.errors().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~CurrentUmask());

    std::string report = zn::test::ReadFile(path);
    const std::string rule(78, '=');
    // The bundle supplies the name Test, and 2696 is the last part of the version in its
    // Info.plist. The summary repeats the error code in decimal: 0x13370002 is 322371586. Lines
    // end in CR LF throughout, so a bare newline in the report would break these matches.
    ExpectInOrder(report, {
                              rule + "\r\n",
                              "Test: Release (build 2696)\r\n\r\n",
                              "App:      Test.app\r\n",
                              "Time:     ",
                              "User:     nobody\r\n",
                              "Computer: ",
                              std::string(78, '-') + "\r\n",
                              "\r\nThis application has encountered a critical error:\r\n\r\n"
                              "ERROR #2 (0x13370002) Assertion Failure\r\n",
                              "File:\ta.cpp\r\nLine:\t12\r\nExpression:\tx > 0\r\nCrashed Thread:\t0x",
                              "<Application:>\r\n\r\n<:Application>\r\n\r\n\r\n",
                              "<Inspector.ProjectId:>\r\n0\r\n",
                              "<Inspector.BuildNumber:>",
                              "<Inspector.Module:>",
                              "<Inspector.Platform:>",
                              "<Inspector.Priority:>",
                              "<Inspector.Summary:>\r\na.cpp(12) : error 322371586: ERROR #2 (0x13370002) "
                              "Assertion Failure\r\n<:Inspector.Summary>",
                              "<Inspector.Assertion:>\r\n0x",
                              "<Inspector.HashBlock:>\r\nDBG-OPTIONS<FunctionsOnly>\r\nDBG-ADDR<0x",
                              "DBG-OPTIONS<>\r\n\r\n<:Inspector.HashBlock>",
                              "Showing ",
                              " threads...\r\n======================\r\n",
                              "Thread 1/",
                              "<Inspector.DebugModules:>",
                              "x86 Registers",
                              "      rax = ",
                              "Memory Dump",
                              "Code: 16 bytes starting at (RIP = ",
                              "Stack: 1024 bytes starting at (RSP = ",
                          });
    // ExpectInOrder skips over text between its parts, so sections that must be absent need checks
    // of their own.
    EXPECT_EQ(Find(report, "Stack Trace (Manual)"), std::string::npos);
    EXPECT_EQ(Find(report, "Loaded Modules"), std::string::npos);
    // The raising thread is the main thread: its id is the process id.
    std::smatch thread;
    ASSERT_TRUE(std::regex_search(report, thread, std::regex("Crashed Thread:\t0x([0-9a-f]{8})\r\n")));
    // The report gives the same thread in hexadecimal in one place and in decimal in another:
    // 0x000004d2 has to come back as "Thread Id: 1234".
    EXPECT_NE(Find(report, "Thread Id: " + std::to_string(std::stoul(thread[1], nullptr, 16)) + "\r\n"),
              std::string::npos);

    auto lines = b.RecordLines(1);
    ASSERT_EQ(lines.size(), 1u);
    // The record holds the resolved path, which differs from `path` if the temporary folder is
    // reached through a link. The closing bracket in the match shows that the report is the
    // reporter's sole argument.
    std::string reportPath = fs::canonical(path).string();
    EXPECT_NE(Find(lines[0], "\"argv\":[\"" + reportPath + "\"],"), std::string::npos) << lines[0];
}

// The child prints the worker's thread id in decimal, and the test turns it into the report's
// eight-digit hexadecimal form. Finding that id shows that the report names the faulting worker
// and not the thread that wrote it. The decimal code in the summary is again the hexadecimal one:
// 0x13370001 is 322371585.
TEST(CoreFatalError, NullReadOnAWorkerIsReportedAsAFatalExceptionOfThatWorker) {
    FatalBundle b;
    std::string out;
    ChildStatus status = b.Run({"null-worker"}, true, &out);
    ASSERT_TRUE(status.ExitedWith(1)) << status.Describe() << out;
    std::smatch worker;
    ASSERT_TRUE(std::regex_search(out, worker, std::regex("worker ([0-9]+)")));
    char id[16];
    // "0x", eight digits and the terminator take 11 of the 16 bytes.
    std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(std::stoul(worker[1])));

    std::string report = zn::test::ReadFile(b.OnlyReport());
    ExpectInOrder(report,
                  {
                      "ERROR #1 (0x13370001) Fatal Exception\r\n",
                      "Exception:\tshort exception\r\n\r\n"
                      "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 0000000000000000\r\n\r\n",
                      std::string("Crashed Thread:\t") + id + "\r\n",
                      "<Inspector.Summary:>\r\nshort exception : error 322371585: ERROR #1 (0x13370001) "
                      "Fatal Exception\r\n",
                      "Thread Id: " + std::string(worker[1]) + "\r\n",
                      "x86 Registers",
                  });
    EXPECT_EQ(b.RecordLines(1).size(), 1u);
}

TEST(CoreFatalError, FaultOnTheExceptionServerEndsWithStatusOneAndNoReport) {
    FatalBundle b;
    ChildStatus status = b.Run({"server-fault"}, true);
    EXPECT_TRUE(status.ExitedWith(1)) << status.Describe();
    // Status 1 is also how the reported worker fault ends, so the empty list is what tells the two
    // outcomes apart.
    EXPECT_TRUE(b.Reports().empty());
}

// The preferences file is named after the bundle identifier in Info.plist and lies under the
// platform root, so it affects this bundle's child alone. It must exist before Run. The same
// argument that gave status 1 and a report above now ends in SIGSEGV, and not even the Errors
// folder is created.
TEST(CoreFatalError, DisabledExceptionHandlerLeavesTheFaultToTheSystem) {
    FatalBundle b;
    fs::create_directories(b.platformRoot() + "/Library/Preferences");
    ASSERT_TRUE(
        zn::test::WriteFile(b.platformRoot() + "/Library/Preferences/net.zentrove.crashtest.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                            "<dict>\n\t<key>DisableExceptionHandler</key>\n\t<true/>\n</dict>\n</plist>\n"));
    ChildStatus status = b.Run({"null-worker"}, true);
    EXPECT_TRUE(status.signaled && status.signal == SIGSEGV) << status.Describe();
    EXPECT_FALSE(zn::test::Exists(b.errors()));
}

// The log is in folder() because the cases below pass that folder to the child as an argument.
std::string ExceptionsLog(const CrashBundle& b) {
    return zn::test::ReadFile(b.folder() + "/Exceptions.log");
}

// "NAME   = 0x" and 16 hex digits, on a line of its own.
void ExpectRegisterLines(const std::string& log) {
    // Names are padded to six characters, the length of "RFLAGS", so that the equals signs line
    // up; "R8" is therefore looked for with four spaces behind it.
    for (const char* name :
         {"RAX   ", "RBX   ", "RCX   ", "RDX   ", "RDI   ", "RSI   ", "RSP   ", "RBP   ", "R8    ", "R9    ",
          "R10   ", "R11   ", "R12   ", "R13   ", "R14   ", "R15   ", "RIP   ", "RFLAGS"}) {
        EXPECT_TRUE(std::regex_search(log, std::regex(std::string("\n\t") + name + " = 0x[0-9a-f]{16}\n")))
            << name;
    }
    // The loop above finds each line anywhere in the log; this adds the order for a few of them.
    ExpectInOrder(log, {"\tRBP    = ", "\tR8     = ", "\tR15    = ", "\tRIP    = ", "\tRFLAGS = "});
}

TEST(CoreSignalHook, InterruptFromAnotherProcessIsLoggedAndTheProgramGoesOn) {
    // A plain CrashBundle is enough, since these hook cases look at a log and start no check on a
    // reporter.
    CrashBundle b("Test", ZN_FATAL_CHILD);
    auto child = zn::test::StartCrashChild(b, {"sigint", b.folder()}, true);
    ASSERT_GT(child.pid, 0);
    std::string seen;
    // The signal must wait for this line: sent earlier, it could reach a child that is not yet
    // prepared for it.
    ASSERT_TRUE(child.WaitForLine("ready", &seen)) << seen;
    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    EXPECT_TRUE(child.WaitForLine("continued", &seen)) << seen;
    ChildStatus status = child.Wait();
    EXPECT_TRUE(status.ExitedWith(0)) << status.Describe();
    // `seen` collects lines over both waits, up to and including "continued"; what the child
    // prints later is not examined.
    EXPECT_EQ(Find(seen, "second"), std::string::npos) << seen;

    // Read after Wait, when the child can no longer be writing. The native code is the signal
    // number, 2 for SIGINT here and 0xb, that is 11, for SIGSEGV in the next case.
    std::string log = ExceptionsLog(b);
    ExpectInOrder(log, {"\n\tCorvanth Core Exception: interrupt/break\n", "\tNative Exception Code: 0x2\n",
                        "\tException Address: 0x"});
    ExpectRegisterLines(log);
}

TEST(CoreSignalHook, NullReadIsLoggedOnceAndThenEndsTheProcessBySegv) {
    CrashBundle b("Test", ZN_FATAL_CHILD);
    std::string out;
    ChildStatus status = b.Run({"hook-null", b.folder()}, true, &out);
    EXPECT_TRUE(status.signaled && status.signal == SIGSEGV) << status.Describe();
    EXPECT_EQ(Find(out, "second"), std::string::npos) << out;
    std::string log = ExceptionsLog(b);
    size_t first = Find(log, "Corvanth Core Exception: memory access violation\n");
    ASSERT_NE(first, std::string::npos) << log;
    // Starting one character past the first entry keeps the search from finding it again, so a hit
    // would mean that the fault was logged twice.
    EXPECT_EQ(Find(log, "Corvanth Core Exception", first + 1), std::string::npos);
    EXPECT_NE(Find(log, "\tNative Exception Code: 0xb\n"), std::string::npos);
    ExpectRegisterLines(log);
}

// The child keeps root here, unlike in the first case, and the launch check applies only to
// effective uid 0. Its reporter is neither inside Test.app nor in a family folder, so it must not
// be started, while the report itself is still written.
TEST(CoreFatalError, RootTakesNoReporterFromBesideABundleOutsideTheFamilyFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    FatalBundle b;
    ChildStatus status = b.Run({"assert"}, false);
    ASSERT_TRUE(status.ExitedWith(3)) << status.Describe();
    EXPECT_FALSE(b.OnlyReport().empty());
    // An expected count of 0 makes RecordLines read the record once, without polling.
    EXPECT_TRUE(b.RecordLines(0).empty());
}

}  // namespace
