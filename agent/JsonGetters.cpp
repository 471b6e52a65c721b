/*
 * Reads typed values out of a JSON object and writes objects back as text. The getters that take a
 * name share Member, which finds the element and tests its kind before anything is stored. Numbers
 * then pass through a converter handed to GetNumber or GetArray, so a number inside an array is
 * converted exactly like a single one. Nothing is kept between calls: results go to the caller's
 * out-values, and the returned bool tells whether the read succeeded.
 */
#include "agent/JsonGetters.h"

#include <cmath>
#include <limits>

#include "json/Writer.h"

namespace {

// A plain cast of a double outside the target's range is undefined: saturate
// instead, and give NaN the value 0.
template <class Integer>
Integer TruncateSaturated(double value) {
    using Limits = std::numeric_limits<Integer>;
    // NaN compares false with both bounds below, so without this test it would reach the undefined
    // cast.
    if (std::isnan(value))
        return 0;
    // The minimum is minus a power of two, so both bounds are exact doubles
    // (for 64 bits, min - 1 rounds to min itself, which is as good).
    constexpr double kAboveMax = -static_cast<double>(Limits::min());
    constexpr double kBelowMin = static_cast<double>(Limits::min()) - 1;
    // For int32_t the bounds are 2147483648 and -2147483649. Both lie just outside what truncation
    // can bring into range, so 2147483647.9 still becomes 2147483647 and -2147483648.5 becomes
    // -2147483648.
    if (value >= kAboveMax)
        return Limits::max();
    if (value <= kBelowMin)
        return Limits::min();
    return static_cast<Integer>(value);
}

// Narrowing a finite double beyond the float range is undefined, so it is clamped first: -1e300
// gives the largest float with a minus sign. Infinities and NaN skip the clamp and convert as they
// are.
float RoundToFloat(double value) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    if (std::isfinite(value) && std::fabs(value) > kLargest)
        return static_cast<float>(std::copysign(kLargest, value));
    return static_cast<float>(value);
}

int32_t ToInt32(double value) {
    return TruncateSaturated<int32_t>(value);
}
int64_t ToInt64(double value) {
    return TruncateSaturated<int64_t>(value);
}
uint32_t ToUInt32(double value) {
    // Saturation happens at 64 bits, not at 32, so larger values wrap: 4294967296 reads as 0,
    // while 1e30 saturates to the int64_t maximum, whose low 32 bits give 4294967295.
    return static_cast<uint32_t>(static_cast<uint64_t>(ToInt64(value)));
}

// The member `name` as T, or null when it is missing or of another kind.
template <class T>
const T* Member(const json::Object& object, const std::string& name) {
    const json::UnknownElement* element = object.Find(name);
    return element ? element->As<T>() : nullptr;
}

// The shared body of the single-number getters. The converter alone decides what happens to a
// value that does not fit `Out`; the kind test and the untouched out-value on failure are the same
// for all of them.
template <class Out, class Convert>
bool GetNumber(const json::Object& object, const std::string& name, Out& value, Convert convert) {
    const json::Number* number = Member<json::Number>(object, name);
    if (!number)
        return false;
    value = convert(number->Value());
    return true;
}

// `Kind` is the JSON type accepted as an element, `Out` what the vector holds. Reading [1,"a",2]
// as numbers stores 1 and 2 and returns true, so success does not mean that the vector is as long
// as the array, and its indexes may not match.
template <class Kind, class Out, class Convert>
bool GetArray(const json::Object& object, const std::string& name, std::vector<Out>& values,
              Convert convert) {
    const json::Array* array = Member<json::Array>(object, name);
    if (!array)
        return false;
    values.clear();
    for (const json::UnknownElement& element : *array) {
        if (const Kind* item = element.As<Kind>())
            values.push_back(convert(item->Value()));
    }
    // An empty array is a valid, empty result. For ["a"] read as numbers this returns false with
    // the vector already cleared, so a caller cannot take false to mean that its old values are
    // still there.
    return array->empty() || !values.empty();
}

// The converter for kinds that need no change, so that doubles and booleans can go through the
// same templates.
template <class T>
T Same(T value) {
    return value;
}

}  // namespace

bool JsonGetString(const json::Object& object, const std::string& name, std::string& value) {
    const json::String* text = Member<json::String>(object, name);
    if (!text)
        return false;
    value = text->Value();
    return true;
}

bool GetJsonBool(const json::Object& object, const std::string& name, bool& value) {
    const json::Boolean* flag = Member<json::Boolean>(object, name);
    if (!flag)
        return false;
    value = flag->Value();
    return true;
}

bool GetJsonInt(const json::Object& object, const std::string& name, int32_t& value) {
    return GetNumber(object, name, value, ToInt32);
}

bool JsonGetUInt(const json::Object& object, const std::string& name, uint32_t& value) {
    return GetNumber(object, name, value, ToUInt32);
}

bool JsonGetInt64(const json::Object& object, const std::string& name, int64_t& value) {
    return GetNumber(object, name, value, ToInt64);
}

bool GetJsonDouble(const json::Object& object, const std::string& name, double& value) {
    return GetNumber(object, name, value, Same<double>);
}

bool JsonGetFloat(const json::Object& object, const std::string& name, float& value) {
    return GetNumber(object, name, value, RoundToFloat);
}

bool JsonGetStringArray(const json::Object& object, const std::string& name,
                        std::vector<std::string>& values) {
    return GetArray<json::String>(object, name, values, [](const std::string& text) { return text; });
}

bool JsonGetFloatArray(const json::Object& object, const std::string& name, std::vector<float>& values) {
    return GetArray<json::Number>(object, name, values, RoundToFloat);
}

bool JsonGetDoubleArray(const json::Object& object, const std::string& name, std::vector<double>& values) {
    return GetArray<json::Number>(object, name, values, Same<double>);
}

bool JsonGetInt64Array(const json::Object& object, const std::string& name, std::vector<int64_t>& values) {
    return GetArray<json::Number>(object, name, values, ToInt64);
}

bool JsonGetBoolArray(const json::Object& object, const std::string& name, std::vector<bool>& values) {
    return GetArray<json::Boolean>(object, name, values, Same<bool>);
}

bool JsonGetStringMap(const json::Object& object, const std::string& name,
                      std::map<std::string, std::string>& values) {
    const json::Object* members = Member<json::Object>(object, name);
    if (!members)
        return false;
    values.clear();
    for (const json::Object::Member& member : *members) {
        const json::String* text = member.element.As<json::String>();
        // Stops with a partial map: {"a":"1","b":2,"c":"3"} leaves only "a" behind. A caller that
        // wants all or nothing has to clear the map on false, as OperationMessage::HandleError
        // does.
        if (!text)
            return false;
        values[member.name] = text->Value();
    }
    return true;
}

bool JsonGetObjectLink(const json::Object& object, const std::string& name, std::string& link) {
    const json::Object* target = Member<json::Object>(object, name);
    return target && JsonGetString(*target, "link", link);
}

bool JsonGetFirstStringMember(const json::Object& object, std::pair<std::string, std::string>& member) {
    // Without this test the code below would dereference the begin iterator of an empty object.
    if (object.empty())
        return false;
    const json::Object::Member& first = *object.begin();
    // Later members are not tried: {"a":1,"b":"x"} gives false although "b" is a string.
    const json::String* text = first.element.As<json::String>();
    if (!text)
        return false;
    member = {first.name, text->Value()};
    return true;
}

void JsonWriteObject(const json::Object& object, std::string& out) {
    json::Writer::Write(object, out);
}
