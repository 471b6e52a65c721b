// The Agent client's handle on the one running Agent, and the uid tests the
// engine uses to pick out the first game.
//
// The uid tests compare exactly (no case folding, no trimming). They are pure
// functions: any thread may call them.
#pragma once

#include <string_view>

namespace Agent {

// "emberwild": the first game, whose status the connection checks.
const char* EmberwildUid();
// Whether `uid` is exactly "emberwild".
bool IsEmberwildUid(std::string_view uid);
// Whether `uid` is exactly "emberwild" or "client".
bool IsEmberwildOrClientUid(std::string_view uid);

}  // namespace Agent
