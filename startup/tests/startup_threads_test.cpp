#include <gtest/gtest.h>

#include <string>

#include "core/base/ModuleRegistry.h"
#include "core/thread/Thread.h"
#include "tools/testsupport/TestSupport.h"

namespace {

const std::string kHelper = std::string(ZN_TEST_BINARY_DIR) + "/startup/exit-order-helper";

// Users shut down before what they use: the order the start-up's registrations give.
const char* const kExpectedOrder =
    "Corvanth::Using::GlobalUse\n"
    "Corvanth::Log\n"
    "Corvanth::Time\n"
    "Corvanth::Dunvex\n"
    "Corvanth::File\n"
    "Corvanth::Inode\n"
    "Corvanth::ThreadLocalStorage\n"
    "Corvanth::Thread\n"
    "Corvanth::Memory\n"
    "System_Dunvex::IOStackManager\n";

TEST(CoreStartup, ModulesShutDownInDependencyOrderAtExit) {
    std::string out;
    zn::test::ChildStatus status = zn::test::RunCommand({kHelper}, false, &out);
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    EXPECT_EQ(out, kExpectedOrder);
}

// The core log's flush thread is running when the process exits: the helper saw
// it appear in the thread list when the log started.
TEST(CoreStartup, ExitWithTheCoreLogRunningIsClean) {
    zn::test::TempDir dir;
    std::string out;
    zn::test::ChildStatus status = zn::test::RunCommand({kHelper, "--log", dir.path() + "/"}, false, &out);
    ASSERT_TRUE(status.ExitedWith(0)) << status.Describe();
    EXPECT_EQ(out, std::string("flush thread running\n") + kExpectedOrder);
    std::string log = zn::test::ReadFile(dir / "Logs/exit-order.log");
    EXPECT_NE(log.find("line before exit 1\n"), std::string::npos) << log;
}

TEST(CoreStartup, MainRecordAndModulesExistBeforeMain) {
    EXPECT_STREQ(Corvanth::Thread::GetName(Corvanth::Thread::GetCurrentRecord()), "Main");
    EXPECT_EQ(Corvanth::Using::GlobalRegistry().ModuleCount(), 10);
}

}  // namespace
