/*
 * Starts real programs through Spawn and checks what reaches them and what comes back: arguments,
 * working folder, output, session, exit status and start errors. A started child is followed
 * through its pidfd in a fixed order: wait for the exit, reap the status, close the descriptor.
 * RunToEnd packs that sequence for the tests that need just the result, while others take the
 * steps singly to signal the child or look at it in between. Some tests steer the fixture program
 * through environment variables, which belong to the whole test process and are therefore removed
 * again.
 */
#include "platform/Spawn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/ProcessTable.h"
#include "platform/PropertyList.h"
#include "tools/testsupport/TestSupport.h"

namespace zn::platform {
namespace {

// Reads until end of file or an error and returns what has arrived by then. End of file comes once
// every copy of the pipe's writing end is closed.
std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Runs a request to its end; returns the exit status (-1 when it did not start).
// The fixture program (tools/argv-echo), run here as a plain executable.
std::string ArgvEcho() {
    return std::string(ZN_TEST_BINARY_DIR) + "/tools/argv-echo/argv-echo";
}

int RunToEnd(SpawnRequest req, std::string* output = nullptr) {
    SpawnedChild c;
    if (Spawn(req, &c) != 0)
        return -1;
    // The pipe is drained before the wait: a child with more output than the pipe holds would
    // block in write and never exit.
    if (output && c.outputFd >= 0)
        *output = ReadAll(c.outputFd);
    EXPECT_TRUE(WaitForExit(c.pidfd, -1));
    int status = -1;
    EXPECT_TRUE(ReapExited(c.pidfd, &status));
    close(c.pidfd);
    if (c.outputFd >= 0)
        close(c.outputFd);
    return status;
}

TEST(Spawn, ArgumentsArriveWholeAndNothingIsInterpretedByAShell) {
    SpawnRequest req;
    req.path = "/usr/bin/printf";
    // printf reuses its format for each remaining argument, so every argument shows up in its own
    // brackets and the empty one as "[]". The first element is the program's name and is not
    // printed.
    req.argv = {"printf", "[%s]", "a\nb", "$HOME", "*", "'q' \"d\"", ""};
    req.output = SpawnRequest::Output::kPipe;
    std::string out;
    EXPECT_EQ(RunToEnd(req, &out), 0);
    EXPECT_EQ(out, "[a\nb][$HOME][*]['q' \"d\"][]");
}

TEST(Spawn, WorkingFolderAndExitStatusAndSignal) {
    zn::test::TempDir dir;
    SpawnRequest req;
    req.path = "pwd";
    req.searchPath = true;
    req.argv = {"pwd", "-P"};
    req.workingDirectory = dir.path();
    req.output = SpawnRequest::Output::kPipe;
    std::string out;
    EXPECT_EQ(RunToEnd(req, &out), 0);
    char real[4096];
    // pwd -P prints the path with symbolic links resolved, so the expected folder has to be
    // resolved too.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(out, std::string(real) + "\n");

    // The fixture program exits with the code it is told.
    setenv("ARGV_ECHO_EXIT", "7", 1);
    SpawnRequest code;
    code.path = ArgvEcho();
    code.argv = {code.path};
    EXPECT_EQ(RunToEnd(code), 7);
    // Later children would otherwise inherit the variable and exit with 7 as well.
    unsetenv("ARGV_ECHO_EXIT");

    SpawnRequest sleeper;
    sleeper.path = "/bin/sleep";
    sleeper.argv = {"sleep", "10"};
    SpawnedChild c;
    ASSERT_EQ(Spawn(sleeper, &c), 0);
    kill(c.pid, SIGTERM);
    EXPECT_TRUE(WaitForExit(c.pidfd, -1));
    int status = 0;
    EXPECT_TRUE(ReapExited(c.pidfd, &status));
    // Death by a signal is reported as 128 plus its number, here 128 + 15 = 143.
    EXPECT_EQ(status, 128 + SIGTERM);
    close(c.pidfd);
}

TEST(Spawn, FailuresAreReportedByTheCallNotByTheChild) {
    SpawnedChild c;
    SpawnRequest req;
    req.path = "/nonexistent/program";
    req.argv = {"program"};
    EXPECT_EQ(Spawn(req, &c), ENOENT);
    EXPECT_EQ(c.pid, -1);
    EXPECT_EQ(c.pidfd, -1);

    // This program exists, so ENOENT can now come only from the working folder.
    req.path = "/usr/bin/true";
    req.workingDirectory = "/nonexistent/folder";
    EXPECT_EQ(Spawn(req, &c), ENOENT);

    // With the folder cleared, the empty argument list is the one thing left to refuse.
    req.workingDirectory.clear();
    req.argv.clear();
    EXPECT_EQ(Spawn(req, &c), EINVAL);
}

TEST(Spawn, NullOutputAndNewSession) {
    zn::test::TempDir dir;
    std::string out = dir / "echo.plist";
    setenv("ARGV_ECHO_OUT", out.c_str(), 1);
    // Both rounds use the same record file. With true first, a record left over from that round
    // would fail the check in the second.
    for (bool session : {true, false}) {
        SpawnRequest req;
        req.path = ArgvEcho();
        req.argv = {req.path, "printed to /dev/null"};
        req.output = SpawnRequest::Output::kNull;
        req.nullInput = true;
        req.newSession = session;
        EXPECT_EQ(RunToEnd(req), 0);
        PlistValue record;
        ASSERT_TRUE(ReadPlistFile(out, &record));
        ASSERT_NE(record.Find("SessionLeader"), nullptr);
        EXPECT_EQ(record.Find("SessionLeader")->boolean(), session);
    }
    unsetenv("ARGV_ECHO_OUT");
}

TEST(Spawn, PidfdReportsRunningThenEndedAndReapsOnce) {
    SpawnRequest req;
    req.path = "/bin/sleep";
    req.argv = {"sleep", "10"};
    SpawnedChild c;
    ASSERT_EQ(Spawn(req, &c), 0);
    // The child sleeps for ten seconds, so this bounded wait has to give up; -1 further down waits
    // without a limit.
    EXPECT_FALSE(WaitForExit(c.pidfd, 10));
    int status = 0;
    EXPECT_FALSE(ReapExited(c.pidfd, &status));  // still running
    ASSERT_EQ(kill(c.pid, SIGKILL), 0);
    EXPECT_TRUE(WaitForExit(c.pidfd, -1));
    EXPECT_TRUE(ReapExited(c.pidfd, &status));
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_FALSE(ProcessAlive(c.pid));
    EXPECT_FALSE(ReapExited(c.pidfd, &status));  // already reaped
    close(c.pidfd);
}

TEST(Spawn, ElevationHelperSetting) {
    const char* old = getenv("ZENTROVE_ELEVATION_HELPER");
    // Copied at once, because the changes to the environment below may invalidate the pointer from
    // getenv. Afterwards `old` only tells whether the variable was set.
    std::string saved = old ? old : "";
    unsetenv("ZENTROVE_ELEVATION_HELPER");
    EXPECT_EQ(ElevationHelper(), "pkexec");
    // An empty value counts as unset and gives the default.
    setenv("ZENTROVE_ELEVATION_HELPER", "", 1);
    EXPECT_EQ(ElevationHelper(), "pkexec");
    setenv("ZENTROVE_ELEVATION_HELPER", "/opt/helper", 1);
    EXPECT_EQ(ElevationHelper(), "/opt/helper");
    if (old)
        setenv("ZENTROVE_ELEVATION_HELPER", saved.c_str(), 1);
    else
        unsetenv("ZENTROVE_ELEVATION_HELPER");
}

TEST(Spawn, CommandLineOfALiveProcess) {
    SpawnRequest req;
    req.path = "/bin/sleep";
    req.argv = {"sleep", "10", "1"};
    SpawnedChild c;
    ASSERT_EQ(Spawn(req, &c), 0);
    // The child may still be between spawn and exec: wait for its own argv.
    std::vector<std::string> args;
    // Polls with pauses of 1 ms, so it gives up after about two seconds at the earliest. The list
    // starts empty and differs from the request, so at least one look is taken.
    for (int i = 0; i < 2000 && args != req.argv; ++i) {
        args = ProcessCommandLine(c.pid);
        usleep(1000);
    }
    EXPECT_EQ(args, req.argv);
    kill(c.pid, SIGKILL);
    WaitForExit(c.pidfd, -1);
    EXPECT_TRUE(ProcessCommandLine(c.pid).empty());  // ended (a zombie has no command line)
    // Reaped only after the check above, which needs the pid to still belong to the ended child.
    ReapExited(c.pidfd, nullptr);
    close(c.pidfd);
}

}  // namespace
}  // namespace zn::platform
