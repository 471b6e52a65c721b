// The key of the Agent client's policies, game resources and operations: a
// name and its 64-bit FNV-1a hash, taken with ASCII letters upper-cased, so
// names that differ only in letter case are one key.
//
// Keys order and compare by the hash alone, read as a signed 64-bit number:
// hashes with the top bit set sort first. The name and the flag (0 in every
// key the client makes) ride along. A plain value; any thread may use it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Agent {

struct HashedKey {
    uint64_t hash = 0;
    std::string name;
    uint8_t flag = 0;

    HashedKey() = default;
    explicit HashedKey(const std::string& keyName);
    HashedKey(uint64_t keyHash, std::string keyName, uint8_t keyFlag = 0)
        : hash(keyHash), name(std::move(keyName)), flag(keyFlag) {}

    bool operator<(const HashedKey& other) const {
        return static_cast<int64_t>(hash) < static_cast<int64_t>(other.hash);
    }
    bool operator==(const HashedKey& other) const { return hash == other.hash; }
};

}  // namespace Agent
