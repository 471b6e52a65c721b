/*
 * Proves in child processes that Debugger() lets a program run on when nothing traces it and stops
 * it with SIGTRAP when something does.
 */
#include "platform/Debugger.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "tools/testsupport/TestSupport.h"

namespace zn::platform {
namespace {

TEST(Debugger, DoesNothingWithoutATracer) {
    EXPECT_FALSE(IsTracerAttached());
    auto status = zn::test::RunInChild([] {
        Debugger();
        return 7;
    });
    EXPECT_TRUE(status.ExitedWith(7)) << status.Describe();
}

TEST(Debugger, TrapsWhenATracerIsAttached) {
    // Exit codes 90 and 91 mark a failed setup, and 7 means the code after the trap was reached,
    // so the parent can tell them apart.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // This test process becomes the tracer of the child.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(90);
        if (!IsTracerAttached())
            ::_exit(91);
        Debugger();
        ::_exit(7);
    }
    int status = 0;
    // A traced child reports its stop here; untraced, SIGTRAP would have killed it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << zn::test::DecodeWaitStatus(status).Describe();
    EXPECT_EQ(WSTOPSIG(status), SIGTRAP);
    // Let it go on without the trap.
    ASSERT_EQ(::ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7)
        << zn::test::DecodeWaitStatus(status).Describe();
}

}  // namespace
}  // namespace zn::platform
