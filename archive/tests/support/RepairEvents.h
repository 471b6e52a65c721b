// The repair event callbacks of the archive tests: each event becomes one
// line ("corrupted <event> <value> <amount>", "failed <tag> <value> <amount>
// <error>", "repaired <tag> <value> <amount>") in `seen`, in order.
//
// Set with SetRepairEventCallbacks(RepairEvents::Corrupted, ...); clear
// `seen` before each use. Events are recorded from the reading thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zn::archive_test {

struct RepairEvents {
    static inline std::vector<std::string> seen;
    static void Corrupted(const char* event, std::uint64_t value, std::uint32_t amount) {
        seen.push_back(std::string("corrupted ") + event + " " + std::to_string(value) + " " +
                       std::to_string(amount));
    }
    static void Failed(const char* tag, std::uint64_t value, std::uint32_t amount, const char* error) {
        seen.push_back(std::string("failed ") + tag + " " + std::to_string(value) + " " +
                       std::to_string(amount) + " " + error);
    }
    static void Repaired(const char* tag, std::uint64_t value, std::uint32_t amount) {
        seen.push_back(std::string("repaired ") + tag + " " + std::to_string(value) + " " +
                       std::to_string(amount));
    }
};

}  // namespace zn::archive_test
