/*
 * Builds a key by hashing its name, whose spelling is kept.
 */
#include "agent/HashedKey.h"

#include "core/util/Hash.h"

namespace Agent {

HashedKey::HashedKey(const std::string& keyName)
    : hash(Corvanth::Util::HashFnv1a64NoCase(keyName.c_str())), name(keyName) {}

}  // namespace Agent
