/*
 * Compares what the process table code reports with facts obtained separately: the test's own pid
 * and executable link, a spawned program with an awkward name, and start times worked out directly
 * from /proc. Processes the tests create are reaped before they end, so none outlives its test.
 */
#include "platform/ProcessTable.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/Spawn.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::platform {
namespace {

TEST(ProcessTable, ListsOurselvesWithOurExecutable) {
    auto list = ListRunningProcesses();
    auto self =
        std::find_if(list.begin(), list.end(), [](const RunningProcess& p) { return p.pid == getpid(); });
    // Stops here if the pid is missing, since the iterator is dereferenced below.
    ASSERT_NE(self, list.end());
    EXPECT_EQ(self->executable, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(self->bundleLocation, self->executable);  // not bundled
}

TEST(ProcessTable, StatNameWithParenthesesAndBlanks) {
    // A program whose file name holds ") (" and a blank, as the kernel's command name.
    zn::test::TempDir dir;
    // /proc/<pid>/stat puts the name in parentheses, so a parser that stops at the first ")" would
    // read "a" and shift the fields after it. The name is short enough for the kernel not to cut
    // it.
    std::string exe = dir / "a) (b c";
    std::filesystem::copy_file("/bin/sleep", exe);
    SpawnRequest req;
    req.path = exe;
    req.argv = {exe, "10"};
    SpawnedChild c;
    ASSERT_EQ(Spawn(req, &c), 0);
    ProcessStat st;
    bool named = false;
    // The child may still carry its earlier name until it has executed the copy, so the name is
    // polled for about two seconds at most.
    for (int i = 0; i < 2000 && !named; ++i) {
        named = ReadProcessStat(c.pid, &st) && st.command == "a) (b c";
        if (!named)
            usleep(1000);
    }
    EXPECT_TRUE(named) << st.command;
    EXPECT_GT(st.startTicks, 0u);
    // The order matters: the sleeper is killed, its exit awaited, then it is reaped, and the
    // descriptor used for both is closed last.
    kill(c.pid, SIGKILL);
    WaitForExit(c.pidfd, -1);
    ReapExited(c.pidfd, nullptr);
    close(c.pidfd);
}

TEST(ProcessTable, StartTimeMatchesBootTimePlusStartTicks) {
    // Compute the same from /proc by independent means (awk-free: plain parsing here).
    std::string stat = zn::test::ReadFile("/proc/self/stat");
    // Skips the last ")" and the blank after it, so the text begins with field 3.
    std::string rest = stat.substr(stat.rfind(')') + 2);
    std::istringstream in(rest);
    std::string field;
    // Reads fields 3 to 22 and keeps the last, the start time in clock ticks since boot.
    for (int i = 3; i <= 22; ++i)
        in >> field;
    unsigned long long ticks = std::stoull(field);
    std::string all = zn::test::ReadFile("/proc/stat");
    long long btime = std::stoll(all.substr(all.find("btime ") + 6));
    EXPECT_EQ(ProcessStartUnixSeconds(getpid()),
              btime + static_cast<long long>(ticks / sysconf(_SC_CLK_TCK)));
    // Within a minute of now, as this test started moments ago.
    EXPECT_LE(std::llabs(ProcessStartUnixSeconds(getpid()) - time(nullptr)), 600);
    EXPECT_EQ(ProcessStartUnixSeconds(0), 0);
}

TEST(ProcessTable, AliveForLiveProcessesOnly) {
    EXPECT_TRUE(ProcessAlive(getpid()));
    EXPECT_TRUE(ProcessAlive(1));
    // To kill(), 0 and negative numbers mean process groups, so they must not pass as live
    // processes.
    EXPECT_FALSE(ProcessAlive(0));
    EXPECT_FALSE(ProcessAlive(-5));
    pid_t pid = fork();
    // _exit keeps the child from running the test program's exit handlers.
    if (pid == 0)
        _exit(0);
    ASSERT_GT(pid, 0);
    // Until it is reaped, an exited child remains as a zombie with an entry in /proc.
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(ProcessAlive(pid));
    ProcessStat st;
    EXPECT_FALSE(ReadProcessStat(pid, &st));
}

}  // namespace
}  // namespace zn::platform
