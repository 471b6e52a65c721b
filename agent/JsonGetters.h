// Typed reads of JSON object members, and the object writer the Agent client
// uses for request bodies.
//
// Every getter looks up the first member with exactly the given name, tests
// that it is exactly of the expected kind (a number is never a bool, a string
// never a number, null is nothing), and only then converts and stores the
// value. It returns whether it did; on false the out-value is left exactly as
// it was. Containers are cleared only once the member has the right kind. The
// getters never throw on a missing or mistyped member (only on exhausted
// memory).
//
// Number conversions to integers truncate toward zero. A value outside the
// target's range saturates at its limits and NaN gives 0; JsonGetUInt
// truncates to a 64-bit signed value that way and keeps its low 32 bits (so -1
// reads as 4294967295). JsonGetFloat rounds to the nearest float; a finite
// value beyond the float range gives the largest float of its sign, and
// infinities and NaN stay what they are.
//
// Plain functions on the caller's values; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json/Elements.h"

// Scalars.
bool JsonGetString(const json::Object& object, const std::string& name, std::string& value);
bool GetJsonBool(const json::Object& object, const std::string& name, bool& value);
bool GetJsonInt(const json::Object& object, const std::string& name, int32_t& value);
bool JsonGetUInt(const json::Object& object, const std::string& name, uint32_t& value);
bool JsonGetInt64(const json::Object& object, const std::string& name, int64_t& value);
bool GetJsonDouble(const json::Object& object, const std::string& name, double& value);
bool JsonGetFloat(const json::Object& object, const std::string& name, float& value);

// Arrays: the member must be an array, else false with the vector untouched.
// Otherwise the vector is cleared and gets every element of the accepted kind,
// in order, converted as by the scalar getter; other elements are skipped. True
// when the array is empty or at least one element was taken.
bool JsonGetStringArray(const json::Object& object, const std::string& name,
                        std::vector<std::string>& values);
bool JsonGetFloatArray(const json::Object& object, const std::string& name, std::vector<float>& values);
bool JsonGetDoubleArray(const json::Object& object, const std::string& name, std::vector<double>& values);
bool JsonGetInt64Array(const json::Object& object, const std::string& name, std::vector<int64_t>& values);
bool JsonGetBoolArray(const json::Object& object, const std::string& name, std::vector<bool>& values);

// The member must be an object, else false with the map untouched. Otherwise
// the map is cleared and gets the object's members in order (a later duplicate
// overwrites an earlier one); the first member that is not a string ends the
// read with false, keeping the pairs stored before it.
bool JsonGetStringMap(const json::Object& object, const std::string& name,
                      std::map<std::string, std::string>& values);

// JsonGetString of the member object's "link"; false when the member is not an object.
bool JsonGetObjectLink(const json::Object& object, const std::string& name, std::string& link);

// The object's first member as (name, text) when it is a string; else false.
bool JsonGetFirstStringMember(const json::Object& object, std::pair<std::string, std::string>& member);

// Appends the compact JSON text of `object` to `out`.
void JsonWriteObject(const json::Object& object, std::string& out);
