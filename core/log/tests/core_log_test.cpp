#include "core/log/CoreLog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/ClockSources.h"
#include "core/base/Time.h"
#include "core/log/internal/CoreLogTesting.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Log {
namespace {

using zn::test::ReadFile;
using zn::test::TempDir;

std::string HostName() {
    char name[256] = "";
    if (gethostname(name, sizeof name) != 0 || !name[0])
        return "<unknown>";
    return name;
}

// The start header with its time replaced by a pattern.
std::string StartHeaderPattern() {
    return "\n#-{59}\n# System started at \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{4}\n# system: " +
           std::regex_replace(HostName(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n#-{59}\n";
}
const std::string kTimePrefix = R"(\d{2}:\d{2}:\d{2}\.\d{4} )";

// Is `path` open in this process?
bool IsOpenHere(const std::string& path) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
            found = true;
    }
    closedir(dir);
    return found;
}

uintptr_t Text(const std::string& s) {
    return reinterpret_cast<uintptr_t>(s.c_str());
}

// Waits up to five seconds for `done`, 1 ms at a time.
template <typename F>
bool Eventually(F done) {
    for (int i = 0; i < 5000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// The clocks of the tests: the tick counter moves only when a test advances it,
// and the wall clock that the time base captures reads the log's start instant.
constexpr uint64_t kBootTicks = 1000ull * 1000000000ull;
constinit std::atomic<uint64_t> g_ticks{kBootTicks};
constinit int64_t g_startTime = 0;

uint64_t Ticks() {
    return g_ticks.load();
}
int64_t Wall() {
    return g_startTime;
}

// Every test finds the log as on its first use (no slot used, no header
// written), started at a known instant on the test's clocks.
class CoreLog : public ::testing::Test {
  protected:
    static constexpr Time::Calendar kStart = {2031, 11, 24, 21, 53, 47, 0, 0, 0};

    void SetUp() override {
        // The flush thread reads the clocks: stop it before they change.
        Shutdown();
        g_ticks = kBootTicks;
        g_startTime = Time::FromCalendar(kStart);
        Time::internal::SetClockSourcesForTesting(&Ticks, &Wall);
        internal::RestartForTesting();
    }
    void TearDown() override {
        Shutdown();
        Time::internal::SetClockSourcesForTesting(nullptr, nullptr);
    }
    static void AdvanceMs(uint64_t ms) { g_ticks += ms * 1000000ull; }
};

TEST_F(CoreLog, RepairLogGoesIntoLogsBesideTheBundleWithAStartHeaderPerRun) {
    TempDir dir;
    std::string fixture = std::string(ZN_TEST_BINARY_DIR) + "/apps/Fixture.app";
    ASSERT_TRUE(zn::test::RunCommand({"cp", "-a", fixture, dir.path() + "/"}).ExitedWith(0));
    std::string exe = dir / "Fixture.app/Contents/MacOS/argv-echo";
    for (const char* line : {"first run", "second run"}) {
        ASSERT_EQ(setenv("ARGV_ECHO_CORE_LOG", line, 1), 0);
        zn::test::ChildStatus s = zn::test::RunCommand({exe}, false, nullptr);
        ASSERT_TRUE(s.ExitedWith(0)) << s.Describe();
    }
    unsetenv("ARGV_ECHO_CORE_LOG");
    std::string log = ReadFile(dir / "Logs/repair-on-demand.log");
    std::regex expected(StartHeaderPattern() + kTimePrefix + "first run\n" + StartHeaderPattern() +
                        kTimePrefix + "second run\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(CoreLog, IdleFileIsClosedAndReopensWithoutHeader) {
    TempDir dir;
    const int index = 6;
    std::string folder = dir.path() + "/";
    SetOption(index, kBaseFolder, Text(folder));
    SetOption(index, kMaxIdleTime, 200);
    Printf(index, "idle.log", "one\n");
    std::string path = dir / "idle.log";
    EXPECT_TRUE(IsOpenHere(path));
    // Idle exactly as long as allowed: it stays open; a millisecond more closes it.
    AdvanceMs(200);
    CloseIdleFiles();
    EXPECT_TRUE(IsOpenHere(path));
    AdvanceMs(1);
    CloseIdleFiles();
    EXPECT_FALSE(IsOpenHere(path));
    Printf(index, "idle.log", "two\n");
    EXPECT_TRUE(IsOpenHere(path));
    std::string log = ReadFile(path);
    EXPECT_TRUE(std::regex_match(
        log, std::regex(StartHeaderPattern() + kTimePrefix + "one\n" + kTimePrefix + "two\n")))
        << log;

    // Nobody calls CloseIdleFiles now: a pass of the flush thread closes the file.
    // The clock keeps moving (the thread may take its first reading late), so
    // that one of its wake-ups finds the pass interval over.
    EXPECT_TRUE(Eventually([&] {
        AdvanceMs(100);
        return !IsOpenHere(path);
    })) << "the flush thread left the idle file open";
}

TEST_F(CoreLog, TemplateCodesAreReplacedWithTheLogStartTime) {
    TempDir dir;
    const int index = 7;
    std::string folder = dir.path() + "/";
    SetOption(index, kBaseFolder, Text(folder));
    // A day and some hours after the start: the codes stamp the start, not the present.
    AdvanceMs(26 * 3600 * 1000 + 1234);
    for (const char* name : {"x-%T.log", "y-%Y.log", "a%%b.log", "c%Qd.log", "sub/dir/e.log", "x-%T.log"})
        Printf(index, name, "line\n");
    CloseAllFiles(index);

    std::vector<std::string> names;
    DIR* d = opendir(dir.path().c_str());
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], "a%b.log");
    EXPECT_EQ(names[1], "cd.log");
    EXPECT_EQ(names[2], "sub");
    // The log started at 2031-11-24 21:53:47.
    EXPECT_EQ(names[3], "x-311124-215347.log");
    EXPECT_EQ(names[4], "y-311124.log");
    // The same template names the same file for the whole run: one header, two lines.
    std::string log = ReadFile(dir / names[3]);
    EXPECT_TRUE(std::regex_match(log, std::regex(StartHeaderPattern() + "(" + kTimePrefix + "line\n){2}")))
        << log;
    EXPECT_FALSE(ReadFile(dir / "sub/dir/e.log").empty());
}

TEST_F(CoreLog, SeventeenthTemplateReusesTheLeastRecentlyWrittenSlot) {
    TempDir dir;
    const int index = 8;
    std::string folder = dir.path() + "/";
    SetOption(index, kBaseFolder, Text(folder));
    CloseAllFiles(index);  // every other slot is closed, so all 16 go to this test
    for (int i = 0; i < 16; ++i) {
        Printf(index, ("t" + std::to_string(i) + ".log").c_str(), "line %d\n", i);
        AdvanceMs(1);  // each slot written at a tick of its own
    }
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(IsOpenHere(dir / ("t" + std::to_string(i) + ".log"))) << i;
    Printf(index, "t16.log", "line 16\n");
    EXPECT_FALSE(IsOpenHere(dir / "t0.log"));
    EXPECT_TRUE(IsOpenHere(dir / "t1.log"));
    EXPECT_TRUE(IsOpenHere(dir / "t16.log"));
    // A slot reused for another template writes a daily header, not a start header.
    std::string log = ReadFile(dir / "t16.log");
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\n#-{59}\n# \d{4}-\d{2}-\d{2}\n# system: )"))) << log;
}

TEST_F(CoreLog, DisabledIndexWritesNothingUntilEnabledAndNoTimeDropsThePrefix) {
    TempDir dir;
    std::string path = dir / "three.log";
    EXPECT_FALSE(IsEnabled(3));
    Printf(3, path.c_str(), "hidden\n");
    EXPECT_TRUE(ReadFile(path).empty());
    SetOption(3, kDisabled, 0);
    SetOption(3, kNoTimePrefix, 1);
    EXPECT_TRUE(IsEnabled(3));
    EXPECT_FALSE(IsTimePrefixEnabled(3));
    Printf(3, path.c_str(), "shown\n");
    std::string log = ReadFile(path);
    EXPECT_TRUE(std::regex_match(log, std::regex(StartHeaderPattern() + "shown\n"))) << log;
}

std::vector<std::pair<std::string, std::string>> g_callbackTexts;

TEST_F(CoreLog, IndexFourHandsTextToTheCallbackAndDropsRawWrites) {
    TempDir dir;
    std::string path = dir / "four.log";
    Printf(4, path.c_str(), "before %d\n", 0);  // no callback yet: lost
    SetTextCallback([](const char* name, const char* text) { g_callbackTexts.emplace_back(name, text); });
    Printf(4, path.c_str(), "value %d\n", 42);
    WriteRaw(4, path.c_str(), "raw", 3);
    SetTextCallback(nullptr);
    ASSERT_EQ(g_callbackTexts.size(), 1u);
    EXPECT_EQ(g_callbackTexts[0].first, path);
    EXPECT_EQ(g_callbackTexts[0].second, "value 42\n");
    EXPECT_TRUE(ReadFile(path).empty());
}

TEST_F(CoreLog, OptionTableHasDefaultsAndFallsBackToIndexZero) {
    EXPECT_GE(GetLogCount(), 6);
    EXPECT_STREQ(GetOpenMode(0), "a");
    EXPECT_EQ(GetMaxOpenTime(0), 30000);
    EXPECT_EQ(GetMaxIdleTime(0), 15000);
    EXPECT_EQ(GetMaxOpenTime(1), 1);
    EXPECT_EQ(GetMaxOpenTime(2), 1);
    EXPECT_EQ(GetMaxOpenTime(4), 30000);
    SetOption(20, kDisabled, 0);  // grows the table; its zero fields fall back
    EXPECT_GE(GetLogCount(), 21);
    EXPECT_EQ(GetMaxIdleTime(20), 15000);
    SetOption(9, kBaseFolder, Text("C:\\x\\y"));
    EXPECT_STREQ(GetFolder(9), "C:/x/y");
}

// Runs in a fresh process (a death-test child re-executes the binary), so that
// no other test's flush thread is copied half-way into it. The child checks its
// own file and answers with its exit code.
TEST(CoreLogDeathTest, EverythingIsANoOpAfterShutdown) {
    auto body = [] {
        TempDir dir;
        std::string path = dir / "after.log";
        Printf(5, path.c_str(), "before\n");
        Shutdown();
        Printf(5, path.c_str(), "after\n");
        WriteRaw(5, path.c_str(), "raw", 3);
        SetOption(5, kMaxIdleTime, 1);
        CloseIdleFiles();
        CloseAllFiles(5);
        int code = 0;
        if (Lock(5))
            code = 2;
        else if (GetLogCount() != 0)
            code = 3;
        Shutdown();
        std::string log = ReadFile(path);
        if (log.find("before\n") == std::string::npos)
            code = 4;
        else if (log.find("after") != std::string::npos || log.find("raw") != std::string::npos)
            code = 5;
        zn::test::RemoveTree(dir.path());
        std::_Exit(code);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Corvanth::Log
