// The status check on its own "Agent Init" thread: it runs once at a time,
// and a cancel is seen after the probe under way, so nothing is launched.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "agent/AsyncStatusCheck.h"
#include "agent/tests/AgentTree.h"
#include "tools/agent-standin/AgentStandin.h"
#include "tools/http-peer/RawPeer.h"

namespace Agent::test {
namespace {

TEST(AgentInitThread, RunsTheCheckAndReportsWhatItFound) {
    AgentTree tree(false, false);
    std::filesystem::create_directories(tree.agentApp);
    zn::test::StandinOptions options;
    options.appPath = tree.agentApp;
    zn::test::AgentStandin agent(options);
    auto check = AsyncStatusCheck::Create("emberwild", tree.reference, "enUS", "S1", "default");
    ASSERT_TRUE(check->Start());
    check->Join();
    EXPECT_FALSE(check->IsRunning());
    EXPECT_EQ(check->GetImpl().connected, 1);
    EXPECT_EQ(check->GetImpl().port, agent.port());
    // A finished thread makes room for the next one.
    ASSERT_TRUE(check->Start());
    check->Cancel();
    EXPECT_FALSE(check->IsRunning());
}

TEST(AgentInitThread, ACancelDuringAHangingProbeEndsTheCheckWithoutALaunch) {
    AgentTree tree;  // a real Agent.app that must not be launched
    zn::test::RawPeer silent("", zn::test::RawPeer::After::kHold);
    ASSERT_TRUE(zn::test::WriteFile(tree.agentFolder + "/Agent.dat", std::to_string(silent.port())));
    // Long enough that the thread is still in its first probe when asked again.
    ScopedSettings settings(1000, 1000);
    auto check = AsyncStatusCheck::Create("emberwild", tree.reference, "enUS", "S1", "default");
    std::atomic<int> probes{0};
    check->SetProbeHook([&](const std::string&, uint32_t) { ++probes; });
    ASSERT_TRUE(check->Start());
    EXPECT_FALSE(check->Start()) << "a second thread was started";
    check->Cancel();
    EXPECT_FALSE(check->IsRunning());
    EXPECT_EQ(probes.load(), 1);
    EXPECT_EQ(check->GetLastError(), 803);
    EXPECT_TRUE(tree.Starts().empty()) << "launched after the cancel";
    silent.Release();
}

}  // namespace
}  // namespace Agent::test
