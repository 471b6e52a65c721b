#include "agent/AgentServer.h"

namespace Agent {
namespace {

constexpr std::string_view kEmberwildUid = "emberwild";
constexpr std::string_view kClientUid = "client";

}  // namespace

const char* EmberwildUid() {
    return kEmberwildUid.data();
}

bool IsEmberwildUid(std::string_view uid) {
    return uid == kEmberwildUid;
}

bool IsEmberwildOrClientUid(std::string_view uid) {
    return uid == kEmberwildUid || uid == kClientUid;
}

}  // namespace Agent
