// The parsed body of an Agent reply, or a request body being built: the
// document and the names of its members.
//
// After a parse `names` lists the document's member names in document order,
// duplicates included; members set one by one add their name once, in the
// order first set. Get reads through the typed getters (agent/JsonGetters.h)
// with their rules: exact kind, first duplicate, out-value untouched on false.
// A plain value, copied into queued calls; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/Elements.h"

namespace Agent {

struct ParsedData {
    json::Object document;
    std::vector<std::string> names;

    bool Get(const std::string& name, std::string& value) const;  // JsonGetString
    bool Get(const std::string& name, bool& value) const;         // GetJsonBool
    bool Get(const std::string& name, uint32_t& value) const;     // JsonGetUInt
    bool Get(const std::string& name, double& value) const;       // GetJsonDouble

    // Replaces the first member of that name in place, or appends it at the
    // end when there is none, and adds the name to `names` unless it is there.
    void Set(const std::string& name, const std::string& value);
    // Without this a text literal would convert to bool and set a Boolean.
    void Set(const std::string& name, const char* value) { Set(name, std::string(value)); }
    void Set(const std::string& name, bool value);
    void Set(const std::string& name, uint32_t value);  // as the exactly equal double
    void Set(const std::string& name, double value);

  private:
    void Put(const std::string& name, json::UnknownElement element);
};

}  // namespace Agent
