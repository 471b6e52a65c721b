// The poll of the Agent's games list, "GET /game": one member per game uid,
// each an object whose "link" names the game's resource. Every listed game
// gets its resource from the engine (made when missing, its path moved to the
// link), and the engine reports the uids, an empty list too.
//
// Made by the engine's Start and held by the "games list policy"; it keeps a
// bare pointer to the engine that made it, which outlives the policy thread.
// Runs on the "Policy Handler Thread" only.
#pragma once

#include <string>
#include <vector>

#include "agent/BaseMessage.h"
#include "agent/HashedKey.h"

namespace Agent {

class AgentManager;

// How often the games list is polled.
inline constexpr uint32_t kGameListIntervalMs = 300000;

// The key of the "games list policy": the engine's Start adds it, and a
// registration that names its result triggers it.
const HashedKey& GameListPolicyKey();

class GameListMessage : public BaseMessage {
  public:
    explicit GameListMessage(AgentManager& gameOwner) : owner(gameOwner) {}

    std::vector<std::string> uids;  // of the last answer, in its order
    AgentManager& owner;

    const char* GetPath() override { return "/game"; }
    // "client" is never listed, nor a member without a "link" string.
    void HandleResponse(int status, const ParsedData& reply) override;
    int NotificationType() override { return kNotifyGameList; }
    void Notify(AgentEvents& /*events*/) override {}
};

}  // namespace Agent
