/*
 * Checks assertion reporting, path shortening, the assertion handler and stack capture. Reports
 * that end in SIGABRT run in a child process, either through ReportInChild, which fixes the clock
 * and compares standard error exactly, or through a death test, which matches a pattern. Handler
 * tests run in the test process and record calls in gCalls and gLast, so they reset the counter
 * first and clear the handler last. The stack tests build their own chains of uninlined functions
 * to have known frames to find.
 */
#include "core/debug/Assert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>

#include "core/base/ClockSources.h"
#include "core/base/Time.h"
#include "core/debug/SourceRoots.h"
#include "core/debug/StackTrace.h"
#include "core/util/StringUtil.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Debug {
namespace {

// The source roots are process-wide: registered once for every test here.
class SourceRoots : public ::testing::Environment {
  public:
    void SetUp() override {
        static const char kRoot[] = "/Build/Agent/";
        // The size leaves out the terminator: 13 for this root, whose closing slash is part of
        // what must match.
        AddSourceRootPrefix(kRoot, sizeof kRoot - 1);
        static const char kOther[] = "/home/dev/src/";
        AddSourceRootPrefix(kOther, sizeof kOther - 1);
    }
};
// Initialising this variable registers the environment before the tests start, and the framework
// then owns the object.
const auto* const kRoots = ::testing::AddGlobalTestEnvironment(new SourceRoots);

// Gives 2014/03/09 07:05:04 in the report; the 250000000 does not show there.
int64_t FixedWall() {
    Time::Calendar c{2014, 3, 9, 7, 5, 4, 250000000, 0, 0};
    return Time::FromCalendar(c);
}
uint64_t FixedTicks() {
    return 1;
}

// Runs ReportAssertion in a child whose standard error goes to a file.
zn::test::ChildStatus ReportInChild(const zn::test::TempDir& dir, const char* expression, const char* message,
                                    const char* file, int line) {
    const std::string errors = dir / "stderr";
    return zn::test::RunInChild([&] {
        int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        // Replaced inside the child, so the clock of the test process stays as it is.
        Time::internal::SetClockSourcesForTesting(FixedTicks, FixedWall);
        ReportAssertion(expression, message, file, line);
        // Reached only if ReportAssertion returns; the child then exits normally and the callers'
        // SIGABRT check fails.
        return 0;
    });
}

// Backslashes come out as slashes. The path keeps its full length because it starts with the drive
// letter, so no registered root is a prefix of it.
TEST(ReportAssertion, WritesTheExactLineAndAborts) {
    zn::test::TempDir dir;
    auto status = ReportInChild(dir, "count > 0", "no items", "C:\\build\\agent\\core\\Items.cpp", 42);
    EXPECT_TRUE(status.signaled && status.signal == SIGABRT) << status.Describe();
    EXPECT_EQ(zn::test::ReadFile(dir / "stderr"),
              "2014/03/09 07:05:04  C:/build/agent/core/Items.cpp(42) : Assertion failed: count > 0  \"no "
              "items\"\n");
}

// The lower-case path matches the root registered as /Build/Agent/. An empty message still prints
// its pair of quotes.
TEST(ReportAssertion, NamesTheFileWithoutItsRegisteredRoot) {
    zn::test::TempDir dir;
    auto status = ReportInChild(dir, "x", "", "/build/agent/core/debug/Assert.cpp", 42);
    EXPECT_TRUE(status.signaled && status.signal == SIGABRT) << status.Describe();
    EXPECT_EQ(zn::test::ReadFile(dir / "stderr"),
              "2014/03/09 07:05:04  core/debug/Assert.cpp(42) : Assertion failed: x  \"\"\n");
}

// The real clock runs here, so the pattern fixes just the shape of the timestamp.
TEST(ReportAssertionDeathTest, EndsTheProcessWithSigabrt) {
    EXPECT_EXIT(
        ReportAssertion("a == b", "differ", "/home/dev/src/lib/File.cpp", 7),
        ::testing::KilledBySignal(SIGABRT),
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  lib/File.cpp\\(7\\) : Assertion failed: "
        "a == b  \"differ\"\n$");
}

TEST(FatalDeathTest, WritesTheMessageAndAborts) {
    EXPECT_EXIT(Fatal("out of luck\n"), ::testing::KilledBySignal(SIGABRT), "^out of luck\n$");
    // A null message writes nothing but still aborts.
    EXPECT_EXIT(Fatal(nullptr), ::testing::KilledBySignal(SIGABRT), "^$");
}

// size counts the terminator, so 5 leaves room for "core". "/build/agent" stays whole because it
// lacks the root's closing slash, and a null path gives an empty string.
TEST(ShortenSourcePath, StripsTheFirstMatchingRootWithoutRegardToCase) {
    struct Case {
        const char* path;
        int size;
        const char* want;
    } cases[] = {
        {"/build/AGENT/core/a.cpp", 256, "core/a.cpp"},
        {"\\Build\\Agent\\core\\b.cpp", 256, "core/b.cpp"},
        {"/home/dev/src/x/y.h", 256, "x/y.h"},
        {"/elsewhere/z.cpp", 256, "/elsewhere/z.cpp"},
        {"/build/agent", 256, "/build/agent"},
        {"/build/agent/core/a.cpp", 5, "core"},
        {nullptr, 256, ""},
    };
    for (const Case& c : cases) {
        char out[256];
        // Compares pointers: the function must return the caller's own buffer.
        EXPECT_EQ(ShortenSourcePath(c.path, out, c.size), out);
        EXPECT_STREQ(out, c.want) << (c.path ? c.path : "(null)");
    }
    // Only the first 511 characters are looked at.
    std::string longPath = "/build/agent/" + std::string(600, 'q');
    // The path has 613 characters. Of the 511 looked at, the root takes 13, which leaves 498
    // although the buffer has room for more.
    char out[1024];
    ShortenSourcePath(longPath.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(511 - 13, 'q'));
}

int gCalls = 0;
std::string gLast;

// Without the guard, the nested assertions would call this handler again without end.
void RecordingHandler(const char* expression, const char* message, const char* file, int line) {
    ++gCalls;
    gLast = std::string(expression) + "|" + message + "|" + file + "|" + std::to_string(line);
    // An assertion from inside the handler does not reach it again.
    AssertWithMessage("inner", "nested", "inner.cpp", 1);
    Assert("inner2", "inner.cpp", 2);
}

void ThrowingHandler(const char*, const char*, const char*, int) {
    // Counted before the throw, so the test can see that the handler was entered.
    ++gCalls;
    throw std::runtime_error("handler failed");
}

TEST(AssertWithMessage, CallsTheHandlerOnceAndNotForNestedAssertions) {
    gCalls = 0;
    AssertWithMessage("x", "m", "f.cpp", 3);  // no handler: nothing happens
    SetAssertionHandler(RecordingHandler);
    AssertWithMessage("a > b", "too small", "g.cpp", 10);
    EXPECT_EQ(gCalls, 1);
    EXPECT_EQ(gLast, "a > b|too small|g.cpp|10");
    // Assert hands the handler an empty message, hence the two adjacent bars below.
    Assert("c", "h.cpp", 11);
    EXPECT_EQ(gCalls, 2);
    EXPECT_EQ(gLast, "c||h.cpp|11");
    SetAssertionHandler(nullptr);
}

// The second throw is the proof: had the first left the guard held, Assert("y") would return
// quietly and gCalls would stay at 1.
TEST(AssertWithMessage, AThrowingHandlerReleasesTheGuard) {
    gCalls = 0;
    SetAssertionHandler(ThrowingHandler);
    EXPECT_THROW(Assert("x", "f.cpp", 1), std::runtime_error);
    EXPECT_THROW(Assert("y", "f.cpp", 2), std::runtime_error);
    EXPECT_EQ(gCalls, 2);
    SetAssertionHandler(nullptr);
}

// Kept out of line so that it is one frame of its own, which a skip of 1 removes.
__attribute__((noinline)) int CaptureHere(StackTrace* trace, int skip) {
    int n = trace->Capture(StackTrace::kMaxFrames, skip);
    asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
    return n;
}

// The capture walks frame pointers, and the test framework's own frames need
// not keep them: the checks run under a few frames of ours, so that the walk
// has callers to find above the capturing function.
__attribute__((noinline)) void CheckCapturesTheCallersFrames() {
    StackTrace trace;
    int n = CaptureHere(&trace, 0);
    EXPECT_GT(n, 2);
    EXPECT_EQ(trace.count, n);
    // The innermost frame is inside CaptureHere.
    auto here = reinterpret_cast<uintptr_t>(&CaptureHere);
    auto first = reinterpret_cast<uintptr_t>(trace.frames[0]);
    // A return address lies behind its call instruction, so it is strictly above the function's
    // start; 256 bytes bounds the length of this small function.
    EXPECT_GT(first, here);
    EXPECT_LT(first, here + 256);
    // Frame 0 is not compared below: it is the return address into this function, and the two
    // CaptureHere calls return to different places.
    StackTrace skipped;
    // Needs a stack that ends before the 50-frame limit; a deeper one would fill both records.
    EXPECT_EQ(CaptureHere(&skipped, 1), n - 1);
    // The frames above are the same ones.
    for (int i = 1; i + 1 < n; ++i)
        EXPECT_EQ(skipped.frames[i], trace.frames[i + 1]) << i;
    StackTrace few;
    EXPECT_EQ(few.Capture(2), 2);
}

// A depth of 3 puts four frames of this function, for depths 3 to 0, above the check.
__attribute__((noinline)) void InOwnFrames(void (*check)(), int depth) {
    if (depth == 0)
        check();
    else
        InOwnFrames(check, depth - 1);
    asm volatile("" ::: "memory");  // keeps the nesting a real call chain
}

TEST(StackTrace, CapturesTheCallersFramesUpToTheLimit) {
    InOwnFrames(CheckCapturesTheCallersFrames, 3);
}

__attribute__((noinline)) int Deep(StackTrace* trace, int depth) {
    if (depth == 0)
        return trace->Capture();
    int n = Deep(trace, depth - 1);
    asm volatile("" ::: "memory");  // keeps the recursion a real call chain
    return n;
}

// Depths 100 to 0 give 101 frames of Deep alone, well over the limit of 50.
TEST(StackTrace, StopsAtFiftyFrames) {
    StackTrace trace;
    EXPECT_EQ(Deep(&trace, 100), StackTrace::kMaxFrames);
}

}  // namespace
}  // namespace Corvanth::Debug
