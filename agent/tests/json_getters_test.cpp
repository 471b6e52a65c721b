/*
 * Checks, table by table, what the typed JSON getters return and what they leave in the out-value
 * for members that fit, have another kind, are out of range or are absent. Most tests read one
 * shared constant document through a row checker, which seeds the out-value with a sentinel, calls
 * the getter and compares the result with the row. The comparison helper makes NaN match NaN,
 * which plain equality would not. The last two tests parse small objects of their own, because
 * there the order of members in the whole object matters.
 */
#include "agent/JsonGetters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json/Reader.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr float kFloatMax = std::numeric_limits<float>::max();

// One document for every table. NaN and the infinities have no JSON form, so
// they are added to the parsed text.
const json::Object& Document() {
    // Built by the lambda on the first call and shared from then on. It is const, so no test can
    // change what another one reads, and the tests may run in any order.
    static const json::Object document = [] {
        json::Object object;
        // Several members exist to set getters apart: "mixed" holds one or more elements of each
        // kind, so every array getter can show what it picks out. The repeated keys are deliberate
        // too, as some rows depend on which of the two values wins.
        json::Reader::Read(object, R"({
            "pos": 3.9, "neg": -3.9, "minus one": -1, "one": 1, "zero": 0,
            "big": 1e300, "-big": -1e300, "int max": 2147483647, "past int max": 2147483648,
            "uint max": 4294967295, "two to 32": 4294967296,
            "five": "5", "text": "hello", "true": true, "false": false, "null": null,
            "dup": 1, "dup": 2, "text dup": "first", "text dup": "second",
            "floats": [1, "a", 2], "texts only": ["a"], "numbers only": [1, 2], "empty": [],
            "mixed": [true, 1, "x", false, null, 2.5, {}, []], "truncated": [3.9, -3.9, 1e300, -1e300],
            "map": {"a": "x", "n": 1, "b": "y"}, "map dup": {"k": "1", "k": "2"}, "empty map": {},
            "text map": {"a": "x", "b": "y"},
            "linked": {"link": "/games/1"}, "link number": {"link": 5}, "no link": {"path": "x"}
        })");
        object.Append("nan", json::Number(std::nan("")));
        object.Append("inf", json::Number(kInf));
        object.Append("-inf", json::Number(-kInf));
        // The order NaN, infinity, minus infinity is repeated in the rows that read this array, so
        // a change here must be made there as well.
        json::Array nonFinite;
        nonFinite.Append(json::Number(std::nan("")));
        nonFinite.Append(json::Number(kInf));
        nonFinite.Append(json::Number(-kInf));
        object.Append("non-finite", nonFinite);
        return object;
    }();
    return document;
}

// Floating-point values need more than ==: NaN is unequal to itself, so a row expecting NaN could
// never pass, and 0.0 == -0.0 would hide a lost sign. Other types, std::map among them, use their
// own ==.
template <class T>
bool Same(const T& a, const T& b) {
    if constexpr (std::is_floating_point_v<T>)
        return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
    else
        return a == b;
}

// Chosen over the general overload for vectors, so that NaN elements also match. A plain == on the
// vectors would fail for the "non-finite" row.
template <class T>
bool Same(const std::vector<T>& a, const std::vector<T>& b) {
    // Has to come before the loop, which indexes b by the size of a.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // T is named because indexing a std::vector<bool> need not give a plain bool; this way the
        // element converts to T.
        if (!Same<T>(a[i], b[i]))
            return false;
    }
    return true;
}

// A row: the member read, whether the getter takes it, and the value it then
// gives. The out-value starts as the sentinel.
template <class T>
struct Row {
    std::string member;
    bool taken;
    // The default lets a row for a refused member leave the value out. In a container table that
    // same omission would mean "must be empty".
    T value{};
};

// Scalars: on false the out-value must still be the sentinel.
template <class T, class Getter>
void CheckRows(Getter getter, const T& sentinel, const std::vector<Row<T>>& rows) {
    for (const Row<T>& row : rows) {
        // A new copy for each row, so a value stored for one member cannot make the next row pass.
        T out = sentinel;
        EXPECT_EQ(getter(Document(), row.member, out), row.taken) << '"' << row.member << '"';
        // The row's value counts only when the member is taken, so {"five", false} checks for the
        // sentinel and not for 0.
        EXPECT_TRUE(Same(out, row.taken ? row.value : sentinel)) << '"' << row.member << '"';
    }
}

// Containers: a false result may have cleared or partly filled the container,
// so every row names what it must hold (the sentinel when untouched).
template <class T, class Getter>
void CheckContainerRows(Getter getter, const T& sentinel, const std::vector<Row<T>>& rows) {
    for (const Row<T>& row : rows) {
        T out = sentinel;
        EXPECT_EQ(getter(Document(), row.member, out), row.taken) << '"' << row.member << '"';
        // Compares with the row's value whatever the result was. {"texts only", false, {}} thus
        // demands a cleared container, and {"pos", false, {9}} an untouched one.
        EXPECT_TRUE(Same(out, row.value)) << '"' << row.member << '"';
    }
}

TEST(JsonGetters, IntegersTruncateTowardZeroAndSaturate) {
    // T is spelled out in these calls since the braced rows give nothing to deduce it from, and a
    // bare 77 would make it int. No row expects 77, so a getter that returns true without storing
    // anything is caught. Truncation gives -3 for -3.9, where rounding down would give -4, and
    // 2147483648 stops at 2147483647 instead of wrapping to the minimum. NaN is taken and becomes
    // 0.
    CheckRows<int32_t>(GetJsonInt, 77,
                       {
                           {"pos", true, 3},
                           {"neg", true, -3},
                           {"minus one", true, -1},
                           {"zero", true, 0},
                           {"int max", true, kInt32Max},
                           {"past int max", true, kInt32Max},
                           {"big", true, kInt32Max},
                           {"-big", true, kInt32Min},
                           {"inf", true, kInt32Max},
                           {"-inf", true, kInt32Min},
                           {"nan", true, 0},
                           {"dup", true, 1},  // the first of two
                           {"five", false},
                           {"true", false},
                           {"null", false},
                           {"floats", false},
                           {"map", false},
                           {"missing", false},
                           {"POS", false},
                       });
    // 4294967296 must come through whole: a detour through 32 bits would turn it into 0 or the
    // 32-bit maximum.
    CheckRows<int64_t>(JsonGetInt64, 77,
                       {
                           {"pos", true, 3},
                           {"neg", true, -3},
                           {"two to 32", true, 4294967296},
                           {"big", true, kInt64Max},
                           {"-big", true, kInt64Min},
                           {"inf", true, kInt64Max},
                           {"-inf", true, kInt64Min},
                           {"nan", true, 0},
                           {"five", false},
                           {"false", false},
                           {"null", false},
                           {"missing", false},
                       });
}

TEST(JsonGetters, UnsignedKeepsTheLow32BitsOfTheTruncatedValue) {
    // Unlike the signed getters, a result outside the range wraps and does not stop at the limit.
    // -3.9 truncates to -3, whose low 32 bits are 4294967296 - 3 = 4294967293, and 4294967296
    // itself leaves 0. A true result therefore does not mean that the number fitted.
    CheckRows<uint32_t>(JsonGetUInt, 77,
                        {
                            {"minus one", true, 4294967295u},
                            {"neg", true, 4294967293u},  // -3
                            {"pos", true, 3},
                            {"uint max", true, 4294967295u},
                            {"two to 32", true, 0},
                            {"big", true, 4294967295u},  // the 64-bit maximum's low bits
                            {"-big", true, 0},           // the 64-bit minimum's low bits
                            {"nan", true, 0},
                            {"one", true, 1},
                            {"five", false},
                            {"true", false},
                            {"null", false},
                            {"missing", false},
                        });
}

TEST(JsonGetters, DoublesAndFloats) {
    CheckRows<double>(GetJsonDouble, 77,
                      {
                          {"pos", true, 3.9},
                          {"big", true, 1e300},
                          {"nan", true, std::nan("")},
                          {"-inf", true, -kInf},
                          {"minus one", true, -1},
                          {"five", false},
                          {"true", false},
                          {"null", false},
                          {"empty", false},
                          {"missing", false},
                      });
    // A finite number too large for a float stops at the largest finite float, while a real
    // infinity stays infinite, so the two remain distinguishable. 3.9 is compared exactly with
    // 3.9f, without a tolerance.
    CheckRows<float>(JsonGetFloat, 77,
                     {
                         {"pos", true, 3.9f},
                         {"neg", true, -3.9f},
                         {"big", true, kFloatMax},
                         {"-big", true, -kFloatMax},
                         {"inf", true, std::numeric_limits<float>::infinity()},
                         {"nan", true, std::nanf("")},
                         {"one", true, 1},
                         {"five", false},
                         {"null", false},
                         {"missing", false},
                     });
}

TEST(JsonGetters, BoolsAndStringsNeedExactlyTheirKind) {
    // Both sentinels, so that an untouched bool cannot pass by chance.
    for (bool sentinel : {false, true}) {
        CheckRows<bool>(GetJsonBool, sentinel,
                        {
                            {"true", true, true},
                            {"false", true, false},
                            {"one", false},
                            {"zero", false},
                            {"text", false},
                            {"null", false},
                            {"mixed", false},
                            {"missing", false},
                        });
    }
    // No conversion in either direction: "5" is given as text, and the number 3.9 is refused, not
    // formatted.
    CheckRows<std::string>(JsonGetString, "untouched",
                           {
                               {"text", true, "hello"},
                               {"five", true, "5"},
                               {"text dup", true, "first"},
                               {"pos", false},
                               {"true", false},
                               {"null", false},
                               {"texts only", false},
                               {"linked", false},
                               {"missing", false},
                           });
}

TEST(JsonGetters, ArraysTakeTheElementsOfTheirKind) {
    // Elements of another kind are skipped: [1, "a", 2] gives {1, 2}. The 9 disappears whenever
    // the member is an array, even if nothing in it fits and the result is false. An empty array
    // counts as success.
    CheckContainerRows<std::vector<float>>(JsonGetFloatArray, {9},
                                           {
                                               {"floats", true, {1, 2}},
                                               {"mixed", true, {1, 2.5f}},
                                               {"texts only", false, {}},
                                               {"empty", true, {}},
                                               {"pos", false, {9}},  // not an array: untouched
                                               {"map", false, {9}},
                                               {"null", false, {9}},
                                               {"missing", false, {9}},
                                           });
    CheckContainerRows<std::vector<double>>(JsonGetDoubleArray, {9},
                                            {
                                                {"floats", true, {1, 2}},
                                                {"mixed", true, {1, 2.5}},
                                                {"non-finite", true, {std::nan(""), kInf, -kInf}},
                                                {"texts only", false, {}},
                                                {"empty", true, {}},
                                                {"null", false, {9}},
                                            });
    // Each element follows the rules of the single 64-bit getter: 3.9 becomes 3, 1e300 the maximum
    // and NaN 0.
    CheckContainerRows<std::vector<int64_t>>(JsonGetInt64Array, {9},
                                             {
                                                 {"truncated", true, {3, -3, kInt64Max, kInt64Min}},
                                                 {"non-finite", true, {0, kInt64Max, kInt64Min}},
                                                 {"texts only", false, {}},
                                                 {"empty", true, {}},
                                                 {"text", false, {9}},
                                                 {"null", false, {9}},
                                             });
    CheckContainerRows<std::vector<std::string>>(JsonGetStringArray, {"untouched"},
                                                 {
                                                     {"floats", true, {"a"}},
                                                     {"mixed", true, {"x"}},
                                                     {"numbers only", false, {}},
                                                     {"empty", true, {}},
                                                     {"text", false, {"untouched"}},
                                                     {"null", false, {"untouched"}},
                                                 });
    // Three elements, so that the sentinel differs in length from the expected {true, false}. The
    // 1 and null in "mixed" do not count as bools.
    CheckContainerRows<std::vector<bool>>(JsonGetBoolArray, {true, true, true},
                                          {
                                              {"mixed", true, {true, false}},
                                              {"numbers only", false, {}},
                                              {"empty", true, {}},
                                              {"true", false, {true, true, true}},
                                              {"null", false, {true, true, true}},
                                          });
}

TEST(JsonGetters, StringMapEndsAtTheFirstMemberThatIsNoString) {
    using Map = std::map<std::string, std::string>;
    // Arrays skip what does not fit, but here reading stops, and the pairs read so far stay
    // although the result is false. With a repeated key the later value wins, the opposite of the
    // scalar getters, where "dup" gives 1.
    CheckContainerRows<Map>(JsonGetStringMap, {{"old", "pair"}},
                            {
                                {"map", false, {{"a", "x"}}},  // "b" comes after the number: not read
                                {"map dup", true, {{"k", "2"}}},
                                {"text map", true, {{"a", "x"}, {"b", "y"}}},
                                {"empty map", true, {}},
                                {"text", false, {{"old", "pair"}}},
                                {"floats", false, {{"old", "pair"}}},
                                {"null", false, {{"old", "pair"}}},
                                {"missing", false, {{"old", "pair"}}},
                            });
}

TEST(JsonGetters, ObjectLinkIsTheStringLinkOfAnObjectMember) {
    // Two conditions must hold: the member is an object, and its "link" is a string. Failing
    // either leaves the out-value alone.
    CheckRows<std::string>(JsonGetObjectLink, "untouched",
                           {
                               {"linked", true, "/games/1"},
                               {"link number", false},
                               {"no link", false},
                               {"text", false},
                               {"null", false},
                               {"missing", false},
                           });
}

TEST(JsonGetters, FirstStringMemberNeedsAStringFirst) {
    struct Case {
        const char* text;
        bool taken;
        std::pair<std::string, std::string> member{};
    };
    // Only the first member is considered: {"a":1,"b":"x"} is refused although a string follows,
    // and a string inside a nested object does not count.
    const Case cases[] = {
        {R"({"op":"/ops/1","b":"y"})", true, {"op", "/ops/1"}},
        {R"({"op":"first","op":"second"})", true, {"op", "first"}},
        {R"({"a":1,"b":"x"})", false},
        {R"({"a":null})", false},
        {R"({"a":{"b":"x"}})", false},
        {R"({})", false},
    };
    const std::pair<std::string, std::string> sentinel{"untouched", "pair"};
    for (const Case& c : cases) {
        // A new object for each case, so the first member can only come from this case's text.
        json::Object object;
        json::Reader::Read(object, c.text);
        auto out = sentinel;
        EXPECT_EQ(JsonGetFirstStringMember(object, out), c.taken) << c.text;
        EXPECT_EQ(out, c.taken ? c.member : sentinel) << c.text;
    }
}

TEST(JsonGetters, WriteObjectAppendsToTheString) {
    json::Object object;
    json::Reader::Read(object, R"({"b":1,"a":"x","b":[true]})");
    std::string out = "prefix ";
    JsonWriteObject(object, out);
    // The existing text stays in front, and the members come out in their original order,
    // unsorted, with both "b" entries kept and no spaces added.
    EXPECT_EQ(out, R"(prefix {"b":1,"a":"x","b":[true]})");
}

}  // namespace
