/*
 * Checks that ParsedData keeps a JSON document and a list of its member names in step. Set writes
 * to both, and Get reads one member into a typed out-value and answers whether it could. The tests
 * compare the names list and the text that Written makes from the document, so a lost position, a
 * stray duplicate or a changed kind shows up. Where JSON text is the starting point, json::Reader
 * fills the document directly.
 */
#include "agent/ParsedData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/JsonGetters.h"
#include "json/Reader.h"

namespace Agent {
namespace {

using Names = std::vector<std::string>;

std::string Written(const ParsedData& data) {
    std::string text;
    JsonWriteObject(data.document, text);
    return text;
}

TEST(ParsedData, SettingANameTwiceKeepsOneNameAndTheSecondValue) {
    ParsedData data;
    data.Set("opt_in_feedback", true);
    data.Set("opt_in_feedback", false);
    EXPECT_EQ(data.names, Names{"opt_in_feedback"});
    EXPECT_EQ(Written(data), R"({"opt_in_feedback":false})");
}

TEST(ParsedData, SetReplacesInPlaceAndAppendsNewNamesLast) {
    ParsedData data;
    data.Set("a", std::string("x"));
    data.Set("b", 2.5);
    data.Set("a", uint32_t{7});  // another kind replaces the value, not its position
    data.Set("c", "text");       // a text literal stays a string
    EXPECT_EQ(data.names, (Names{"a", "b", "c"}));
    EXPECT_EQ(Written(data), R"({"a":7,"b":2.5,"c":"text"})");
}

// Only the first "b" changes, from 1 to "new"; the later one keeps 3. "z" is new, so it goes to
// the end of both the document and the names.
TEST(ParsedData, SetOnAParsedDocumentReplacesTheFirstOfDuplicates) {
    ParsedData data;
    json::Reader::Read(data.document, R"({"b":1,"a":2,"b":3})");
    // Read was given only the document, so the names are filled in here, with "b" listed twice.
    for (const json::Object::Member& member : data.document)
        data.names.push_back(member.name);
    data.Set("b", std::string("new"));
    data.Set("z", true);
    EXPECT_EQ(data.names, (Names{"b", "a", "b", "z"}));
    EXPECT_EQ(Written(data), R"({"b":"new","a":2,"b":3,"z":true})");
}

// The largest uint32_t must not come back as -1 or rounded. A double holds whole numbers up to
// 2^53 exactly, so comparing for equality is sound.
TEST(ParsedData, UnsignedValuesConvertExactly) {
    ParsedData data;
    data.Set("max", uint32_t{4294967295u});
    EXPECT_EQ(Written(data), R"({"max":4294967295})");
    uint32_t u = 0;
    double d = 0;
    EXPECT_TRUE(data.Get("max", u));
    EXPECT_TRUE(data.Get("max", d));
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(d, 4294967295.0);
}

TEST(ParsedData, GetReadsWithTheTypedGetters) {
    ParsedData data;
    json::Reader::Read(data.document, R"({"s":"text","b":true,"n":-1,"d":2.5,"z":null,"five":"5","one":1})");
    std::string s = "untouched";
    bool b = false;
    uint32_t u = 77;
    double d = 77;

    EXPECT_TRUE(data.Get("s", s));
    EXPECT_EQ(s, "text");
    EXPECT_TRUE(data.Get("b", b));
    EXPECT_TRUE(b);
    // A negative number is not refused: -1 wraps modulo 2^32 to 4294967295.
    EXPECT_TRUE(data.Get("n", u));
    EXPECT_EQ(u, 4294967295u);
    EXPECT_TRUE(data.Get("d", d));
    EXPECT_EQ(d, 2.5);

    // Wrong kinds, null and missing members leave every out-value alone.
    s = "untouched";
    // Starts as true so that a stray write of false would show.
    b = true;
    u = 77;
    d = 77;
    for (const char* name : {"z", "missing"}) {
        EXPECT_FALSE(data.Get(name, s)) << name;
        EXPECT_FALSE(data.Get(name, b)) << name;
        EXPECT_FALSE(data.Get(name, u)) << name;
        EXPECT_FALSE(data.Get(name, d)) << name;
    }
    // Kinds are not converted into each other: 1 is no bool, "5" is no number and 2.5 is no text.
    EXPECT_FALSE(data.Get("one", b));
    EXPECT_FALSE(data.Get("five", u));
    EXPECT_FALSE(data.Get("five", d));
    EXPECT_FALSE(data.Get("d", s));
    EXPECT_EQ(s, "untouched");
    EXPECT_TRUE(b);
    EXPECT_EQ(u, 77u);
    EXPECT_EQ(d, 77);
}

TEST(ParsedData, CopiesAreIndependent) {
    ParsedData original;
    original.Set("a", 1.0);
    ParsedData copy = original;
    copy.Set("a", 2.0);
    copy.Set("b", true);
    EXPECT_EQ(Written(original), R"({"a":1})");
    EXPECT_EQ(original.names, Names{"a"});
    EXPECT_EQ(Written(copy), R"({"a":2,"b":true})");
}

}  // namespace
}  // namespace Agent
