// A game's state read from another thread while the policy thread replaces it
// and changes it in place: every snapshot is one of the states written, never
// a mix, and never a record that was freed under the reader.
#include "agent/AgentRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace Agent {
namespace {

constexpr int kRounds = 2000;
constexpr int32_t kChangedOffset = 1000000;

// The writer's round i goes through three states, and the reader must see one
// of them (or the initial one):
//   replaced: a new record, present false, local version "v<i>", current i;
//   present:  the same with present true;
//   changed:  local version "w<i>" and current i + kChangedOffset, set in place.
bool IsAStateWritten(const ServerDataValues& s, std::string* why) {
    if (s.localVersion == "0.0.0.0") {
        if (!s.present && !s.received && s.currentVersion == 0)
            return true;
        *why = "a torn initial state";
        return false;
    }
    if (s.localVersion.size() < 2 || (s.localVersion[0] != 'v' && s.localVersion[0] != 'w')) {
        *why = "an unknown version " + s.localVersion;
        return false;
    }
    const int round = std::stoi(s.localVersion.substr(1));
    if (!s.received) {
        *why = "not marked received";
        return false;
    }
    if (s.localVersion[0] == 'v' && s.currentVersion == round)
        return true;
    if (s.localVersion[0] == 'w' && s.present && s.currentVersion == round + kChangedOffset)
        return true;
    *why = "version " + s.localVersion + " with current " + std::to_string(s.currentVersion) +
           (s.present ? " present" : " not present");
    return false;
}

TEST(GameData, SnapshotsTakenWhileThePolicyThreadWritesAreWholeStates) {
    Scoped<GameData> data(new GameData("g"));
    std::atomic<bool> done{false};

    std::thread writer([data, &done] {
        for (int i = 1; i <= kRounds; ++i) {
            Scoped<ServerData> next(new ServerData);
            next->localVersion = "v" + std::to_string(i);
            next->currentVersion = i;
            data->UpdateServerData(next);
            next = nullptr;  // the game data holds the only reference now
            data->SetPresent(true);
            data->ChangeServerData([i](ServerData& s) {
                s.localVersion = "w" + std::to_string(i);
                s.currentVersion = i + kChangedOffset;
            });
        }
        done = true;
    });

    int snapshots = 0;
    std::string why;
    bool allWhole = true;
    while (!done.load() || snapshots == 0) {
        const ServerDataValues s = data->ServerDataSnapshot();
        ++snapshots;
        if (!IsAStateWritten(s, &why)) {
            allWhole = false;
            break;
        }
    }
    writer.join();
    EXPECT_TRUE(allWhole) << why;

    const ServerDataValues last = data->ServerDataSnapshot();
    EXPECT_EQ(last.localVersion, "w" + std::to_string(kRounds));
    EXPECT_TRUE(last.present);
    EXPECT_TRUE(last.received);
}

}  // namespace
}  // namespace Agent
