/*
 * Gives typed access by name to the members of one JSON document. Reads go straight to the JSON
 * getters, so a missing or mistyped member returns false and leaves the value alone. Writes all
 * pass through Put, which keeps `names` and the document in step.
 */
#include "agent/ParsedData.h"

#include <algorithm>
#include <utility>

#include "agent/JsonGetters.h"

namespace Agent {

bool ParsedData::Get(const std::string& name, std::string& value) const {
    return JsonGetString(document, name, value);
}

bool ParsedData::Get(const std::string& name, bool& value) const {
    return GetJsonBool(document, name, value);
}

bool ParsedData::Get(const std::string& name, uint32_t& value) const {
    return JsonGetUInt(document, name, value);
}

bool ParsedData::Get(const std::string& name, double& value) const {
    return GetJsonDouble(document, name, value);
}

void ParsedData::Set(const std::string& name, const std::string& value) {
    Put(name, json::String(value));
}

void ParsedData::Set(const std::string& name, bool value) {
    Put(name, json::Boolean(value));
}

void ParsedData::Set(const std::string& name, uint32_t value) {
    Put(name, json::Number(value));
}

void ParsedData::Set(const std::string& name, double value) {
    Put(name, json::Number(value));
}

void ParsedData::Put(const std::string& name, json::UnknownElement element) {
    // Lists a name once, at the place of its first Set; setting "a", "b" and "a" again adds "a"
    // and "b" only.
    if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
    // Replaces in place, because Find returns the first match: an appended duplicate would never
    // be read, and the old value would stay visible.
    if (json::UnknownElement* existing = document.Find(name))
        *existing = std::move(element);
    else
        document.Append(name, std::move(element));
}

}  // namespace Agent
