/*
 * Checks the text the JSON writer produces against literal expectations, then reads that text
 * back, so that writing and reading are tested as a pair. The table tests wrap one value in a
 * single-member object with WithMember, serialise it with Write and compare. Where the input is
 * not valid UTF-8, nlohmann::json also judges whether the output is JSON. The last test repeats
 * the string checks on 2000 generated texts.
 */
#include "json/Writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json/Reader.h"

namespace json {
namespace {

// Starts from an empty string, because Writer::Write appends to its argument and does not clear
// it. The test of that appending calls the writer directly.
std::string Write(const Object& object) {
    std::string text;
    Writer::Write(object, text);
    return text;
}

Object WithMember(std::string name, UnknownElement element) {
    Object object;
    object.Append(std::move(name), std::move(element));
    return object;
}

// U+FFFD in UTF-8. It is three bytes long, so replacing a single bad byte makes the text longer.
const std::string kReplacement = "\xEF\xBF\xBD";

// The name "b" is appended twice, before and after "a". Both members must come out where they were
// appended, so neither sorting nor merging by name would pass.
TEST(JsonWriter, WritesCompactlyInMemberOrderWithDuplicates) {
    Object inner;
    inner.Append("c", Array());
    Array list;
    list.Append(Boolean(true));
    list.Append(Boolean(false));
    list.Append(Null());
    list.Append(String("x"));
    list.Append(Object());
    Object object;
    object.Append("b", Number(1));
    object.Append("a", list);
    object.Append("b", inner);
    EXPECT_EQ(Write(object), R"({"b":1,"a":[true,false,null,"x",{}],"b":{"c":[]}})");
    EXPECT_EQ(Write(Object()), "{}");
}

TEST(JsonWriter, AppendsToWhatTheStringHolds) {
    std::string text = "body=";
    Writer::Write(WithMember("a", Number(1)), text);
    EXPECT_EQ(text, R"(body={"a":1})");
}

TEST(JsonWriter, NumbersTakeTheirShortestExactForm) {
    struct Case {
        double value;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {1008, "1008"},
        {-3, "-3"},
        {0, "0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-3.9, "-3.9"},
        {123456.789, "123456.789"},
        {4294967295.0, "4294967295"},
        {9007199254740992.0, "9007199254740992"},
        {1e21, "1e+21"},
        {1e300, "1e+300"},
        {1.5e-300, "1.5e-300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "null"},  // no JSON form
        {inf, "null"},
        {-inf, "null"},
    };
    for (const Case& c : cases) {
        const std::string text = Write(WithMember("n", Number(c.value)));
        EXPECT_EQ(text, std::string(R"({"n":)") + c.text + "}") << c.value;
        Object back;
        // An assertion rather than an expectation: after a failed read the lookups of "n" below
        // would have no member to work on.
        ASSERT_NO_THROW(Reader::Read(back, text)) << text;
        if (std::isfinite(c.value)) {
            const double read = back.Find("n")->Get<Number>().Value();
            EXPECT_EQ(read, c.value) << text;
            // The sign needs its own check because 0.0 == -0.0 holds, so the comparison above
            // would accept a lost minus.
            EXPECT_EQ(std::signbit(read), std::signbit(c.value)) << text;
        } else {
            EXPECT_NE(back.Find("n")->As<Null>(), nullptr) << text;
        }
    }
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string value;
        const char* escaped;
    };
    // The NUL case passes an explicit length, since building a string from a plain literal would
    // stop at the zero byte and leave it empty. The C2 A0 case is the first character after the
    // second control block and must stay as raw bytes.
    const Case cases[] = {
        {"plain text / slash", "plain text / slash"},
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {std::string("\0", 1), R"(\u0000)"},
        {"\x01\x1F", R"(\u0001\u001f)"},
        {"\x7F", R"(\u007f)"},
        {"\xC2\x80\xC2\x9F", R"(\u0080\u009f)"},  // the second block of control characters
        {"\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"say \"hi\"\n\tC:\\dir", R"(say \"hi\"\n\tC:\\dir)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Writer::EscapeString(c.value), c.escaped);
        // The same text serves as name and value, so both places must apply the same escaping.
        const std::string text = Write(WithMember(c.value, String(c.value)));
        EXPECT_EQ(text, std::string("{\"") + c.escaped + "\":\"" + c.escaped + "\"}");
        // Name and value read back byte-identical.
        Object back;
        ASSERT_NO_THROW(Reader::Read(back, text)) << text;
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back.begin()->name, c.value);
        EXPECT_EQ(back.begin()->element, UnknownElement(String(c.value)));
    }
}

// The number of replacements follows how far a sequence was valid. E2 82 is a correct start that
// was cut, so it gives one. In E0 80 80 the first 80 may not follow E0, so E0 is replaced alone
// and each 80 is then a stray byte, three in all.
TEST(JsonWriter, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    struct Case {
        std::string value;
        std::string written;
    };
    const std::string r = kReplacement;
    const Case cases[] = {
        {"\xFF", r},
        {"a\x80z", "a" + r + "z"},            // a stray continuation byte
        {"\xC0\xAF", r + r},                  // overlong: C0 never starts a character
        {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // an encoded surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xF5\x80", r + r},                  // no such lead byte
        {"\xE2\x82", r},                      // cut at the end: one replacement
        {"\xE2\x82z", r + "z"},               // cut by another character
        {"\xF0\x9F\x98", r},                  // a cut four-byte character
        {"\xF0\x9F\x98\x80\xF0", "\xF0\x9F\x98\x80" + r},
        {"\xC3", r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Writer::EscapeString(c.value), c.written);
        const std::string text = Write(WithMember("s", String(c.value)));
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
        Object back;
        ASSERT_NO_THROW(Reader::Read(back, text)) << text;
        EXPECT_EQ(back.Find("s")->Get<String>().Value(), c.written);
    }
}

// Random text, as member name and as value: well-formed UTF-8 reads back
// byte-identical; any bytes at all still give text both readers accept.
TEST(JsonWriter, RandomTextAlwaysGivesValidJson) {
    // The seed is fixed and the standard defines this generator's output, so a failing round comes
    // up again on the next run. Plain remainders keep that true, as library distributions may
    // differ between implementations.
    std::mt19937 rng(20261219);
    // Encodes one code point without checking it, so the caller must keep surrogates out. U+20AC
    // takes the three-byte branch: 0x20AC >> 12 is 2, giving E2, then 82 and AC.
    auto appendUtf8 = [](std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (int round = 0; round < 2000; ++round) {
        // Even rounds build valid characters, odd rounds raw bytes. Length counts characters in
        // the first kind and bytes in the second, and 0 gives an empty name and value.
        const bool wellFormed = round % 2 == 0;
        std::string value;
        const int length = static_cast<int>(rng() % 24);
        for (int i = 0; i < length; ++i) {
            if (!wellFormed) {
                value += static_cast<char>(rng() % 256);
                continue;
            }
            uint32_t cp;
            switch (rng() % 4) {
                case 0:
                    cp = rng() % 0x80;  // control characters, quotes and backslashes included
                    break;
                case 1:
                    cp = 0x80 + rng() % 0x780;
                    break;
                case 2:
                    // Covers 0x800 to 0xFFFF and draws again for D800 to DFFF. Surrogates have no
                    // valid UTF-8 form, so they would be replaced and the byte comparison would
                    // fail.
                    do {
                        cp = 0x800 + rng() % 0xF800;
                    } while (cp >= 0xD800 && cp < 0xE000);
                    break;
                default:
                    // The largest result is 0x10000 + 0xFFFFF = 0x10FFFF, the last code point
                    // there is.
                    cp = 0x10000 + rng() % 0x100000;
            }
            appendUtf8(value, cp);
        }
        const std::string text = Write(WithMember(value, String(value)));
        ASSERT_TRUE(nlohmann::json::accept(text)) << text;
        Object back;
        ASSERT_NO_THROW(Reader::Read(back, text)) << text;
        ASSERT_EQ(back.size(), 1u);
        const std::string& read = back.begin()->element.Get<String>().Value();
        EXPECT_EQ(back.begin()->name, read);
        // Random bytes may have been replaced, so they can't be compared with the input. Writing
        // the read object again must give the same text instead.
        if (wellFormed)
            EXPECT_EQ(read, value) << text;
        else
            EXPECT_EQ(Write(back), text);  // what was replaced stays replaced
    }
}

}  // namespace
}  // namespace json
