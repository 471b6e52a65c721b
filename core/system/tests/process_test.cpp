/*
 * Checks the bundle and process functions against the running system: the test binary's own path,
 * a copied fixture app run as a child, and the kernel's records under /proc. The fixture is
 * steered by environment variables, which are set just before it is started and cleared right
 * after, so that later children do not inherit them. It answers through a property list, a log
 * file, its exit status or its process entry. The process table tests keep it sleeping in the
 * background and poll before checking, because a new child does not carry the fixture's name and
 * path at once.
 */
#include "core/system/Process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>

#include "core/system/tests/FixtureSupport.h"
#include "platform/Bundle.h"
#include "platform/ProcessTable.h"
#include "platform/PropertyList.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Process {
namespace {

using zn::test::EchoRecord;

TEST(ProcessBundle, BundlePathIsTheExecutablesFolderAndTruncates) {
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // Cutting at the last slash drops the file name and the slash itself: /a/b/bin/test gives
    // /a/b/bin.
    std::string folder = exe.substr(0, exe.rfind('/'));
    char buf[1024];
    ASSERT_TRUE(GetBundlePath(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), folder);
    // Five bytes hold four characters and the terminator, so /a/b/bin comes back as /a/b. A
    // shortened path still counts as success, so a caller cannot detect truncation from the
    // result.
    char small[5];
    // With the buffer full of x, a terminator found later must have been written by the call.
    memset(small, 'x', sizeof small);
    ASSERT_TRUE(GetBundlePath(small, sizeof small));
    EXPECT_EQ(std::string(small), folder.substr(0, 4));
    EXPECT_FALSE(GetBundlePath(nullptr, 10));
    EXPECT_FALSE(GetBundlePath(buf, 0));
    EXPECT_FALSE(GetBundlePath(buf, -1));

    ASSERT_TRUE(GetBundleDirectory(buf, sizeof buf));
    // The directory is the parent of the bundle path and keeps its trailing slash: /a/b/bin gives
    // /a/b/.
    EXPECT_EQ(std::string(buf), folder.substr(0, folder.rfind('/') + 1));
    EXPECT_FALSE(GetBundleDirectory(nullptr, 10));
}

TEST(ProcessBundle, CopiedFixtureAnswersItsOwnBundleAndSkipsPsnArguments) {
    zn::test::TempDir dir;
    std::string bundle = zn::test::CopyFixture(dir.path());
    std::string out = dir / "echo.plist";
    setenv("ARGV_ECHO_OUT", out.c_str(), 1);
    auto status =
        zn::test::RunCommand({zn::test::FixtureExecutable(bundle), "-psn_0_4711", "keep", "x-psn_", "-psn_"});
    unsetenv("ARGV_ECHO_OUT");
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    EchoRecord r;
    ASSERT_TRUE(zn::test::ReadEcho(out, &r));
    EXPECT_EQ(r.bundlePath, bundle);
    EXPECT_EQ(r.marker, "argv-echo");
    // The assembled tree: Info.plist names the executable; resources are copied.
    EXPECT_EQ(zn::platform::BundleExecutablePath(bundle), zn::test::FixtureExecutable(bundle));
    zn::platform::PlistValue info;
    ASSERT_TRUE(zn::platform::ReadBundleInfo(bundle, &info));
    EXPECT_EQ(info.FindString("CFBundleExecutable"), "argv-echo");
    EXPECT_EQ(info.FindString("CFBundleName"), "Fixture");
    EXPECT_EQ(zn::test::ReadFile(zn::platform::BundleResourcesPath(bundle) + "/Fixture.txt"),
              "Fixture resource\n");
    // The raw arguments reach the fixture unchanged, while argumentList starts with the executable
    // and drops those that begin with -psn_, even when nothing follows the prefix. x-psn_ stays
    // because the prefix is not at its start.
    EXPECT_EQ(r.arguments, (std::vector<std::string>{"-psn_0_4711", "keep", "x-psn_", "-psn_"}));
    EXPECT_EQ(r.argumentList,
              (std::vector<std::string>{zn::test::FixtureExecutable(bundle), "keep", "x-psn_"}));
}

std::string UtcMinute() {
    // The minute is formatted in UTC with the same layout as the start of a log line, so the two
    // can be compared as text.
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M", &tm);
    return buf;
}

TEST(ProcessBundle, AssertionReportIsAppendedToAssertLogBesideTheBundle) {
    zn::test::TempDir dir;
    std::string bundle = zn::test::CopyFixture(dir.path());
    const std::string log = dir / "Errors/Assert.log";
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  /\S*tools/argv-echo/main\.cpp\(\d+\) : )"
                          R"(Assertion failed: ARGV_ECHO_ASSERT == nullptr  "asked by the test"\n)");
    // The second run shows that a report is added to the log rather than replacing it: after run n
    // the log must hold n lines.
    for (int run = 1; run <= 2; ++run) {
        // Taking the minute on both sides of the run keeps the test steady when the clock passes
        // from 10:59 to 11:00 in between; either stamp is accepted.
        std::string before = UtcMinute();
        setenv("ARGV_ECHO_ASSERT", "asked by the test", 1);
        auto status = zn::test::RunCommand({zn::test::FixtureExecutable(bundle)});
        unsetenv("ARGV_ECHO_ASSERT");
        std::string after = UtcMinute();
        EXPECT_TRUE(status.signaled && status.signal == SIGABRT) << status.Describe();
        std::string text = zn::test::ReadFile(log);
        // One line per report, appended.
        std::vector<std::string> lines;
        // Each piece keeps its newline, which the pattern requires at the end. Text after the last
        // newline is not collected, so an unterminated report makes the count too small.
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start + 1));
        ASSERT_EQ(lines.size(), static_cast<size_t>(run)) << text;
        EXPECT_TRUE(std::regex_match(lines.back(), line)) << lines.back();
        // Sixteen characters cover the year down to the minute: 10 for the date, a space and 5 for
        // the time. Seconds are left out, as they may differ.
        std::string stamp = lines.back().substr(0, 16);
        EXPECT_TRUE(stamp == before || stamp == after) << stamp;
    }
}

TEST(ProcessTable, RunningFixtureIsFoundByBundleNameWithItsProcessId) {
    zn::test::TempDir dir;
    std::string bundle = zn::test::CopyFixture(dir.path());
    // The sleep has to outlast the polling, up to 2000 rounds of at least 1 ms, and the checks
    // that follow until the child is stopped.
    setenv("ARGV_ECHO_SLEEP_MS", "20000", 1);
    zn::test::BackgroundChild child({zn::test::FixtureExecutable(bundle)});
    unsetenv("ARGV_ECHO_SLEEP_MS");
    ASSERT_TRUE(child.ok());
    // Wait until the child runs the fixture (it may still be between spawn and exec).
    for (int i = 0; i < 2000 && !IsProcessRunning(bundle.c_str(), false); ++i)
        usleep(1000);

    // The callback captures nothing, so this record passes through the data pointer, carrying the
    // wanted process id in and the matching paths out.
    struct Found {
        pid_t pid;
        std::vector<std::string> bundles;
    };
    auto find = [&](const char* name) {
        Found f{child.pid(), {}};
        // The enumeration must succeed even when no process matches or the name is empty; only the
        // collected list tells a hit from a miss.
        EXPECT_TRUE(EnumerateProcessesByBundle(
            name,
            [](const char* path, pid_t pid, void* data) {
                auto* f = static_cast<Found*>(data);
                // Filtering by process id keeps other running copies of the fixture out of the
                // result.
                if (pid == f->pid)
                    f->bundles.push_back(path);
            },
            &f));
        return f.bundles;
    };
    // A list of exactly one path also fails if the child is reported twice.
    const std::vector<std::string> hit = {bundle};
    // The given name must begin with the running bundle's file name.
    EXPECT_EQ(find("Fixture.app"), hit);
    EXPECT_EQ(find("fIXTURE.APP"), hit);
    EXPECT_EQ(find("Fixture.app.old"), hit);  // longer name: still found
    EXPECT_EQ(find("Fixture.app Helper"), hit);
    EXPECT_TRUE(find("Fixture").empty());  // shorter name: not found
    EXPECT_TRUE(find("Fixture.ap").empty());
    EXPECT_TRUE(find("Other.app").empty());
    EXPECT_TRUE(find("").empty());

    // By name: the bundle's file name begins with the given text.
    EXPECT_TRUE(IsProcessRunning("fixture", true));
    EXPECT_TRUE(IsProcessRunning("Fixture.app", true));
    // By path: the bundle itself or a path inside it.
    EXPECT_TRUE(IsProcessRunning(bundle.c_str(), false));
    EXPECT_TRUE(IsProcessRunning((bundle + "/Contents/MacOS/argv-echo").c_str(), false));
    // A backslash after the bundle is accepted as a path separator, just like a slash.
    std::string backslashed = bundle + "\\Contents";
    EXPECT_TRUE(IsProcessRunning(backslashed.c_str(), false));
    // A common prefix is not enough: Fixture.appx is a different path, not something inside
    // Fixture.app.
    EXPECT_FALSE(IsProcessRunning((bundle + "x").c_str(), false));
    EXPECT_FALSE(IsProcessRunning((dir / "Other.app").c_str(), false));
    EXPECT_FALSE(IsProcessRunning(nullptr, true));

    child.Stop();
    EXPECT_FALSE(IsProcessRunning(bundle.c_str(), false));
    EXPECT_TRUE(find("Fixture.app").empty());
}

TEST(ProcessTable, NameAndStartTimeAgreeWithProcStat) {
    zn::test::TempDir dir;
    std::string bundle = zn::test::CopyFixture(dir.path());
    setenv("ARGV_ECHO_SLEEP_MS", "20000", 1);
    zn::test::BackgroundChild child({zn::test::FixtureExecutable(bundle)});
    unsetenv("ARGV_ECHO_SLEEP_MS");
    ASSERT_TRUE(child.ok());
    char name[64] = "";
    // Early rounds may still see the name the child had before it ran the fixture. The result of
    // the call is ignored here; the comparison after the loop decides.
    for (int i = 0; i < 2000 && strcmp(name, "argv-echo") != 0; ++i) {
        GetProcessName(child.pid(), name, sizeof name);
        usleep(1000);
    }
    EXPECT_STREQ(name, "argv-echo");
    char tiny[5];
    ASSERT_TRUE(GetProcessName(child.pid(), tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "argv");

    std::string stat = zn::test::ReadFile("/proc/" + std::to_string(child.pid()) + "/stat");
    // The second field is the command name in parentheses and may itself contain spaces or
    // parentheses. Starting two characters past the last closing one skips it and the space,
    // leaving field 3 next.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Counting from 3 to 22 reads twenty fields and leaves the last in field: the start time in
    // clock ticks since boot.
    for (int i = 3; i <= 22; ++i)
        fields >> field;
    std::string all = zn::test::ReadFile("/proc/stat");
    int64_t btime = std::stoll(all.substr(all.find("btime ") + 6));
    // Integer division drops the part of a second: 12345 ticks at 100 a second add 123 to the boot
    // time.
    int64_t unixStart = btime + static_cast<int64_t>(std::stoull(field) / sysconf(_SC_CLK_TCK));
    // The function counts nanoseconds from a base 946684800 seconds into Unix time, so a start at
    // 946684801 gives 1000000000. Whole seconds only, as the next check confirms.
    EXPECT_EQ(GetProcessStartTime(child.pid()), (unixStart - 946684800) * 1000000000LL);
    EXPECT_EQ(GetProcessStartTime(child.pid()) % 1000000000LL, 0);
}

TEST(ProcessTable, ExitedProcessIsGoneAndOurselvesAreVisibleToNobody) {
    auto status = zn::test::RunCommand({"true"});
    ASSERT_TRUE(status.ExitedWith(0));
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    ASSERT_GT(pid, 0);
    // Until it is waited for, an exited child stays in the process table as a zombie, so the id
    // must be reaped before it can count as gone.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_FALSE(ProcessExists(pid));
    char name[32];
    EXPECT_FALSE(GetProcessName(pid, name, sizeof name));
    EXPECT_EQ(GetProcessStartTime(pid), 0);

    EXPECT_TRUE(ProcessExists(GetCurrentProcessId()));
    ASSERT_EQ(geteuid(), 0u) << "the test process runs as root (CI does)";
    pid_t root = getpid();
    auto asNobody = zn::test::RunAsNobody([root] {
        // Exit code 2 means the user was not switched, which would make the check pointless; 1
        // means a wrong answer.
        if (geteuid() != zn::test::kNobodyUid)
            return 2;
        // Signalling root's process is refused (EPERM), yet it exists.
        return ProcessExists(root) && kill(root, 0) != 0 ? 0 : 1;
    });
    EXPECT_TRUE(asNobody.ExitedWith(0)) << asNobody.Describe();
}

}  // namespace
}  // namespace Corvanth::Process
