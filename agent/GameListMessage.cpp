/*
 * Turns the members of a games list reply into uids and resource paths. `uids` is emptied first,
 * so the report after kMessageNotify names only the games of this reply, even when there are none.
 */
#include "agent/GameListMessage.h"

#include "agent/AgentManager.h"
#include "agent/GameResource.h"
#include "agent/JsonGetters.h"

namespace Agent {

const HashedKey& GameListPolicyKey() {
    static const HashedKey key("games list policy");
    return key;
}

void GameListMessage::HandleResponse(int /*status*/, const ParsedData& reply) {
    uids.clear();
    for (const std::string& name : reply.names) {
        if (name == "client")
            continue;
        std::string link;
        if (!JsonGetObjectLink(reply.document, name, link))
            continue;
        uids.push_back(name);
        Scoped<GameResource> resource = owner.GetGameResource(name);
        resource->SetPath(link);
    }
    state = kMessageNotify;
}

}  // namespace Agent
