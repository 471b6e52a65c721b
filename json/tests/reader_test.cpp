/*
 * Checks the reader against text it must accept and text it must refuse, and the writer along with
 * it. Accepted text goes through read, write and read again, and is compared with nlohmann's own
 * parse where that can hold the same members. Refused text must raise json::Exception of the
 * expected kind and leave the output object as it was. Further tests fix the decoding of escapes,
 * the rounding of numbers, the exact end of the input and the stack needed at the depth cap.
 */
#include "json/Reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/Exception.h"
#include "json/Writer.h"

namespace json {
namespace {

// Starts from an empty object; a read error passes on to the caller as an exception.
Object Read(std::string_view text) {
    Object object;
    Reader::Read(object, text);
    return object;
}

std::string Write(const Object& object) {
    std::string text;
    Writer::Write(object, text);
    return text;
}

// `depth` containers, the root object included: objects nested in objects, or
// arrays nested in the root.
std::string Nested(int depth, bool objects) {
    // Starts with the innermost container, and the final line adds the root, so depth must be at
    // least 2. For depth 3 the loop runs once: "{}" becomes {"d":{}} and then {"d":{"d":{}}},
    // while "[]" ends as {"d":[[]]}.
    std::string text = objects ? "{}" : "[]";
    for (int level = depth - 1; level > 1; --level)
        text = objects ? "{\"d\":" + text + "}" : "[" + text + "]";
    return "{\"d\":" + text + "}";
}

// Our document as nlohmann's order-keeping document, to compare with nlohmann's
// own reading of the same text.
nlohmann::ordered_json ToNlohmann(const UnknownElement& element) {
    switch (element.kind()) {
        case UnknownElement::Kind::kNull:
            return nullptr;
        case UnknownElement::Kind::kBoolean:
            return element.Get<Boolean>().Value();
        case UnknownElement::Kind::kNumber:
            // Numbers go over as doubles even where nlohmann parses an integer; its comparison
            // converts the integer to double, so 1 equals 1.0 and 9007199254740993 equals the
            // rounded value held here.
            return element.Get<Number>().Value();
        case UnknownElement::Kind::kString:
            return element.Get<String>().Value();
        case UnknownElement::Kind::kArray: {
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            for (const UnknownElement& item : element.Get<Array>())
                array.push_back(ToNlohmann(item));
            return array;
        }
        case UnknownElement::Kind::kObject: {
            // Assigning by name below overwrites an earlier member of the same name, so duplicates
            // collapse to the last value.
            nlohmann::ordered_json object = nlohmann::ordered_json::object();
            for (const Object::Member& member : element.Get<Object>())
                object[member.name] = ToNlohmann(member.element);
            return object;
        }
    }
    return nullptr;
}

struct CorpusCase {
    const char* name;
    std::string text;
    bool duplicates = false;  // nlohmann's document cannot hold them
};

// Texts the reader must accept. The large integers straddle 2^53, beyond which doubles no longer
// hold every integer, and the limits of 64 bits; the nested texts reach exactly kMaxDepth, so that
// a cap set one too low shows up here.
std::vector<CorpusCase> Corpus() {
    return {
        {"duplicates", R"({"b":1,"a":2,"b":3,"b":{"b":[1],"b":[2]}})", true},
        {"escapes",
         R"({"e":"\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20AC \ud83d\ude00 \u0000 \u001f \uFFFF"})"},
        {"escaped names", R"({"\u0041\n\"":1,"\ud83d\ude00":2})"},
        {"raw UTF-8",
         "{\"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\":\"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xC2\xA0\"}"},
        {"exponents",
         R"({"n":[1e2,1E2,1e+2,1e-2,-1.5e-300,2.5E+10,0.0,-0,-0.0,5e-324,1.7976931348623157e308]})"},
        {"fractions", R"({"n":[0.1,-3.9,3.9,1008,1008.0,123456.789,2.2250738585072014e-308]})"},
        {"large integers",
         R"({"i":[9007199254740992,9007199254740993,-9223372036854775808,9223372036854775807,)"
         R"(18446744073709551615,18446744073709551616,123456789012345678901234567890]})"},
        {"empty containers", R"({"o":{},"a":[],"n":[[],{},[{}],{"":{}}],"s":"","":""})"},
        {"literals and mixed arrays", R"({"a":[true,false,null,1,"x",[],{}],"t":true,"f":false,"z":null})"},
        {"white space", " \t\r\n{ \"a\" :\n[ 1 ,\ttrue ] , \"b\":{ } }\r\n "},
        {"empty root", "{}"},
        {"objects to the cap", Nested(Reader::kMaxDepth, true)},
        {"arrays to the cap", Nested(Reader::kMaxDepth, false)},
    };
}

TEST(JsonReader, CorpusReadsWritesAndReadsBackToTheSameMembers) {
    for (const CorpusCase& c : Corpus()) {
        SCOPED_TRACE(c.name);
        Object first;
        ASSERT_NO_THROW(first = Read(c.text));
        const std::string written = Write(first);
        EXPECT_TRUE(nlohmann::json::accept(written)) << written;
        Object second;
        ASSERT_NO_THROW(second = Read(written)) << written;
        EXPECT_EQ(second, first) << written;
        // Writing is stable after one pass: the first write may change the spelling, 1e2 to 100
        // say, but the second must match it byte for byte.
        EXPECT_EQ(Write(second), written);
        if (!c.duplicates) {
            EXPECT_EQ(ToNlohmann(first), nlohmann::ordered_json::parse(c.text)) << written;
        }
    }
}

TEST(JsonReader, DuplicateMembersAllArriveInDocumentOrder) {
    const Object object = Read(R"({"b":1,"a":2,"b":3})");
    std::vector<std::string> names;
    for (const Object::Member& member : object)
        names.push_back(member.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b"}));
    // Lookup gives the first b, while the text written back still has both.
    EXPECT_EQ(object.Find("b")->Get<Number>().Value(), 1);
    EXPECT_EQ(Write(object), R"({"b":1,"a":2,"b":3})");
}

TEST(JsonReader, EscapesDecodeToUtf8) {
    struct Case {
        const char* escaped;
        std::string bytes;
    };
    const Case cases[] = {
        {R"(\")", "\""},
        {R"(\\)", "\\"},
        {R"(\/)", "/"},
        {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
        {R"(\u0041\u0062)", "Ab"},
        {R"(\u0000)", std::string("\0", 1)},
        {R"(\u007f\u0080)", "\x7F\xC2\x80"},
        {R"(\u00e9\u00E9)", "\xC3\xA9\xC3\xA9"},
        {R"(\u20ac)", "\xE2\x82\xAC"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
        {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
        {R"(a\u0022b)", "a\"b"},
    };
    for (const Case& c : cases) {
        const Object object = Read(std::string(R"({"s":")") + c.escaped + "\"}");
        EXPECT_EQ(object.Find("s")->Get<String>().Value(), c.bytes) << c.escaped;
    }
}

TEST(JsonReader, EveryNumberBecomesTheNearestDouble) {
    struct Case {
        const char* text;
        double value;
    };
    // The large ones take different ways: 18446744073709551615 fits 64 unsigned bits and is
    // rounded to 2^64 by the reader's cast, while the 30-digit number fits no 64-bit integer and
    // arrives from the parser as a double already.
    const Case cases[] = {
        {"1008", 1008},
        {"-1", -1},
        {"3.9", 3.9},
        {"1e2", 100},
        {"-2.5E-3", -0.0025},
        {"9007199254740993", 9007199254740992.0},  // ties to even
        {"-9223372036854775808", -9223372036854775808.0},
        {"18446744073709551615", 18446744073709551616.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"5e-324", std::numeric_limits<double>::denorm_min()},
        {"1e-400", 0},  // below the smallest double: zero, not an error
    };
    for (const Case& c : cases) {
        const Object object = Read(std::string(R"({"n":)") + c.text + "}");
        const Number* number = object.Find("n")->As<Number>();
        ASSERT_NE(number, nullptr) << c.text;
        // Exact comparison is meant: the nearest double is one definite value.
        EXPECT_EQ(number->Value(), c.value) << c.text;
    }
}

TEST(JsonReader, BadTextRaisesOnlyJsonExceptionAndLeavesTheObjectAlone) {
    using Kind = Exception::Kind;
    struct Case {
        const char* name;
        std::string text;
        Kind kind;
    };
    // The kind depends on where the text fails. In {"a":01} the 0 is a complete number and the 1
    // after it an unexpected token, so it is kParse; in {"a":-} no token can be formed, so it is
    // kScan. Likewise x after the root is no token, but a second { is one in the wrong place. The
    // last text is refused at its first bracket, because the root is an array.
    const Case cases[] = {
        {"empty input", "", Kind::kParse},
        {"white space only", " \n\t", Kind::kParse},
        {"array root", "[1,2]", Kind::kParse},
        {"string root", "\"text\"", Kind::kParse},
        {"number root", "5", Kind::kParse},
        {"null root", "null", Kind::kParse},
        {"trailing garbage", R"({"a":1} x)", Kind::kScan},
        {"second document", R"({"a":1}{})", Kind::kParse},
        {"truncated object", R"({"a":1)", Kind::kParse},
        {"truncated member", R"({"a":)", Kind::kParse},
        {"truncated string", R"({"a":"abc)", Kind::kScan},
        {"truncated escape", R"({"a":"\u12)", Kind::kScan},
        {"bad escape", R"({"a":"\q"})", Kind::kScan},
        {"short unicode escape", R"({"a":"\u12"})", Kind::kScan},
        {"lone high surrogate", R"({"a":"\ud800"})", Kind::kScan},
        {"lone low surrogate", R"({"a":"\udc00"})", Kind::kScan},
        {"high surrogate before a letter", R"({"a":"\ud800\u0041"})", Kind::kScan},
        {"invalid UTF-8", "{\"a\":\"\xFF\"}", Kind::kScan},
        {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}", Kind::kScan},
        {"encoded surrogate", "{\"a\":\"\xED\xA0\x80\"}", Kind::kScan},
        {"raw line break in a string", "{\"a\":\"x\ny\"}", Kind::kScan},
        {"number beyond a double", R"({"a":1e400})", Kind::kScan},
        {"negative number beyond a double", R"({"a":-1e400})", Kind::kScan},
        {"leading zero", R"({"a":01})", Kind::kParse},
        {"bare minus", R"({"a":-})", Kind::kScan},
        {"NaN literal", R"({"a":NaN})", Kind::kScan},
        {"misspelt literal", R"({"a":tru})", Kind::kScan},
        {"trailing comma", R"({"a":1,})", Kind::kParse},
        {"missing colon", R"({"a" 1})", Kind::kParse},
        {"single quotes", R"({'a':1})", Kind::kScan},
        {"unquoted name", R"({a:1})", Kind::kScan},
        {"comment", R"({"a":1 /* no */})", Kind::kScan},
        {"objects past the cap", Nested(Reader::kMaxDepth + 1, true), Kind::kParse},
        {"arrays past the cap", Nested(Reader::kMaxDepth + 1, false), Kind::kParse},
        {"far past the cap", std::string(100000, '['), Kind::kParse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Object object;
        // A member present beforehand makes a cleared or half-filled output visible.
        object.Append("kept", Boolean(true));
        // A deep copy, so a change made through object cannot reach it.
        const Object before = object;
        try {
            Reader::Read(object, c.text);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const Exception& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        } catch (...) {
            ADD_FAILURE() << "raised something other than json::Exception";
        }
        // Checked after every outcome, an accepted text included.
        EXPECT_EQ(object, before);
    }
}

TEST(JsonReader, ReadsExactlyTheGivenBytes) {
    const std::string body = R"({"reply":"ok","n":[1,2.5]})";
    // An exactly sized heap buffer with no NUL after it: reading past its end
    // is a fault the address sanitizer reports.
    auto buffer = std::make_unique<char[]>(body.size());
    // Leaves out the NUL that body keeps behind its characters.
    std::memcpy(buffer.get(), body.data(), body.size());
    const Object object = Read(std::string_view(buffer.get(), body.size()));
    EXPECT_EQ(object.Find("reply")->Get<String>().Value(), "ok");
    EXPECT_EQ(Write(object), body);

    // What follows the range is not read; a range that cuts the text is an error.
    const std::string longer = body + "garbage";
    EXPECT_EQ(Read(std::string_view(longer.data(), body.size())), object);
    EXPECT_THROW(Read(std::string_view(body.data(), body.size() - 1)), Exception);
}

TEST(JsonReader, ReadReplacesWhatTheObjectHeld) {
    Object object = Read(R"({"old":1,"older":2})");
    Reader::Read(object, R"({"new":true})");
    ASSERT_EQ(object.size(), 1u);
    EXPECT_EQ(object.begin()->name, "new");
}

// The cap exists so that a document the reader accepts can be copied,
// compared, written and destroyed by recursion on an ordinary thread's stack.
TEST(JsonReader, DocumentAtTheCapIsHandledOnASmallStack) {
    // Passed to the thread by address: text goes in, done comes out. It stays alive because the
    // test joins the thread before it returns.
    struct Work {
        std::string text;
        bool done = false;
    } work;
    // Each branch has 127 levels and the root adds one, so both reach the cap of 128; one document
    // thus recurses through arrays and through objects.
    work.text = "{\"a\":" + Nested(Reader::kMaxDepth - 1, false) +
                ",\"o\":" + Nested(Reader::kMaxDepth - 1, true) + "}";
    // Captures nothing, which lets the lambda convert to the function pointer that pthread_create
    // takes.
    auto run = [](void* arg) -> void* {
        Work& w = *static_cast<Work*>(arg);
        Object document = Read(w.text);
        Object copy = document;
        std::string written;
        Writer::Write(copy, written);
        // The outcome goes into a flag that the test checks after the join.
        w.done = copy == document && written == w.text;
        return nullptr;
    };
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // 512 KiB has to hold parsing, copying, comparing, writing and destroying both documents.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
    // The join orders the thread's write to done before the read below.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(work.done);
}

}  // namespace
}  // namespace json
