// Install contexts registered and unregistered from a thread of the owner's
// while the policy thread keeps changing the game's state: the stand-in
// answers the game's status 200 and 404 by turns, so the state flips on
// every poll while registration reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "agent/tests/EngineRig.h"
#include "agent/tests/InstallJournal.h"

namespace Agent::test {
namespace {

TEST(InstallContextThreads, RegistrationReadsTheGameStateWhileThePolicyThreadFlipsIt) {
    // No patch URL: a registered context's install asks for instructions
    // instead of starting a job. The contexts outlive the engine's thread.
    RecordingContext first(nullptr, "f", ""), second(nullptr, "f", "");
    EngineSettings settings;
    EngineRig rig;
    rig.agent->SetGame("f", {{"installed", false}, {"members", Json::object()}, {"flip_status", true}});
    AgentManagerImpl& engine = rig.Make();
    engine.Start();
    engine.GetGameResource("f");
    const HashedKey status("game data f");

    int registered = 0;
    auto polls = [&] {
        size_t n = 0;
        for (const zn::test::StandinRequest& r : rig.agent->Log())
            n += r.path == "/game/f";
        return n;
    };
    // This thread is the owner's: it registers while each poll it triggers runs.
    const auto until = std::chrono::steady_clock::now() + kGuard;
    for (size_t n = 2; n <= 40 && std::chrono::steady_clock::now() < until; ++n) {
        // A few rounds a poll: each registration queues an install, and an
        // endless stream of them would keep the poll from its turn. The
        // trigger goes again each round, as one made while the poll runs is
        // dropped.
        for (int round = 0; polls() < n && std::chrono::steady_clock::now() < until; ++round) {
            engine.GetPolicyHandler()->TriggerPolicy(status);
            if (round >= 20) {
                std::this_thread::yield();
                continue;
            }
            const bool one = engine.RegisterInstallContext(&first);
            const bool two = engine.RegisterInstallContext(&second);
            EXPECT_FALSE(one && two) << "a second context for the same uid";
            registered += one + two;
            engine.UnregisterInstallContext(&second);
            engine.UnregisterInstallContext(&first);
        }
    }
    EXPECT_GT(registered, 0) << "no registration found the game absent";
    ASSERT_GE(polls(), 40u) << [&] {
        std::map<std::string, int> seen;
        for (const zn::test::StandinRequest& r : rig.agent->Log())
            ++seen[r.method + " " + r.path + " " + std::to_string(r.status)];
        std::string text;
        for (const auto& [what, count] : seen)
            text += what + " x" + std::to_string(count) + "\n";
        return text;
    }();
    engine.Stop();

    EXPECT_GT(rig.listener.Count("OnGameUninstalled f"), 0u) << "the state flipped under the registrations";
    // Each successful registration told its context first.
    EXPECT_EQ(registered, first.Registrations() + second.Registrations());
}

}  // namespace
}  // namespace Agent::test
